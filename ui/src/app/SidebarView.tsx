import type { JSX } from "preact";
import { useEffect, useRef } from "preact/hooks";
import { DropOverlay } from "../attachments";
import { AuthPane } from "../auth";
import type { SidebarController } from "../controller/sidebarController";
import { useSidebarState } from "../controller/useSidebarState";
import {
  ChatNotice,
  ChatsButtons,
  CheckpointsDrawer,
  PastChatsDrawer,
  RestoreConfirm,
  UndoToast,
  useKeeperState,
  type ConversationKeeper,
} from "../conversations";
import { AccountDialog } from "./AccountDialog";
import { Composer } from "./Composer";
import { Conversation } from "./Conversation";
import { FoldersDrawer } from "./FoldersDrawer";
import { focusableIn } from "./modalFocus";
import { RevertConfirm } from "./RevertConfirm";
import { SetupDrawer } from "./SetupDrawer";
import { TopBar } from "./TopBar";

export function SidebarView({ controller, keeper }: { controller: SidebarController; keeper?: ConversationKeeper }) {
  const state = useSidebarState(controller);
  const chats = useKeeperState(keeper);
  const prompt = useRef<HTMLTextAreaElement>(null);
  const mainArea = useRef<HTMLElement>(null);

  // Escape closes the topmost layer: the revert confirmation, the account dialog, a drawer.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      const s = controller.getState();
      const k = keeper?.getState();
      if (k?.restorePrompt) keeper!.cancelRestore();
      else if (s.revertPrompt) controller.cancelRevert();
      else if (s.accountOpen) controller.closeAccount();
      else if (s.drawer !== "none") controller.closeDrawer();
      else if (k?.pastOpen || k?.checkpointsOpen) keeper!.closeDrawers();
      else return;
      e.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [controller, keeper]);

  // When a drawer or dialog closes, its control that had focus is gone: the keyboard goes back
  // to the prompt box (or, signed out, to the first control of the sign-in pane).
  const layers = [
    state.drawer,
    state.accountOpen,
    state.revertPrompt !== null,
    chats.pastOpen || chats.checkpointsOpen,
    chats.restorePrompt !== null,
  ] as const;
  const previousLayers = useRef(layers);
  useEffect(() => {
    const [drawer, account, revert, chatDrawer, restore] = previousLayers.current;
    previousLayers.current = layers;
    const closed =
      (drawer !== "none" && state.drawer === "none") ||
      (account && !state.accountOpen) ||
      (revert && !state.revertPrompt) ||
      (chatDrawer && !layers[3]) ||
      (restore && !layers[4]);
    if (!closed) return;
    const target = prompt.current ?? (mainArea.current ? focusableIn(mainArea.current)[0] : undefined);
    target?.focus();
  }, layers);

  const onDragOver = (e: JSX.TargetedDragEvent<HTMLDivElement>) => {
    e.preventDefault();
    controller.setDragActive(true);
  };
  const onDragLeave = (e: JSX.TargetedDragEvent<HTMLDivElement>) => {
    if (e.target === e.currentTarget) controller.setDragActive(false);
  };
  const onDrop = (e: JSX.TargetedDragEvent<HTMLDivElement>) => {
    e.preventDefault();
    controller.setDragActive(false);
    const files = e.dataTransfer?.files;
    if (files && files.length > 0) void controller.addFiles(Array.from(files));
  };

  let main: JSX.Element;
  if (!state.authReady) {
    main = (
      <div class="auth-pane">
        <p class="auth-loading">Loading studio session...</p>
      </div>
    );
  } else if (!state.session) {
    main = <AuthPane state={state} actions={controller} />;
  } else {
    main = (
      <>
        <Conversation state={state} controller={controller} />
        <Composer state={state} controller={controller} promptRef={prompt} />
      </>
    );
  }

  return (
    <div class="sidebar-shell" onDragOver={onDragOver} onDragLeave={onDragLeave} onDrop={onDrop}>
      <TopBar
        state={state}
        controller={controller}
        onNewChat={keeper && (() => keeper.newChat())}
        extra={keeper && <ChatsButtons keeper={keeper} state={chats} />}
      />
      {keeper && state.session && <ChatNotice keeper={keeper} state={chats} />}
      {keeper && state.session && (chats.pastOpen || chats.checkpointsOpen) && state.drawer === "none" && (
        <div class="drawer-layer">
          {chats.pastOpen ? (
            <PastChatsDrawer keeper={keeper} state={chats} currentId={state.sessionId} busy={state.busy} />
          ) : (
            <CheckpointsDrawer keeper={keeper} state={chats} busy={state.busy || state.revertingId !== null} />
          )}
        </div>
      )}
      {state.drawer !== "none" && (
        <div class="drawer-layer">
          {state.drawer === "setup" ? (
            <SetupDrawer state={state} controller={controller} />
          ) : (
            <FoldersDrawer state={state} controller={controller} />
          )}
        </div>
      )}
      <main class="studio-main" ref={mainArea}>
        {main}
      </main>
      {keeper && state.session && <UndoToast keeper={keeper} state={chats} />}
      <DropOverlay active={state.dragActive} />
      {state.accountOpen && <AccountDialog state={state} controller={controller} />}
      {state.revertPrompt && <RevertConfirm prompt={state.revertPrompt} controller={controller} />}
      {keeper && <RestoreConfirm keeper={keeper} state={chats} />}
    </div>
  );
}
