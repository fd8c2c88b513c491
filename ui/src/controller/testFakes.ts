// Fakes of the sidebar's collaborators for tests: a scripted bridge, auth client, turn
// runner and a tiny studio whose tempo the snapshot reads.
import { vi } from "vitest";
import { memoryKeyring } from "../auth/testFakes";
import type { NativeBridge } from "../native/bridge";
import type { DoctorStatus, McpRunExecutionResult } from "../native/types";
import { turnRequestBody } from "../turn";
import type { AuthClientLike, SessionSnapshot, SnapshotTools, TurnRun } from "./contracts";
import { SidebarController, type SidebarDeps } from "./sidebarController";

export const SNAPSHOT_SCRIPT = "print(snapshot)";

export const OK_DOCTOR: DoctorStatus = {
  status: "ok",
  installed: true,
  control_plane: { connected: true },
  note_plane: { connected: true },
  project_file: { connected: true },
};

export function runResult(fields: Partial<McpRunExecutionResult> = {}): McpRunExecutionResult {
  return {
    outcome: "ok",
    stdout: "",
    result: null,
    traceback: null,
    actions: [],
    duration_ms: 5,
    render_wav_path: null,
    render_preview_base64: null,
    render_mime_type: null,
    ...fields,
  };
}

/** The project as the snapshot script would see it. */
export const studio = { tempo: 120 };

export function fakeBridge(overrides: Partial<NativeBridge> = {}): NativeBridge {
  return {
    isDesktopShell: vi.fn(() => true),
    setAlwaysOnTop: vi.fn(async (pinned: boolean) => pinned),
    getAlwaysOnTop: vi.fn(async () => false),
    checkFlDoctor: vi.fn(async () => structuredClone(OK_DOCTOR)),
    runOneClickSetup: vi.fn(async () => {
      throw new Error("not scripted");
    }),
    openAgentProject: vi.fn(async () => null),
    manageSampleFolders: vi.fn(async (action: string) => ({ action, folders: [], total_samples: 0, message: null })),
    mcpGetManual: vi.fn(async () => "MANUAL"),
    mcpCreateCheckpoint: vi.fn(async () => {
      throw new Error("not scripted");
    }),
    mcpRevertCheckpoint: vi.fn(async (path: string) => ({
      ok: true,
      restored_from: path,
      project_path: "/p/a.flp",
      reopened: true,
    })),
    mcpExecuteRun: vi.fn(async (code: string) =>
      code === SNAPSHOT_SCRIPT ? runResult({ stdout: `@@SNAP ${JSON.stringify(studio)}\n` }) : runResult(),
    ),
    mcpCancelRun: vi.fn(async () => null),
    readLocalAudioBase64: vi.fn(async (path: string) => {
      throw new Error(`Failed reading ${path}: missing`);
    }),
    openExternalUrl: vi.fn(async () => undefined),
    revealRenderFile: vi.fn(async () => undefined),
    startOAuthLoopback: vi.fn(async () => ({ port: 0, state: "" })),
    awaitOAuthLoopback: vi.fn(async () => null),
    onNativeFileDrop: vi.fn(async () => () => undefined),
    onWindowFocus: vi.fn(async () => () => undefined),
    chooseFolder: vi.fn(async () => null),
    ...memoryKeyring(),
    ...overrides,
  };
}

export class FakeAuth implements AuthClientLike {
  session: SessionSnapshot | null;
  private listeners = new Set<() => void>();
  constructor(session: SessionSnapshot | null = { userId: "u1", email: "p@x.example", accessToken: "tok-1" }) {
    this.session = session;
  }
  init = vi.fn(async (): Promise<void> => undefined);
  getSession() {
    return this.session;
  }
  subscribe(listener: () => void) {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
  change(session: SessionSnapshot | null) {
    this.session = session;
    for (const l of this.listeners) l();
  }
  requestEmailOtp = vi.fn(async () => undefined);
  verifyEmailOtp = vi.fn(async () => undefined);
  startExternalGoogleOAuth = vi.fn(async () => "https://x.example/tavlo");
  completeOAuthHandoff = vi.fn(async () => undefined);
  signOut = vi.fn(async () => this.change(null));
}

// Tempo-only diff: enough to see which baseline a turn was compared against.
export const fakeSnapshotTools: SnapshotTools = {
  script: SNAPSHOT_SCRIPT,
  parse: (output) => {
    const at = output.lastIndexOf("@@SNAP ");
    return at < 0 ? null : JSON.parse(output.slice(at + 7));
  },
  diff: (before, after) => {
    if (!before || !after) return null;
    const a = (before as { tempo: number }).tempo;
    const b = (after as { tempo: number }).tempo;
    if (a === b) return null;
    const detail = `Changed tempo from ${a} to ${b} BPM`;
    return { total_changes: 1, edits: [{ category: "tempo", target: "Master Tempo", kind: "tempo_changed", detail }], summary: detail };
  },
};

export type TurnScript = (run: TurnRun) => Promise<void>;

/**
 * A turn runner that plays the scripts handed to it, one per turn, in order. `runs` holds each
 * run with its request as the gateway receives it.
 */
export function scriptedRunner(...scripts: TurnScript[]) {
  const runs: TurnRun[] = [];
  const runTurn = vi.fn(async (run: TurnRun) => {
    runs.push({ ...run, request: turnRequestBody(run.request) });
    const script = scripts.shift();
    if (script) await script(run);
  });
  return { runTurn, runs };
}

export function answer(text: string): TurnScript {
  return async ({ callbacks }) => {
    callbacks.onTurnStart?.({ turn_id: "t1", model: "tavlo-1" });
    callbacks.onTextDelta?.(text);
    callbacks.onDone?.({ turn_id: "t1" });
  };
}

/** A promise held open until the test releases it. */
export function gate<T = void>() {
  let release!: (value: T) => void;
  const promise = new Promise<T>((resolve) => (release = resolve));
  return { promise, release };
}

/** Resolves once the abort signal fires, then rejects the way fetch does. */
export function waitForAbort(signal: AbortSignal): Promise<never> {
  return new Promise((_, reject) => {
    const fail = () => reject(Object.assign(new Error("The operation was aborted."), { name: "AbortError" }));
    if (signal.aborted) fail();
    else signal.addEventListener("abort", fail);
  });
}

export function makeController(deps: Partial<SidebarDeps> = {}) {
  const bridge = deps.bridge ?? fakeBridge();
  const auth = (deps.auth as FakeAuth | undefined) ?? new FakeAuth();
  const controller = new SidebarController({
    bridge,
    auth,
    transport: (async () => new Response("")) as typeof fetch,
    runTurn: deps.runTurn ?? scriptedRunner().runTurn,
    snapshot: fakeSnapshotTools,
    ...deps,
  });
  return { controller, bridge, auth };
}

export async function until(check: () => boolean, what = "condition"): Promise<void> {
  const deadline = Date.now() + 2000;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 1));
  }
}
