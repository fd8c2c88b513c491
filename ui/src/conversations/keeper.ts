// Saves the sidebar's conversation as it changes and brings it back: per signed-in account and
// per project, through the native conversation store. It also keeps the past-chats list, the
// "New" undo and the checkpoint browser. It reaches the page controller only through `ChatHost`.
import type { HumanEditsSummary } from "../snapshot/types";
import type { SidebarState, TurnRecord } from "../controller/state";
import type { ChatPlace, CheckpointEntry, ConversationClient, ConversationSummary } from "./client";
import { keepOnlyPreviews, previewBlobsOf, previewUrlsOf } from "../app/previewUrls";
import { fromSaved, toSavedWithPreviews, withPreviewUrls } from "./record";

export const SAVE_DEBOUNCE_MS = 600;
export const UNDO_NEW_MS = 6000;

/** What the keeper needs of the page controller. */
export interface ChatHost {
  getState(): SidebarState;
  subscribe(listener: () => void): () => void;
  /** Shows another chat in place of the current one; false while a turn runs. */
  replaceConversation(sessionId: string, turns: TurnRecord[]): boolean;
  newChat(): void;
  handEditsSinceLastTurn(): Promise<HumanEditsSummary | null>;
  refreshDoctor(): Promise<unknown>;
  closeDrawer(): void;
}

export interface RestorePrompt {
  entry: CheckpointEntry;
  handEdits: HumanEditsSummary | null;
  checking: boolean;
}

export interface KeeperState {
  place: ChatPlace | null;
  notice: string | null;
  pastOpen: boolean;
  past: ConversationSummary[];
  undo: { sessionId: string; turns: TurnRecord[] } | null;
  checkpointsOpen: boolean;
  checkpoints: CheckpointEntry[];
  checkpointsBusy: boolean;
  checkpointsError: string | null;
  restorePrompt: RestorePrompt | null;
  restoring: string | null;
  restoredNote: string | null;
}

export const INITIAL_KEEPER_STATE: KeeperState = {
  place: null,
  notice: null,
  pastOpen: false,
  past: [],
  undo: null,
  checkpointsOpen: false,
  checkpoints: [],
  checkpointsBusy: false,
  checkpointsError: null,
  restorePrompt: null,
  restoring: null,
  restoredNote: null,
};

type CancelTimer = () => void;

export interface KeeperDeps {
  host: ChatHost;
  client: ConversationClient;
  setTimer?: (fn: () => void, ms: number) => CancelTimer;
}

interface PendingSave {
  place: ChatPlace;
  sessionId: string;
  turns: TurnRecord[];
  // Taken with the turns: the chat may go, and its preview URLs with it, before the save runs.
  previews: Map<string, Blob>;
}

function placeOf(s: SidebarState): ChatPlace | null {
  const projectPath = s.doctor?.project_path;
  if (!s.session || !projectPath) return null;
  return { accountId: s.session.userId, projectPath };
}

function samePlace(a: ChatPlace | null, b: ChatPlace | null): boolean {
  return a?.accountId === b?.accountId && a?.projectPath === b?.projectPath;
}

