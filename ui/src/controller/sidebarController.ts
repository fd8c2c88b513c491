// Everything the producer can do in the sidebar, as plain operations over one state
// object. Components read the state through `useSidebarState` and call these methods;
// nothing here touches the DOM, so it runs under tests with fakes for every collaborator.
import {
  addAttachments,
  addFiles,
  addNativePaths,
  removeAttachment,
  sentAttachment,
  type AttachmentSink,
  type AudioFilePayload,
  type AudioFileSource,
} from "../attachments";
import type { NativeBridge } from "../native/bridge";
import type { DoctorStatus, SampleFoldersResult } from "../native/types";
import { withCompletedStep } from "../turn";
import type {
  AuthClientLike,
  HistoryEntry,
  HttpTransport,
  HumanEditsSummary,
  ProjectSnapshot,
  SessionSnapshot,
  SnapshotTools,
  TurnRequest,
  TurnRun,
  TurnRunner,
} from "./contracts";
import { DoctorWatch, isConnectionFailure } from "./doctorWatch";
import { makeId } from "./ids";
import {
  initialSidebarState,
  type DrawerName,
  type RevertPrompt,
  type SidebarState,
  type TurnRecord,
} from "./state";

export const DEFAULT_AUDIO_PROMPT = "Analyze and work with this attached audio loop in FL Studio.";
export const STOPPED_TEXT = "Stopped.";
export const SETUP_ISSUE_MESSAGE = "Setup reported an issue. Make sure FL Studio is closed during initial install.";
export const AGENT_PROJECT_RECHECK_MS = 900;

export type CancelTimer = () => void;

export interface SidebarDeps {
  bridge: NativeBridge;
  auth: AuthClientLike;
  transport: HttpTransport;
  runTurn: TurnRunner;
  snapshot: SnapshotTools;
  now?: () => number;
  setTimer?: (fn: () => void, ms: number) => CancelTimer;
}

export interface KeyLike {
  key: string;
  shiftKey: boolean;
  isComposing?: boolean;
  preventDefault(): void;
}

export interface SubmitLike {
  preventDefault(): void;
}

type Patch = Partial<SidebarState> | ((state: SidebarState) => Partial<SidebarState>);

export function errorMessage(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === "string") return err;
  return String(err);
}

function isAbortError(err: unknown): boolean {
  return typeof err === "object" && err !== null && (err as { name?: unknown }).name === "AbortError";
}

function abortError(): Error {
  const err = new Error("The turn was stopped.");
  err.name = "AbortError";
  return err;
}

/** Completed turns, oldest first; a turn that ended in an error is not part of the chat. */
export function buildHistory(turns: readonly TurnRecord[]): HistoryEntry[] {
  const history: HistoryEntry[] = [];
  for (const turn of turns) {
    if (turn.status !== "done") continue;
    history.push({ role: "user", content: turn.user_prompt });
    history.push({ role: "assistant", content: turn.assistant_text });
  }
  return history;
}

/**
 * Reverting a turn puts the project back to how it was before that turn, so the changes of
 * every later turn go with it: these are the later turns that changed FL Studio and still
 * stand.
 */
export function laterTurnsUndone(turns: readonly TurnRecord[], id: string): TurnRecord[] {
  const at = turns.findIndex((t) => t.id === id);
  if (at < 0) return [];
  return turns.slice(at + 1).filter((t) => t.mutated_fl && !t.reverted);
}

function markReverted(turns: readonly TurnRecord[], id: string): TurnRecord[] {
  const at = turns.findIndex((t) => t.id === id);
  if (at < 0) return [...turns];
  return turns.map((t, i) => (i === at || (i > at && t.mutated_fl) ? { ...t, reverted: true } : t));
}

// The turn that is running, as far as the controller must reach it from outside `send`.
interface RunningTurn {
  abort: AbortController;
  // Set when its account signs out: from then on the turn changes nothing and sends nothing.
  revoked: boolean;
  // Tool calls executing in FL Studio right now.
  toolRuns: number;
}

