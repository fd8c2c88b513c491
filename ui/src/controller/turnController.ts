// The conversation: the turns, the composer and reverting a turn. The gateway, FL Studio and
// the project snapshot are reached only through the injected transport, and what the turn
// reads of the rest of the sidebar (the session, the pending audio, the doctor) through its
// context, so it runs under tests against fakes of both.
import { sentAttachment, type AudioAttachment } from "../attachments";
import { errorMessage } from "../errors";
import type { NativeBridge } from "../native/bridge";
import { withPreviewUrl } from "../app/previewUrls";
import { withCompletedStep, withStepPart, withTextPart, type TurnInput } from "../turn";
import type { HistoryEntry, HttpTransport, HumanEditsSummary, ProjectSnapshot, SnapshotTools, TurnRun, TurnRunner } from "./contracts";
import { isConnectionFailure } from "./doctorWatch";
import { makeId } from "./ids";
import type { RevertPrompt, TurnRecord } from "./state";
import { Store } from "./store";

export const DEFAULT_AUDIO_PROMPT = "Analyze and work with this attached audio loop in FL Studio.";
export const STOPPED_TEXT = "Stopped.";

export interface KeyLike {
  key: string;
  shiftKey: boolean;
  isComposing?: boolean;
  preventDefault(): void;
}

export type StudioCalls = Pick<
  NativeBridge,
  "isDesktopShell" | "mcpExecuteRun" | "mcpCreateCheckpoint" | "mcpRevertCheckpoint" | "mcpCancelRun" | "mcpGetManual"
>;

/** How a turn reaches the outside: the gateway, FL Studio's tool runner and checkpoints. */
export interface TurnTransport {
  runTurn: TurnRunner;
  http: HttpTransport;
  studio: StudioCalls;
  snapshot: SnapshotTools;
}

/** What the conversation reads of the rest of the sidebar. */
export interface TurnContext {
  /** The session's current token, or null when signed out. */
  accessToken(): string | null;
  refreshSession?: () => Promise<void>;
  attachments: { getState(): { pending: readonly AudioAttachment[] }; take(): AudioAttachment[] };
  /** Outside the desktop shell a snapshot needs FL Studio's control plane to have answered. */
  studioConnected(): boolean;
  /** A revert reopened the project. */
  reverted(): void;
  /** A tool call failed in a way that says more about the connection than about the code. */
  connectionDoubted?(): void;
}

export interface TurnState {
  sessionId: string;
  manual: string | null;
  turns: TurnRecord[];
  composerText: string;
  busy: boolean;
  revertingId: string | null;
  revertPrompt: RevertPrompt | null;
  composerError: string | null;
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

export class TurnController extends Store<TurnState> {
  private readonly now: () => number;
  // Held outside the rendered state: none of these redraw the page.
  private lastSnapshot: ProjectSnapshot | null = null;
  private running: RunningTurn | null = null;
  // The attachments, with their contents, of turns that did not finish: Retry sends them again.
  private readonly unfinishedAudio = new Map<string, AudioAttachment[]>();

  constructor(
    private readonly transport: TurnTransport,
    private readonly context: TurnContext,
    now: () => number = Date.now,
  ) {
    super({
      sessionId: makeId("session"),
      manual: null,
      turns: [],
      composerText: "",
      busy: false,
      revertingId: null,
      revertPrompt: null,
      composerError: null,
    });
    this.now = now;
  }

  /** The baseline the next turn's producer-edit diff starts from (for inspection). */
  get baseline(): ProjectSnapshot | null {
    return this.lastSnapshot;
  }

  private updateTurn(id: string, change: (turn: TurnRecord) => Partial<TurnRecord>): void {
    this.set((s) => ({ turns: s.turns.map((t) => (t.id === id ? { ...t, ...change(t) } : t)) }));
  }

  private findTurn(id: string): TurnRecord | undefined {
    return this.state.turns.find((t) => t.id === id);
  }

  forgetBaseline(): void {
    this.lastSnapshot = null;
  }

  private cancelStudioRun(): void {
    // The run's own result reports how it ended; a failed cancel leaves nothing to show.
    void this.transport.studio.mcpCancelRun().catch(() => undefined);
  }

