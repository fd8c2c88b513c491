// The only page code that knows how the desktop shell is reached: a script message handler
// named "tavlo" whose postMessage resolves with the command's JSON result or rejects with
// an Error carrying the native error string, and "tavlo-shell-event" window events.
import type {
  AuthStorageItem,
  AuthStorageWrite,
  CancelRunResult,
  CheckpointInfo,
  DoctorStatus,
  LocalAudioPayload,
  McpRunExecutionResult,
  OAuthLoopbackHandle,
  RevertResult,
  SampleFoldersResult,
  SetupProgressEvent,
  SetupResult,
} from "./types";

export const SHELL_EVENT = "tavlo-shell-event";
export const WINDOW_FOCUS_EVENT = "window-focus";

export interface ShellEvent<T = unknown> {
  event: string;
  payload: T;
}

export type Unsubscribe = () => void;

interface ShellMessageHandler {
  postMessage(message: { command: string; args: Record<string, unknown> }): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { tavlo?: ShellMessageHandler } };
  }
}

function shellHandler(): ShellMessageHandler | undefined {
  if (typeof window === "undefined") return undefined;
  return window.webkit?.messageHandlers?.tavlo;
}

export function isInsideShell(): boolean {
  return shellHandler() !== undefined;
}

// The shell hands a result over as JSON text in this one member, parsed here rather than on
// the window's thread; a plain value (an older shell, a test's fake shell) is taken as it is.
const REPLY_JSON_MEMBER = "tavloReplyJson";
// A large result is held by the shell instead, and the page takes it in pieces ("reply_part", in
// order) so that it can draw between them. This member then holds, as JSON text, either
// {"id", "count"}: the pieces make the result's JSON text; or {"members", "rest"}: `rest` is the
// result without its long string members, and each of `members` ({"name", "id", "count"}) is
// one of them, whose pieces are its text as it is, with no JSON to parse.
const REPLY_PARTS_MEMBER = "tavloReplyParts";
const REPLY_PART_COMMAND = "reply_part";

interface HeldText {
  id: number;
  count: number;
}

async function takeHeldText(handler: ShellMessageHandler, { id, count }: HeldText): Promise<string> {
  const pieces: string[] = [];
  for (let index = 0; index < count; index++) {
    const piece = await handler.postMessage({ command: REPLY_PART_COMMAND, args: { id, index } });
    if (typeof piece !== "string") throw new Error(`Piece ${index} of a large reply from the shell is not text.`);
    pieces.push(piece);
  }
  return pieces.join("");
}

async function decodeReply(handler: ShellMessageHandler, reply: unknown): Promise<unknown> {
  if (reply === null || typeof reply !== "object" || Object.keys(reply).length !== 1) return reply;
  const record = reply as Record<string, unknown>;
  const text = record[REPLY_JSON_MEMBER];
  if (typeof text === "string") return JSON.parse(text);
  const parts = record[REPLY_PARTS_MEMBER];
  if (typeof parts !== "string") return reply;
  const held = JSON.parse(parts) as HeldText | { members: Array<HeldText & { name: string }>; rest: Record<string, unknown> };
  if (!("members" in held)) return JSON.parse(await takeHeldText(handler, held));
  for (const member of held.members) held.rest[member.name] = await takeHeldText(handler, member);
  return held.rest;
}

export async function invokeCommand<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const handler = shellHandler();
  if (!handler) throw new Error(`Native command ${command} is only available inside the Tavlo desktop app.`);
  return (await decodeReply(handler, await handler.postMessage({ command, args }))) as T;
}

export async function subscribeShellEvent<T>(
  event: string,
  handler: (event: ShellEvent<T>) => void,
): Promise<Unsubscribe> {
  const listener = (e: Event) => {
    const detail = (e as CustomEvent<ShellEvent<T>>).detail;
    if (detail && detail.event === event) handler(detail);
  };
  window.addEventListener(SHELL_EVENT, listener);
  return () => window.removeEventListener(SHELL_EVENT, listener);
}