function message(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

export function markMissingCheckpoints(turns: readonly TurnRecord[], present: ReadonlySet<string>): TurnRecord[] {
  return turns.map((t) => {
    const path = t.checkpoint?.path;
    const missing = Boolean(path) && !t.reverted && !present.has(path!);
    return missing === Boolean(t.checkpoint_missing) ? t : { ...t, checkpoint_missing: missing };
  });
}

export class ConversationKeeper {
  private state: KeeperState = INITIAL_KEEPER_STATE;
  private readonly listeners = new Set<() => void>();
  private readonly setTimer: (fn: () => void, ms: number) => CancelTimer;
  private seenTurns: readonly TurnRecord[] | null = null;
  private pending: PendingSave | null = null;
  private cancelSave: CancelTimer | null = null;
  private cancelUndo: CancelTimer | null = null;
  // Bumped whenever the place changes: answers for an earlier place are dropped.
  private generation = 0;
  private loading = false;
  private saving: Promise<void> = Promise.resolve();

  constructor(private readonly deps: KeeperDeps) {
    this.setTimer =
      deps.setTimer ??
      ((fn, ms) => {
        const handle = setTimeout(fn, ms);
        return () => clearTimeout(handle);
      });
  }

  getState(): KeeperState {
    return this.state;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private set(patch: Partial<KeeperState>): void {
    const undo = this.state.undo;
    this.state = { ...this.state, ...patch };
    if (this.state.undo !== undo) this.keepPreviews();
    for (const listener of [...this.listeners]) listener();
  }

  // A preview URL lives while the current chat or the one "New" can bring back shows it.
  private previewTurns: readonly TurnRecord[] | null = null;
  private keepPreviews(): void {
    const turns = this.deps.host.getState().turns;
    this.previewTurns = turns;
    const shown = previewUrlsOf(turns);
    for (const url of previewUrlsOf(this.state.undo?.turns ?? [])) shown.add(url);
    keepOnlyPreviews(shown);
  }

  private onTurnsChange(): void {
    if (this.deps.host.getState().turns !== this.previewTurns) this.keepPreviews();
  }

  start(): () => void {
    if (!this.deps.client.available()) {
      // Nothing is saved, but "New" can still be undone.
      const unsubscribe = this.deps.host.subscribe(() => this.onTurnsChange());
      return () => {
        unsubscribe();
        this.cancelUndo?.();
      };
    }
    const unsubscribe = this.deps.host.subscribe(() => {
      this.onHostChange();
      this.onTurnsChange();
    });
    this.onHostChange();
    return () => {
      unsubscribe();
      void this.flush();
      this.cancelUndo?.();
    };
  }

  /** Writes the pending save now; resolves once every save so far has finished. */
  flush(): Promise<void> {
    this.cancelSave?.();
    this.cancelSave = null;
    const pending = this.pending;
    this.pending = null;
    if (pending) {
      this.saving = this.saving.then(async () => {
        try {
          const conversation = JSON.stringify(await toSavedWithPreviews(pending.sessionId, pending.turns, pending.previews));
          const written = await this.deps.client.write(pending.place, conversation);
          if (written.notice && samePlace(this.state.place, pending.place)) this.set({ notice: written.notice });
        } catch (err) {
          if (samePlace(this.state.place, pending.place)) this.set({ notice: `Saving the chat failed: ${message(err)}` });
        }
      });
    }
    return this.saving;
  }

  private onHostChange(): void {
    const s = this.deps.host.getState();
    const place = placeOf(s);
    if (!samePlace(place, this.state.place)) {
      // What was typed under the old place is saved there before anything else happens.
      void this.flush();
      this.generation += 1;
      this.cancelUndo?.();
      this.seenTurns = s.turns;
      this.set({ ...INITIAL_KEEPER_STATE, place });
      if (place) void this.loadLatest(place, this.generation);
      return;
    }
    if (s.drawer !== "none" && (this.state.pastOpen || this.state.checkpointsOpen)) {
      this.set({ pastOpen: false, checkpointsOpen: false });
    }
    if (s.turns === this.seenTurns) return;
    this.seenTurns = s.turns;
    if (!place || this.loading || s.turns.length === 0) return;
    this.pending = { place, sessionId: s.sessionId, turns: s.turns, previews: previewBlobsOf(s.turns) };
    if (!this.cancelSave) {
      this.cancelSave = this.setTimer(() => {
        this.cancelSave = null;
        void this.flush();
      }, SAVE_DEBOUNCE_MS);
    }
  }

  private async loadLatest(place: ChatPlace, generation: number): Promise<void> {
    this.loading = true;
    try {
      const listing = await this.deps.client.list(place);
      if (generation !== this.generation) return;
      this.set({ past: listing.conversations, ...(listing.notice ? { notice: listing.notice } : {}) });
      const latest = listing.conversations[0];
      // A chat begun before the project was known is the producer's current one.
      if (!latest || this.deps.host.getState().turns.length > 0) return;
      await this.show(place, latest.id, generation);
    } catch (err) {
      if (generation === this.generation) this.set({ notice: `Loading saved chats failed: ${message(err)}` });
    } finally {
      if (generation === this.generation) this.loading = false;
    }
  }

  // Reads a saved chat and puts it in place, with its lost checkpoints marked.
  private async show(place: ChatPlace, id: string, generation: number): Promise<boolean> {
    const read = await this.deps.client.read(place, id);
    if (generation !== this.generation) return false;
    if (read.notice) this.set({ notice: read.notice });
    const chat = fromSaved(read.conversation);
    if (!chat) return false;
    const checked = await this.checkCheckpoints(place, chat.turns);
    if (generation !== this.generation) return false;
    const turns = withPreviewUrls(checked);
    this.seenTurns = turns;
    const shown = this.deps.host.replaceConversation(chat.id, turns);
    if (!shown) this.keepPreviews();
    return shown;
  }

  private async checkCheckpoints(place: ChatPlace, turns: TurnRecord[]): Promise<TurnRecord[]> {
    if (!turns.some((t) => t.checkpoint?.path)) return turns;
    try {
      const present = await this.deps.client.listCheckpoints(place.projectPath);
      return markMissingCheckpoints(turns, new Set(present.map((c) => c.path)));
    } catch {
      // Unknown is not gone: the revert itself reports a missing file.
      return turns;
    }
  }

  // ---- past chats -------------------------------------------------------------------

  async togglePast(): Promise<void> {
    if (this.state.pastOpen) {
      this.set({ pastOpen: false });
      return;
    }
    this.deps.host.closeDrawer();
    this.set({ pastOpen: true, checkpointsOpen: false });
    await this.refreshPast();
  }

  private async refreshPast(): Promise<void> {
    const place = this.state.place;
    if (!place) return;
    const generation = this.generation;
    await this.flush();
    try {
      const listing = await this.deps.client.list(place);
      if (generation !== this.generation) return;
      this.set({ past: listing.conversations, ...(listing.notice ? { notice: listing.notice } : {}) });
    } catch (err) {
      if (generation === this.generation) this.set({ notice: `Loading saved chats failed: ${message(err)}` });
    }
  }

  async openPast(id: string): Promise<void> {
    const place = this.state.place;
    const s = this.deps.host.getState();
    if (!place || s.busy) return;
    await this.flush();
    const generation = this.generation;
    try {
      if (await this.show(place, id, generation)) this.set({ pastOpen: false, undo: null });
    } catch (err) {
      if (generation === this.generation) this.set({ notice: `Opening the chat failed: ${message(err)}` });
    }
  }

  // ---- new chat and its undo --------------------------------------------------------

  newChat(): void {
    const s = this.deps.host.getState();
    if (s.busy) return;
    const previous = s.turns.length > 0 ? { sessionId: s.sessionId, turns: s.turns } : null;
    void this.flush();
    if (!previous) {
      this.deps.host.newChat();
      return;
    }
    // The undo holds the chat before it goes, so that its previews stay.
    this.cancelUndo?.();
    this.set({ undo: previous });
    this.cancelUndo = this.setTimer(() => {
      this.cancelUndo = null;
      this.set({ undo: null });
    }, UNDO_NEW_MS);
    this.deps.host.newChat();
    if (this.state.pastOpen) void this.refreshPast();
  }

  undoNewChat(): void {
    const undo = this.state.undo;
    if (!undo) return;
    void this.flush();
    if (!this.deps.host.replaceConversation(undo.sessionId, undo.turns)) return;
    this.cancelUndo?.();
    this.cancelUndo = null;
    this.set({ undo: null });
  }

  dismissNotice(): void {
    this.set({ notice: null });
  }

  // ---- checkpoint browser -------------------------------------------------------------

  async toggleCheckpoints(): Promise<void> {
    if (this.state.checkpointsOpen) {
      this.set({ checkpointsOpen: false });
      return;
    }
    this.deps.host.closeDrawer();
    this.set({ checkpointsOpen: true, pastOpen: false, restoredNote: null });
    await this.loadCheckpoints();
  }

  closeDrawers(): void {
    if (this.state.pastOpen || this.state.checkpointsOpen) this.set({ pastOpen: false, checkpointsOpen: false });
  }

  private async loadCheckpoints(): Promise<void> {
    const place = this.state.place;
    if (!place) return;
    const generation = this.generation;
    this.set({ checkpointsBusy: true, checkpointsError: null });
    try {
      const checkpoints = await this.deps.client.listCheckpoints(place.projectPath);
      if (generation === this.generation) this.set({ checkpoints });
    } catch (err) {
      if (generation === this.generation) this.set({ checkpointsError: message(err) });
    } finally {
      if (generation === this.generation) this.set({ checkpointsBusy: false });
    }
  }

  /** Asks first, with the same warning as a revert about hand edits since the last turn. */
  async requestRestore(entry: CheckpointEntry): Promise<void> {
    const s = this.deps.host.getState();
    if (s.busy || s.revertingId !== null || this.state.restoring !== null || this.state.restorePrompt) return;
    const prompt: RestorePrompt = { entry, handEdits: null, checking: true };
    this.set({ restorePrompt: prompt, restoredNote: null, checkpointsError: null });
    let handEdits: HumanEditsSummary | null = null;
    try {
      handEdits = await this.deps.host.handEditsSinceLastTurn();
    } catch {
      handEdits = null;
    }
    // Cancelled meanwhile, or the account left.
    if (this.getState().restorePrompt === prompt) this.set({ restorePrompt: { ...prompt, handEdits, checking: false } });
  }

  cancelRestore(): void {
    if (this.state.restorePrompt) this.set({ restorePrompt: null });
  }

  async confirmRestore(): Promise<void> {
    const prompt = this.state.restorePrompt;
    if (!prompt || prompt.checking || this.deps.host.getState().busy) return;
    this.set({ restorePrompt: null, restoring: prompt.entry.path, checkpointsError: null });
    try {
      const result = await this.deps.client.restoreCheckpoint(prompt.entry.path);
      this.set({ restoredNote: `Restored. The project as it was is kept as checkpoint ${result.undo.checkpoint_id}.` });
      void this.deps.host.refreshDoctor();
      await this.loadCheckpoints();
    } catch (err) {
      this.set({ checkpointsError: message(err) });
    } finally {
      this.set({ restoring: null });
    }
  }
}