  /** Shown under the composer; null clears it. */
  showError(composerError: string | null): void {
    this.set({ composerError });
  }

  /**
   * Everything of the account that is leaving goes: the running turn stops without another
   * word to the gateway, and the conversation, baseline and chat session are cleared, so the
   * next account starts empty.
   */
  endConversation(): void {
    const run = this.running;
    if (run) {
      run.revoked = true;
      run.abort.abort();
      this.running = null;
      this.cancelStudioRun();
    }
    this.forgetBaseline();
    this.unfinishedAudio.clear();
    this.set({
      turns: [],
      composerText: "",
      composerError: null,
      busy: false,
      revertingId: null,
      revertPrompt: null,
      sessionId: makeId("session"),
    });
  }

  async takeProjectSnapshot(): Promise<ProjectSnapshot | null> {
    const { studio, snapshot } = this.transport;
    if (!studio.isDesktopShell() && !this.context.studioConnected()) return null;
    try {
      const result = await studio.mcpExecuteRun(snapshot.script);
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
      const manual = await this.transport.studio.mcpGetManual();
      if (typeof manual !== "string" || manual === "") return "";
      this.set({ manual });
      return manual;
    } catch {
      return "";
    }
  }

  private diffAgainstBaseline(current: ProjectSnapshot | null): HumanEditsSummary | null {
    try {
      return this.transport.snapshot.diff(this.lastSnapshot, current) ?? null;
    } catch {
      return null;
    }
  }

  // ---- turns --------------------------------------------------------------------------

  /** Sends the composer's prompt, or `promptText` with `audio` (else the pending attachments). */
  async send(promptText?: string, audio?: readonly AudioAttachment[]): Promise<void> {
    const s = this.state;
    // A revert reopens the project; a turn must not start under it.
    const accessToken = this.context.accessToken();
    if (accessToken === null || s.busy || s.revertingId !== null || s.revertPrompt !== null) return;
    const fromComposer = promptText === undefined;
    const text = (fromComposer ? s.composerText : promptText).trim();
    const audioCount = audio ? audio.length : this.context.attachments.getState().pending.length;
    if (text === "" && audioCount === 0) return;

    const prompt = text || DEFAULT_AUDIO_PROMPT;
    const userAudio = audio ? [...audio] : this.context.attachments.take();
    // The controller exists from the start so that Stop works while the manual and the
    // snapshot are still being fetched: the turn is then recorded as stopped, never sent.
    const run: RunningTurn = { abort: new AbortController(), revoked: false, toolRuns: 0 };
    const { abort } = run;
    this.running = run;
    this.set({ ...(fromComposer ? { composerText: "" } : {}), composerError: null, busy: true });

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
        parts: [],
        status: "streaming",
        mutated_fl: false,
        created_at: this.now(),
      };
      this.set((st) => ({ turns: [...st.turns, record] }));
      if (abort.signal.aborted) throw abortError();

      const request: TurnInput = {
        session_id: s.sessionId,
        prompt,
        fl_manual: manual,
        history,
        audio: userAudio,
        human_edits: humanEdits,
      };