function substituteDoctor(message: string): DoctorStatus {
  return {
    status: "not_ready",
    installed: false,
    control_plane: { connected: false, detail: message },
    note_plane: { connected: false },
    project_file: { connected: false },
  };
}

export class SidebarController {
  private state: SidebarState;
  private readonly listeners = new Set<() => void>();
  private readonly timers = new Set<CancelTimer>();
  private readonly now: () => number;
  private readonly setTimer: (fn: () => void, ms: number) => CancelTimer;

  // Held outside the rendered state: none of these redraw the page.
  private lastSnapshot: ProjectSnapshot | null = null;
  private running: RunningTurn | null = null;
  private readonly doctorWatch: DoctorWatch<DoctorStatus | null>;

  constructor(private readonly deps: SidebarDeps) {
    this.now = deps.now ?? Date.now;
    this.setTimer =
      deps.setTimer ??
      ((fn, ms) => {
        const handle = setTimeout(fn, ms);
        return () => clearTimeout(handle);
      });
    this.state = initialSidebarState(deps.auth.getSession(), makeId("session"));
    this.doctorWatch = new DoctorWatch(() => this.checkDoctor(), { now: this.now, setTimer: this.setTimer });
  }

  getState(): SidebarState {
    return this.state;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** The baseline the next turn's producer-edit diff starts from (for inspection). */
  get baseline(): ProjectSnapshot | null {
    return this.lastSnapshot;
  }

  private set(patch: Patch): void {
    const changes = typeof patch === "function" ? patch(this.state) : patch;
    this.state = { ...this.state, ...changes };
    for (const listener of [...this.listeners]) listener();
  }

  private updateTurn(id: string, change: (turn: TurnRecord) => Partial<TurnRecord>): void {
    this.set((s) => ({ turns: s.turns.map((t) => (t.id === id ? { ...t, ...change(t) } : t)) }));
  }

  private findTurn(id: string): TurnRecord | undefined {
    return this.state.turns.find((t) => t.id === id);
  }

  private forgetBaseline(): void {
    this.lastSnapshot = null;
  }

  private cancelStudioRun(): void {
    // The run's own result reports how it ended; a failed cancel leaves nothing to show.
    void this.deps.bridge.mcpCancelRun().catch(() => undefined);
  }

  // ---- start-up -------------------------------------------------------------------

  /** Wires the sidebar to its collaborators; the returned operation undoes it. */
  start(): () => void {
    const { auth, bridge } = this.deps;
    let disposed = false;
    const unsubscribeAuth = auth.subscribe(() => this.applySession(auth.getSession()));
    auth
      .init()
      .catch(() => undefined)
      .finally(() => {
        if (disposed) return;
        this.applySession(auth.getSession());
        this.set({ authReady: true });
      });
    void this.refreshDoctor();
    const unsubscribers: Array<() => void> = [];
    const keep = (subscribing: Promise<() => void>) =>
      subscribing.then(
        (unsubscribe) => {
          if (disposed) unsubscribe();
          else unsubscribers.push(unsubscribe);
        },
        () => undefined,
      );
    void keep(
      bridge.onNativeFileDrop(
        (active) => this.setDragActive(active),
        (paths, folders) => void this.dropPaths(paths, folders),
      ),
    );
    // Back from FL Studio, the producer may have closed it or opened another project.
    void keep(bridge.onWindowFocus(() => this.doctorWatch.request()));
    return () => {
      disposed = true;
      unsubscribeAuth();
      for (const unsubscribe of unsubscribers) unsubscribe();
      this.doctorWatch.dispose();
      for (const cancel of this.timers) cancel();
      this.timers.clear();
    };
  }

  private applySession(session: SessionSnapshot | null): void {
    const previous = this.state.session;
    const before = previous?.accessToken ?? null;
    const after = session?.accessToken ?? null;
    if (before !== after && after) this.set({ handoffShown: false, handoffText: "" });
    // Signed out by the service, or someone else signed in: the chat was the other account's.
    if (previous && (!session || session.userId !== previous.userId)) this.endConversation();
    else if (!after) this.forgetBaseline();
    this.set({ session });
  }

  /**
   * Everything of the account that is leaving goes: the running turn stops without another
   * word to the gateway, and the conversation, attachments, baseline and chat session are
   * cleared, so the next account starts empty.
   */
  private endConversation(): void {
    const run = this.running;
    if (run) {
      run.revoked = true;
      run.abort.abort();
      this.running = null;
      this.cancelStudioRun();
    }
    this.forgetBaseline();
    this.set({
      turns: [],
      pending: [],
      composerText: "",
      composerError: null,
      notReadyPrompt: null,
      busy: false,
      revertingId: null,
      revertPrompt: null,
      sessionId: makeId("session"),
    });
  }

  // ---- doctor and snapshots ---------------------------------------------------------

  refreshDoctor(): Promise<DoctorStatus | null> {
    return this.doctorWatch.run();
  }

  private async checkDoctor(): Promise<DoctorStatus | null> {
    try {
      const doctor = await this.deps.bridge.checkFlDoctor();
      this.set({ doctor, ...(doctor.status === "ok" ? { notReadyPrompt: null } : {}) });
      return doctor;
    } catch (err) {
      this.set({ doctor: substituteDoctor(errorMessage(err)) });
      return null;
    }
  }

  async takeProjectSnapshot(): Promise<ProjectSnapshot | null> {
    const { bridge, snapshot } = this.deps;
    if (!bridge.isDesktopShell() && !this.state.doctor?.control_plane?.connected) return null;
    try {
      const result = await bridge.mcpExecuteRun(snapshot.script);
      if (result?.outcome !== "ok" || typeof result.stdout !== "string" || result.stdout === "") return null;
      return snapshot.parse(result.stdout) ?? null;
    } catch {
      return null;
    }
  }

  private async fetchManual(): Promise<string> {
    const cached = this.state.manual;
    if (cached) return cached;
    try {
      const manual = await this.deps.bridge.mcpGetManual();
      if (typeof manual !== "string" || manual === "") return "";
      this.set({ manual });
      return manual;
    } catch {
      return "";
    }
  }

  private diffAgainstBaseline(current: ProjectSnapshot | null): HumanEditsSummary | null {
    try {
      return this.deps.snapshot.diff(this.lastSnapshot, current) ?? null;
    } catch {
      return null;
    }
  }

  // ---- turns --------------------------------------------------------------------------

  async send(promptText?: string): Promise<void> {
    const s = this.state;
    // A revert reopens the project; a turn must not start under it.
    if (!s.session || s.busy || s.revertingId !== null || s.revertPrompt !== null) return;
    const fromComposer = promptText === undefined;
    const text = (fromComposer ? s.composerText : promptText).trim();
    if (text === "" && s.pending.length === 0) return;

    const prompt = text || DEFAULT_AUDIO_PROMPT;
    const userAudio = [...s.pending];
    const accessToken = s.session.accessToken;
    // The controller exists from the start so that Stop works while the manual and the
    // snapshot are still being fetched: the turn is then recorded as stopped, never sent.
    const run: RunningTurn = { abort: new AbortController(), revoked: false, toolRuns: 0 };
    const { abort } = run;
    this.running = run;
    this.set({ ...(fromComposer ? { composerText: "" } : {}), pending: [], composerError: null, notReadyPrompt: null, busy: true });

    const history = buildHistory(s.turns);
    const id = makeId("turn");
    const update = (change: (turn: TurnRecord) => Partial<TurnRecord>) => {
      if (!run.revoked) this.updateTurn(id, change);
    };
    let sawErrorEvent = false;
    try {
      const manual = await this.fetchManual();
      if (run.revoked) return;
      const current = abort.signal.aborted ? null : await this.takeProjectSnapshot();
      if (run.revoked) return;
      const humanEdits = this.diffAgainstBaseline(current);

      const record: TurnRecord = {
        id,
        user_prompt: prompt,
        user_audio: userAudio,
        ...(humanEdits ? { human_edits: humanEdits } : {}),
        assistant_text: "",
        steps: [],
        status: "streaming",
        mutated_fl: false,
        created_at: this.now(),
      };
      this.set((st) => ({ turns: [...st.turns, record] }));
      if (abort.signal.aborted) throw abortError();

      const request: TurnRequest = { session_id: s.sessionId, prompt };
      if (manual) request.fl_manual = manual;
      if (history.length > 0) request.history = history;
      if (userAudio.length > 0) {
        request.audio = userAudio.map((a) => ({ name: a.name, mime_type: a.mime_type, base64: a.base64 }));
      }
      if (humanEdits) request.human_edits = humanEdits;

      await this.deps.runTurn({
        accessToken,
        // Read per request: the auth layer renews the token while a long turn runs.
        getAccessToken: () => this.state.session?.accessToken ?? accessToken,
        refreshSession: this.deps.auth.refreshSession?.bind(this.deps.auth),
        request,
        bridge: this.turnBridge(run),
        transport: this.turnTransport(run),
        signal: abort.signal,
        callbacks: {
          onTurnStart: ({ turn_id, model }) => update(() => ({ turn_id, model })),
          onTextDelta: (delta) => update((t) => ({ assistant_text: t.assistant_text + delta })),
          onCheckpointCreated: (checkpoint) => update(() => ({ checkpoint })),
          onToolStepStart: (step) => update((t) => ({ mutated_fl: true, steps: [...t.steps, step] })),
          onToolStepComplete: (step) => update((t) => ({ mutated_fl: true, steps: withCompletedStep(t.steps, step) })),
          onDone: () => update((t) => (t.status === "error" ? {} : { status: "done" })),
          onError: (message) => {
            sawErrorEvent = true;
            update(() => ({ status: "error", error_message: message }));
          },
        },
      });
      if (run.revoked) return;

      this.updateTurn(id, (t) => (t.status === "streaming" ? { status: "done" } : {}));
      if (!sawErrorEvent) {
        const after = await this.takeProjectSnapshot();
        // A sign-out meanwhile forgot the baseline; this project state is not the next account's.
        if (after && !run.revoked) this.lastSnapshot = after;
      }
    } catch (err) {
      if (run.revoked) return;
      if (abort.signal.aborted || isAbortError(err)) {
        this.updateTurn(id, (t) => ({
          ...(t.status === "error" ? {} : { status: "done" }),
          ...(t.assistant_text === "" ? { assistant_text: STOPPED_TEXT } : {}),
          stopped: true,
        }));
      } else {
        this.updateTurn(id, () => ({ status: "error", error_message: errorMessage(err) }));
      }
    } finally {
      // The request has gone: the card shows only names, so the file contents can go too.
      if (userAudio.length > 0) this.updateTurn(id, (t) => ({ user_audio: t.user_audio.map(sentAttachment) }));
      // After a sign-out the busy flag may already belong to the next account's turn.
      if (this.running === run) {
        this.running = null;
        this.set({ busy: false });
      }
    }
  }

  // What the turn client may do in FL Studio: nothing new once the turn is stopped, and the
  // tool calls in progress are counted so that Stop knows whether to interrupt one.
  private turnBridge(run: RunningTurn): TurnRun["bridge"] {
    const { bridge } = this.deps;
    const refuseWhenStopped = () => {
      if (run.abort.signal.aborted) throw abortError();
    };
    return {
      mcpCreateCheckpoint: async (label) => {
        refuseWhenStopped();
        return bridge.mcpCreateCheckpoint(label);
      },
      mcpExecuteRun: async (code) => {
        refuseWhenStopped();
        run.toolRuns += 1;
        try {
          const result = await bridge.mcpExecuteRun(code);
          if (isConnectionFailure({ result })) this.doctorWatch.request();
          return result;
        } catch (error) {
          if (!run.abort.signal.aborted && isConnectionFailure({ error })) this.doctorWatch.request();
          throw error;
        } finally {
          run.toolRuns -= 1;
        }
      },
    };
  }

  // The gateway hears nothing more of a turn whose account signed out, not even the result
  // of a tool call that was still running then: its token is no longer the producer's.
  private turnTransport(run: RunningTurn): HttpTransport {
    const { transport } = this.deps;
    return (input, init) => (run.revoked ? Promise.reject(abortError()) : transport(input, init));
  }

  stop(): void {
    const run = this.running;
    if (!run) return;
    run.abort.abort();
    if (run.toolRuns > 0) this.cancelStudioRun();
  }

  /**
   * Send as the producer asks for it (the Send button, Enter, a starter chip): while the last
   * connection check said FL Studio is not ready, a line above the composer asks first.
   */
  requestSend(promptText?: string): Promise<void> {
    const s = this.state;
    if (s.doctor && s.doctor.status !== "ok" && s.session && !s.busy) {
      this.set({ notReadyPrompt: { promptText } });
      return Promise.resolve();
    }
    return this.send(promptText);
  }

  sendAnyway(): Promise<void> {
    const held = this.state.notReadyPrompt;
    if (!held) return Promise.resolve();
    this.set({ notReadyPrompt: null });
    return this.send(held.promptText);
  }

  openSetupFromPrompt(): void {
    this.set({ notReadyPrompt: null });
    if (this.state.drawer !== "setup") this.toggleDrawer("setup");
  }

  composerKeyDown(event: KeyLike): void {
    if (event.key !== "Enter" || event.shiftKey || event.isComposing) return;
    event.preventDefault();
    void this.requestSend();
  }

  setComposerText(composerText: string): void {
    this.set({ composerText });
  }

  dismissComposerError(): void {
    this.set({ composerError: null });
  }

  newChat(): void {
    if (this.state.busy) return;
    this.forgetBaseline();
    this.set({ turns: [], sessionId: makeId("session"), composerError: null, revertPrompt: null });
  }

  private canRevert(id: string): boolean {
    const turn = this.findTurn(id);
    const s = this.state;
    // While a turn runs its tool calls work on the open project, which a revert reopens.
    return Boolean(turn?.checkpoint?.path) && !turn?.reverted && !s.busy && s.revertingId === null;
  }

  /**
   * Asks before reverting: the confirmation says how many later turns go with it and, from a
   * fresh snapshot against the last turn's, whether hand edits made since then go too.
   */
  async revertTurn(id: string): Promise<void> {
    if (!this.canRevert(id) || this.state.revertPrompt !== null) return;
    const prompt: RevertPrompt = {
      turnId: id,
      laterTurns: laterTurnsUndone(this.state.turns, id).length,
      handEdits: null,
      checking: true,
    };
    this.set({ revertPrompt: prompt, composerError: null });
    const current = await this.takeProjectSnapshot();
    const handEdits = this.diffAgainstBaseline(current);
    // Cancelled meanwhile, or the account left.
    if (this.getState().revertPrompt === prompt) this.set({ revertPrompt: { ...prompt, handEdits, checking: false } });
  }

  cancelRevert(): void {
    if (this.state.revertPrompt !== null) this.set({ revertPrompt: null });
  }

  async confirmRevert(): Promise<void> {
    const prompt = this.state.revertPrompt;
    if (!prompt || prompt.checking) return;
    this.set({ revertPrompt: null });
    const id = prompt.turnId;
    if (!this.canRevert(id)) return;
    const path = this.findTurn(id)!.checkpoint!.path;
    this.set({ revertingId: id, composerError: null });
    try {
      await this.deps.bridge.mcpRevertCheckpoint(path);
      this.set((s) => ({ turns: markReverted(s.turns, id) }));
      void this.refreshDoctor();
    } catch (err) {
      this.set({ composerError: errorMessage(err) });
    } finally {
      this.set((s) => (s.revertingId === id ? { revertingId: null } : {}));
    }
  }

  // ---- window and drawers ---------------------------------------------------------------

  async togglePin(): Promise<void> {
    try {
      const pinned = await this.deps.bridge.setAlwaysOnTop(!this.state.pinned);
      this.set({ pinned: Boolean(pinned) });
    } catch (err) {
      this.set({ composerError: errorMessage(err) });
    }
  }

  toggleDrawer(drawer: Exclude<DrawerName, "none">): void {
    if (this.state.drawer === drawer) {
      this.set({ drawer: "none" });
      return;
    }
    this.set({ drawer });
    if (drawer === "kits") void this.loadFolders();
    else void this.refreshDoctor();
  }

  closeDrawer(): void {
    this.set({ drawer: "none" });
  }

  openAccount(): void {
    this.set({ accountOpen: true });
  }

  closeAccount(): void {
    this.set({ accountOpen: false });
  }

  signOut(): void {
    this.set({ accountOpen: false });
    // Before the auth call: nothing of the turn may reach the gateway once sign-out is asked for.
    this.endConversation();
    void this.deps.auth.signOut().catch(() => undefined);
  }

  // ---- setup ------------------------------------------------------------------------------

  async runSetup(): Promise<void> {
    if (this.state.setupRunning) return;
    this.set({ setupRunning: true, setupError: null, setupLogs: [] });
    try {
      const result = await this.deps.bridge.runOneClickSetup((event) => {
        this.set((s) => ({ setupLogs: [...s.setupLogs, event.line] }));
      });
      this.set({
        ...(result.logs.length > 0 ? { setupLogs: [...result.logs] } : {}),
        doctor: result.doctor,
        ...(result.ok ? {} : { setupError: SETUP_ISSUE_MESSAGE }),
      });
    } catch (err) {
      this.set({ setupError: errorMessage(err) });
    } finally {
      this.set({ setupRunning: false });
    }
  }

  async openAgentProject(): Promise<void> {
    this.set({ setupError: null });
    try {
      await this.deps.bridge.openAgentProject();
      // FL Studio needs a moment to load the project before the bridge can report in.
      const cancel = this.setTimer(() => {
        this.timers.delete(cancel);
        void this.refreshDoctor();
      }, AGENT_PROJECT_RECHECK_MS);
      this.timers.add(cancel);
    } catch (err) {
      this.set({ setupError: errorMessage(err) });
    }
  }

  // ---- sample folders ---------------------------------------------------------------

  private async folderAction(action: string, target?: string): Promise<boolean> {
    this.set({ foldersBusy: true, foldersError: null });
    try {
      const result: SampleFoldersResult = await this.deps.bridge.manageSampleFolders(action, target);
      this.set({
        folders: Array.isArray(result.folders) ? result.folders : [],
        totalSamples: typeof result.total_samples === "number" ? result.total_samples : null,
      });
      return true;
    } catch (err) {
      this.set({ foldersError: errorMessage(err) });
      return false;
    } finally {
      this.set({ foldersBusy: false });
    }
  }

  loadFolders(): Promise<boolean> {
    return this.folderAction("list");
  }

  setFolderPath(folderPath: string): void {
    this.set({ folderPath });
  }

  async addFolder(event?: SubmitLike): Promise<void> {
    event?.preventDefault();
    const path = this.state.folderPath.trim();
    if (path === "" || this.state.foldersBusy) return;
    if (await this.folderAction("add", path)) this.set({ folderPath: "" });
  }

  /** Adds the folder the producer picks in the system's chooser; a cancel changes nothing. */
  async browseFolder(): Promise<void> {
    if (this.state.foldersBusy) return;
    let chosen: string | null;
    try {
      chosen = await this.deps.bridge.chooseFolder();
    } catch (err) {
      this.set({ foldersError: errorMessage(err) });
      return;
    }
    if (chosen) await this.folderAction("add", chosen);
  }

  /**
   * Files dropped on the window become attachments; with the sample folders drawer open,
   * dropped folders are added there instead.
   */
  async dropPaths(paths: readonly string[], folders: readonly string[]): Promise<void> {
    const asFolders = this.state.drawer === "kits" ? paths.filter((p) => folders.includes(p)) : [];
    const files = paths.filter((p) => !asFolders.includes(p));
    const attaching = files.length > 0 ? this.addNativePaths(files) : Promise.resolve();
    for (const folder of asFolders) await this.folderAction("add", folder);
    await attaching;
  }

  async removeFolder(path: string): Promise<void> {
    if (this.state.foldersBusy) return;
    await this.folderAction("remove", path);
  }

  async resyncFolders(): Promise<void> {
    if (this.state.foldersBusy) return;
    await this.folderAction("sync");
  }

  // ---- attachments ------------------------------------------------------------------------

  setDragActive(active: boolean): void {
    if (this.state.dragActive !== active) this.set({ dragActive: active });
  }

  private readonly attachmentSink: AttachmentSink = {
    setComposerError: (composerError) => this.set({ composerError }),
    appendAttachments: (added) => this.set((s) => ({ pending: [...s.pending, ...added] })),
  };

  addFiles(files: ArrayLike<AudioFileSource> | null | undefined): Promise<void> {
    return addFiles(files ?? [], this.attachmentSink);
  }

  addNativePaths(paths: readonly string[]): Promise<void> {
    return addNativePaths(paths, this.deps.bridge, this.attachmentSink);
  }

  addAttachments(items: AudioFilePayload[]): void {
    addAttachments(items, this.attachmentSink);
  }

  removeAttachment(id: string): void {
    this.set((s) => ({ pending: removeAttachment(s.pending, id) }));
  }

  // ---- sign-in ----------------------------------------------------------------------------

  setEmail(email: string): void {
    this.set({ email });
  }

  setCode(code: string): void {
    this.set({ code });
  }

  setHandoffText(handoffText: string): void {
    this.set({ handoffText });
  }

  backToEmail(): void {
    this.set({ codeSent: false });
  }

  private async authAction(work: () => Promise<void>, onSuccess: Partial<SidebarState>): Promise<void> {
    this.set({ authError: null, authBusy: true });
    try {
      await work();
      this.set(onSuccess);
    } catch (err) {
      this.set({ authError: errorMessage(err) });
    } finally {
      this.set({ authBusy: false });
    }
  }

  startGoogle(): Promise<void> {
    const { auth, bridge } = this.deps;
    return this.authAction(async () => {
      await auth.startExternalGoogleOAuth((url) => bridge.openExternalUrl(url));
    }, { handoffShown: true });
  }

  submitHandoff(event?: SubmitLike): Promise<void> {
    event?.preventDefault();
    const text = this.state.handoffText;
    return this.authAction(() => this.deps.auth.completeOAuthHandoff(text), { handoffText: "", handoffShown: false });
  }

  requestCode(event?: SubmitLike): Promise<void> {
    event?.preventDefault();
    const email = this.state.email;
    return this.authAction(() => this.deps.auth.requestEmailOtp(email), { codeSent: true });
  }

  verifyCode(event?: SubmitLike): Promise<void> {
    event?.preventDefault();
    const { email, code } = this.state;
    return this.authAction(() => this.deps.auth.verifyEmailOtp(email, code), { code: "" });
  }
}