export const BROWSER_PREVIEW_DOCTOR: DoctorStatus = {
  status: "not_ready",
  installed: false,
  control_plane: {
    connected: false,
    detail: "Tavlo is running in a browser preview outside the desktop shell.",
    fix: "Launch Tavlo desktop app to connect to FL Studio.",
  },
  note_plane: { connected: false, detail: "Bridge inactive" },
  project_file: { connected: false, detail: "Ravik Agent.flp" },
};

export interface NativeBridge {
  isDesktopShell(): boolean;
  setAlwaysOnTop(pinned: boolean): Promise<boolean>;
  /** The window's pin as it stands (a restored window may open pinned). */
  getAlwaysOnTop(): Promise<boolean>;
  checkFlDoctor(): Promise<DoctorStatus>;
  runOneClickSetup(onProgress?: (event: SetupProgressEvent) => void): Promise<SetupResult>;
  openAgentProject(): Promise<unknown>;
  manageSampleFolders(action: string, target?: string): Promise<SampleFoldersResult>;
  mcpGetManual(): Promise<string>;
  mcpCreateCheckpoint(label: string): Promise<CheckpointInfo>;
  mcpRevertCheckpoint(checkpointPath: string): Promise<RevertResult>;
  mcpExecuteRun(code: string): Promise<McpRunExecutionResult>;
  mcpCancelRun(): Promise<CancelRunResult>;
  readLocalAudioBase64(path: string): Promise<LocalAudioPayload>;
  openExternalUrl(url: string): Promise<void>;
  /** Opens the folder of a render file that a run of this session reported. */
  revealRenderFile(path: string): Promise<void>;
  startOAuthLoopback(): Promise<OAuthLoopbackHandle>;
  awaitOAuthLoopback(port: number, state: string): Promise<string | null>;
  /** One item of the sign-in library's storage, kept outside page storage. */
  authStorageGet(key: string): Promise<AuthStorageItem>;
  /** Writes one item; null removes it from wherever it is kept. */
  authStorageSet(key: string, value: string | null): Promise<AuthStorageWrite>;
  /** `folders`: those of the dropped paths that are folders. */
  onNativeFileDrop(
    onDragState: (active: boolean) => void,
    onPaths: (paths: string[], folders: string[]) => void,
  ): Promise<Unsubscribe>;
  /** Calls back whenever the window becomes the active one again. */
  onWindowFocus(onFocus: () => void): Promise<Unsubscribe>;
  /** The system's folder chooser: the chosen folder, or null when the producer cancelled. */
  chooseFolder(): Promise<string | null>;
}

class ShellBridge implements NativeBridge {
  isDesktopShell(): boolean {
    return isInsideShell();
  }

  async setAlwaysOnTop(pinned: boolean): Promise<boolean> {
    if (!isInsideShell()) return pinned;
    return invokeCommand<boolean>("set_always_on_top", { pinned });
  }

  async getAlwaysOnTop(): Promise<boolean> {
    if (!isInsideShell()) return false;
    return Boolean(await invokeCommand<boolean>("get_always_on_top"));
  }

  async checkFlDoctor(): Promise<DoctorStatus> {
    if (!isInsideShell()) return structuredClone(BROWSER_PREVIEW_DOCTOR);
    return invokeCommand<DoctorStatus>("check_fl_doctor");
  }

  async runOneClickSetup(onProgress?: (event: SetupProgressEvent) => void): Promise<SetupResult> {
    let unsubscribe: Unsubscribe | undefined;
    if (isInsideShell() && onProgress) {
      unsubscribe = await subscribeShellEvent<SetupProgressEvent>("setup-progress", (e) => onProgress(e.payload));
    }
    try {
      return await invokeCommand<SetupResult>("run_one_click_setup");
    } finally {
      unsubscribe?.();
    }
  }

  async openAgentProject(): Promise<unknown> {
    return invokeCommand<unknown>("open_agent_project");
  }

  async manageSampleFolders(action: string, target?: string): Promise<SampleFoldersResult> {
    if (!isInsideShell()) return { action, folders: [], total_samples: 0, message: null };
    return invokeCommand<SampleFoldersResult>("manage_sample_folders", { action, target: target ?? null });
  }

  async mcpGetManual(): Promise<string> {
    if (!isInsideShell()) return "";
    return invokeCommand<string>("mcp_get_manual");
  }