      await this.transport.runTurn({
        accessToken,
        // Read per request: the auth layer renews the token while a long turn runs.
        getAccessToken: () => this.context.accessToken() ?? accessToken,
        refreshSession: this.context.refreshSession,
        request,
        bridge: this.turnBridge(run),
        transport: this.turnTransport(run),
        signal: abort.signal,
        callbacks: {
          onTurnStart: ({ turn_id, model }) => update(() => ({ turn_id, model })),
          onTextDelta: (delta) =>
            update((t) => ({ assistant_text: t.assistant_text + delta, parts: withTextPart(t.parts ?? [], delta) })),
          onCheckpointCreated: (checkpoint) => update(() => ({ checkpoint })),
          onToolStepStart: (step) => {
            const started = { ...step, started_at: this.now() };
            update((t) => ({ mutated_fl: true, steps: [...t.steps, started], parts: withStepPart(t.parts ?? [], started) }));
          },
          onToolStepComplete: (step) =>
            update((t) => ({ mutated_fl: true, steps: withCompletedStep(t.steps, withPreviewUrl(step)) })),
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
          ...(t.assistant_text === "" ? { assistant_text: STOPPED_TEXT, parts: withTextPart(t.parts ?? [], STOPPED_TEXT) } : {}),
          stopped: true,
        }));
      } else {
        this.updateTurn(id, () => ({ status: "error", error_message: errorMessage(err) }));
      }
    } finally {
      // The request has gone: the card shows only names, so the file contents can go too.
      if (userAudio.length > 0) this.updateTurn(id, (t) => ({ user_audio: t.user_audio.map(sentAttachment) }));
      const ended = this.findTurn(id);
      if (userAudio.length > 0 && ended && (ended.status === "error" || ended.stopped)) {
        this.unfinishedAudio.set(id, userAudio);
      }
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
    const bridge = this.transport.studio;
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
          if (isConnectionFailure({ result })) this.context.connectionDoubted?.();
          return result;
        } catch (error) {
          if (!run.abort.signal.aborted && isConnectionFailure({ error })) this.context.connectionDoubted?.();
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
    const { http } = this.transport;
    return (input, init) => (run.revoked ? Promise.reject(abortError()) : http(input, init));
  }

  stop(): void {
    const run = this.running;
    if (!run) return;
    run.abort.abort();
    if (run.toolRuns > 0) this.cancelStudioRun();
  }

  /** `send` is how Enter sends: the sidebar may ask first. */
  composerKeyDown(event: KeyLike, send: () => Promise<void> = () => this.send()): void {
    if (event.key === "ArrowUp" && !event.shiftKey && !event.isComposing && this.state.composerText === "") {
      const last = this.state.turns[this.state.turns.length - 1];
      if (!last) return;
      event.preventDefault();
      this.set({ composerText: last.user_prompt });
      return;
    }
    if (event.key !== "Enter" || event.shiftKey || event.isComposing) return;
    event.preventDefault();
    void send();
  }

  /** Sends a failed or stopped turn's prompt again, with the same attachments. */
  retry(id: string): void {
    const turn = this.findTurn(id);
    if (!turn || this.state.busy) return;
    const audio = this.unfinishedAudio.get(id) ?? [];
    // The new turn holds them from here, should it end unfinished too.
    this.unfinishedAudio.delete(id);
    void this.send(turn.user_prompt, audio);
  }

  /** Puts a turn's prompt back in the composer; returns the attachments still held for it. */
  editTurn(id: string): AudioAttachment[] {
    const turn = this.findTurn(id);
    if (!turn) return [];
    this.set({ composerText: turn.user_prompt });
    return [...(this.unfinishedAudio.get(id) ?? [])];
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
    this.unfinishedAudio.clear();
    this.set({ turns: [], sessionId: makeId("session"), composerError: null, revertPrompt: null });
  }

  /** Puts a saved chat in place of the current one; its turns become the history sent on. */
  replaceConversation(sessionId: string, turns: TurnRecord[]): boolean {
    if (this.state.busy) return false;
    this.forgetBaseline();
    this.set({ turns, sessionId, composerError: null, revertPrompt: null });
    return true;
  }

  /** What the producer changed by hand since the last turn, for a confirmation to warn of. */
  async handEditsSinceLastTurn(): Promise<HumanEditsSummary | null> {
    return this.diffAgainstBaseline(await this.takeProjectSnapshot());
  }

  private canRevert(id: string): boolean {
    const turn = this.findTurn(id);
    const s = this.state;
    // While a turn runs its tool calls work on the open project, which a revert reopens.
    return (
      Boolean(turn?.checkpoint?.path) && !turn?.reverted && !turn?.checkpoint_missing && !s.busy && s.revertingId === null
    );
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
      await this.transport.studio.mcpRevertCheckpoint(path);
      this.set((s) => ({ turns: markReverted(s.turns, id) }));
      this.context.reverted();
    } catch (err) {
      this.set({ composerError: errorMessage(err) });
    } finally {
      this.set((s) => (s.revertingId === id ? { revertingId: null } : {}));
    }
  }

}
