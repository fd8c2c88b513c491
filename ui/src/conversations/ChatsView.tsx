import { History, RotateCcw, X } from "lucide-preact";
import { useEffect, useState } from "preact/hooks";
import { AlertBanner } from "../app/AlertBanner";
import { DrawerHead } from "../app/DrawerHead";
import { RevertConfirm } from "../app/RevertConfirm";
import { Spinner } from "../app/Spinner";
import type { CheckpointEntry, ConversationSummary } from "./client";
import { INITIAL_KEEPER_STATE, type ConversationKeeper, type KeeperState } from "./keeper";
import "./chats.css";

export const RESTORE_INTRO =
  "FL Studio reopens the project as it was at this checkpoint. The project as it is now is kept as a new checkpoint first, so the restore can be undone.";

/** The keeper's state; without a keeper (a view under test), a place never known. */
export function useKeeperState(keeper: ConversationKeeper | undefined): KeeperState {
  const [state, setState] = useState(() => keeper?.getState() ?? INITIAL_KEEPER_STATE);
  useEffect(() => {
    if (!keeper) return;
    const unsubscribe = keeper.subscribe(() => setState(keeper.getState()));
    setState(keeper.getState());
    return unsubscribe;
  }, [keeper]);
  return state;
}

export function formatWhen(ms: number): string {
  const d = new Date(ms);
  if (Number.isNaN(d.getTime())) return "";
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

const turnsText = (n: number) => `${n} turn${n === 1 ? "" : "s"}`;

/** The top-bar buttons: shown once the project and the account are known. */
export function ChatsButtons({ keeper, state }: { keeper: ConversationKeeper; state: KeeperState }) {
  if (!state.place) return null;
  return (
    <>
      <button
        type="button"
        class="btn btn-xs btn-ghost bar-button"
        aria-pressed={state.pastOpen}
        title="Past chats of this project"
        onClick={() => void keeper.togglePast()}
      >
        <History size={13} aria-hidden="true" class="bar-icon" />
        <span class="bar-label">Chats</span>
      </button>
      <button
        type="button"
        class="btn btn-xs btn-ghost bar-button"
        aria-pressed={state.checkpointsOpen}
        title="Browse and restore this project's checkpoints"
        onClick={() => void keeper.toggleCheckpoints()}
      >
        <RotateCcw size={13} aria-hidden="true" class="bar-icon" />
        <span class="bar-label">Checkpoints</span>
      </button>
    </>
  );
}

function PastChatRow({
  chat,
  current,
  disabled,
  onOpen,
}: {
  chat: ConversationSummary;
  current: boolean;
  disabled: boolean;
  onOpen: () => void;
}) {
  return (
    <li class={`chat-row${current ? " current" : ""}`}>
      <button type="button" class="chat-open" disabled={disabled || current} onClick={onOpen} aria-current={current}>
        <span class="chat-title">{chat.first_prompt || "(no prompt)"}</span>
        <span class="chat-meta">
          {formatWhen(chat.updated_at)} · {turnsText(chat.turn_count)}
        </span>
      </button>
    </li>
  );
}

export function PastChatsDrawer({
  keeper,
  state,
  currentId,
  busy,
}: {
  keeper: ConversationKeeper;
  state: KeeperState;
  currentId: string;
  busy: boolean;
}) {
  return (
    <section class="drawer" aria-label="Past Chats">
      <DrawerHead title="Past Chats" closeLabel="Close past chats" onClose={() => keeper.closeDrawers()} />
      {state.past.length === 0 ? (
        <p class="drawer-note">No saved chats for this project yet.</p>
      ) : (
        <ul class="chat-list">
          {state.past.map((chat) => (
            <PastChatRow
              key={chat.id}
              chat={chat}
              current={chat.id === currentId}
              disabled={busy}
              onOpen={() => void keeper.openPast(chat.id)}
            />
          ))}
        </ul>
      )}
    </section>
  );
}

function CheckpointRow({
  entry,
  restoring,
  disabled,
  onRestore,
}: {
  entry: CheckpointEntry;
  restoring: boolean;
  disabled: boolean;
  onRestore: () => void;
}) {
  return (
    <li class="chat-row">
      <div class="chat-open">
        <span class="chat-title">{entry.label}</span>
        <span class="chat-meta">
          {formatWhen(Number(entry.created_at))} · {formatSize(entry.size)}
        </span>
      </div>
      <button type="button" class="btn btn-xs" disabled={disabled} onClick={onRestore} aria-label={`Restore ${entry.label}`}>
        {restoring ? <Spinner size={11} /> : <RotateCcw size={11} aria-hidden="true" />}
        Restore
      </button>
    </li>
  );
}

export function CheckpointsDrawer({ keeper, state, busy }: { keeper: ConversationKeeper; state: KeeperState; busy: boolean }) {
  const locked = busy || state.restoring !== null || state.restorePrompt !== null;
  return (
    <section class="drawer" aria-label="Checkpoints">
      <DrawerHead title="Checkpoints" closeLabel="Close checkpoints" onClose={() => keeper.closeDrawers()} />
      {state.restoredNote && <p class="drawer-note">{state.restoredNote}</p>}
      {state.checkpointsError && <AlertBanner>{state.checkpointsError}</AlertBanner>}
      {state.checkpoints.length === 0 ? (
        <p class="drawer-note">{state.checkpointsBusy ? "Loading checkpoints..." : "No checkpoints for this project yet."}</p>
      ) : (
        <ul class="chat-list">
          {state.checkpoints.map((entry) => (
            <CheckpointRow
              key={entry.path}
              entry={entry}
              restoring={state.restoring === entry.path}
              disabled={locked}
              onRestore={() => void keeper.requestRestore(entry)}
            />
          ))}
        </ul>
      )}
    </section>
  );
}

export function ChatNotice({ keeper, state }: { keeper: ConversationKeeper; state: KeeperState }) {
  if (!state.notice) return null;
  return (
    <div class="chat-notice" role="status">
      <span title={state.notice}>{state.notice}</span>
      <button type="button" class="btn btn-icon btn-ghost" aria-label="Dismiss notice" onClick={() => keeper.dismissNotice()}>
        <X size={12} aria-hidden="true" />
      </button>
    </div>
  );
}

export function UndoToast({ keeper, state }: { keeper: ConversationKeeper; state: KeeperState }) {
  if (!state.undo) return null;
  return (
    <div class="undo-toast" role="status">
      <span>New chat started.</span>
      <button type="button" class="btn btn-xs" onClick={() => keeper.undoNewChat()}>
        Undo
      </button>
    </div>
  );
}

export function RestoreConfirm({ keeper, state }: { keeper: ConversationKeeper; state: KeeperState }) {
  const prompt = state.restorePrompt;
  if (!prompt) return null;
  return (
    <RevertConfirm
      prompt={{ turnId: prompt.entry.path, laterTurns: 0, handEdits: prompt.handEdits, checking: prompt.checking }}
      controller={{ cancelRevert: () => keeper.cancelRestore(), confirmRevert: () => keeper.confirmRestore() }}
      title="Restore this checkpoint?"
      intro={RESTORE_INTRO}
      confirmLabel="Restore"
    />
  );
}