  async mcpCreateCheckpoint(label: string): Promise<CheckpointInfo> {
    return invokeCommand<CheckpointInfo>("mcp_create_checkpoint", { turnLabel: label });
  }

  async mcpRevertCheckpoint(checkpointPath: string): Promise<RevertResult> {
    return invokeCommand<RevertResult>("mcp_revert_checkpoint", { checkpointPath });
  }

  async mcpExecuteRun(code: string): Promise<McpRunExecutionResult> {
    return invokeCommand<McpRunExecutionResult>("mcp_execute_run", { code });
  }

  async mcpCancelRun(): Promise<CancelRunResult> {
    // Outside the shell no run can be in progress, so there is nothing to interrupt.
    if (!isInsideShell()) return null;
    await invokeCommand<unknown>("mcp_cancel_run");
    return null;
  }

  async readLocalAudioBase64(path: string): Promise<LocalAudioPayload> {
    return invokeCommand<LocalAudioPayload>("read_local_audio_base64", { path });
  }

  async openExternalUrl(url: string): Promise<void> {
    if (!isInsideShell()) {
      try {
        if (typeof window !== "undefined" && typeof window.open === "function") {
          window.open(url, "_blank", "noopener,noreferrer");
        }
      } catch {
        // A preview that cannot open windows simply does nothing.
      }
      return;
    }
    await invokeCommand<null>("open_external_url", { url });
  }

  async revealRenderFile(path: string): Promise<void> {
    await invokeCommand<null>("reveal_render_file", { path });
  }

  async startOAuthLoopback(): Promise<OAuthLoopbackHandle> {
    if (!isInsideShell()) throw new Error("The OAuth loopback is only available inside the Tavlo desktop runtime.");
    return invokeCommand<OAuthLoopbackHandle>("start_oauth_loopback");
  }

  async awaitOAuthLoopback(port: number, state: string): Promise<string | null> {
    if (!isInsideShell()) return null;
    return invokeCommand<string | null>("await_oauth_loopback", { port, state });
  }

  async authStorageGet(key: string): Promise<AuthStorageItem> {
    return invokeCommand<AuthStorageItem>("auth_storage_get", { key });
  }

  async authStorageSet(key: string, value: string | null): Promise<AuthStorageWrite> {
    return invokeCommand<AuthStorageWrite>("auth_storage_set", { key, value });
  }

  async onNativeFileDrop(
    onDragState: (active: boolean) => void,
    onPaths: (paths: string[], folders: string[]) => void,
  ): Promise<Unsubscribe> {
    if (!isInsideShell()) return () => {};
    const unsubscribers: Unsubscribe[] = [];
    const strings = (value: unknown): string[] =>
      Array.isArray(value) ? value.filter((p): p is string => typeof p === "string") : [];
    const subscriptions: Array<[string, (event: ShellEvent<{ paths?: unknown; folders?: unknown }>) => void]> = [
      ["drag-enter", () => onDragState(true)],
      ["drag-leave", () => onDragState(false)],
      [
        "drag-drop",
        (event) => {
          onDragState(false);
          const paths = strings(event.payload?.paths);
          if (paths.length > 0) onPaths(paths, strings(event.payload?.folders));
        },
      ],
    ];
    try {
      for (const [name, handler] of subscriptions) unsubscribers.push(await subscribeShellEvent(name, handler));
    } catch {
      // Subscriptions not yet made are skipped; the ones made are still undone below.
    }
    return () => unsubscribers.forEach((unsubscribe) => unsubscribe());
  }

  async onWindowFocus(onFocus: () => void): Promise<Unsubscribe> {
    if (!isInsideShell()) return () => {};
    return subscribeShellEvent(WINDOW_FOCUS_EVENT, () => onFocus());
  }

  async chooseFolder(): Promise<string | null> {
    return invokeCommand<string | null>("choose_folder");
  }
}

let shared: NativeBridge | undefined;

export function getNativeBridge(): NativeBridge {
  shared ??= new ShellBridge();
  return shared;
}

export function createNativeBridge(): NativeBridge {
  return new ShellBridge();
}
