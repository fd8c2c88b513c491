import type { JSX } from "preact";
import { useEffect, useRef } from "preact/hooks";
import { DropOverlay } from "../attachments";
import { AuthPane } from "../auth";
import type { SidebarController } from "../controller/sidebarController";
import { useSidebarState } from "../controller/useSidebarState";
import { AccountDialog } from "./AccountDialog";
import { Composer } from "./Composer";
import { Conversation } from "./Conversation";
import { FoldersDrawer } from "./FoldersDrawer";
import { focusableIn } from "./modalFocus";
import { RevertConfirm } from "./RevertConfirm";
import { SetupDrawer } from "./SetupDrawer";
import { TopBar } from "./TopBar";

export function SidebarView({ controller }: { controller: SidebarController }) {
  const state = useSidebarState(controller);
  const prompt = useRef<HTMLTextAreaElement>(null);
  const mainArea = useRef<HTMLElement>(null);

  // Escape closes the topmost layer: the revert confirmation, the account dialog, a drawer.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      const s = controller.getState();
      if (s.revertPrompt) controller.cancelRevert();
      else if (s.accountOpen) controller.closeAccount();
      else if (s.drawer !== "none") controller.closeDrawer();
      else return;
      e.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [controller]);

  // When a drawer or dialog closes, its control that had focus is gone: the keyboard goes back
  // to the prompt box (or, signed out, to the first control of the sign-in pane).
  const layers = [state.drawer, state.accountOpen, state.revertPrompt !== null] as const;
  const previousLayers = useRef(layers);
  useEffect(() => {
    const [drawer, account, revert] = previousLayers.current;
    previousLayers.current = layers;
    const closed = (drawer !== "none" && state.drawer === "none") || (account && !state.accountOpen) || (revert && !state.revertPrompt);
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
      <TopBar state={state} controller={controller} />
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
      <DropOverlay active={state.dragActive} />
      {state.accountOpen && <AccountDialog state={state} controller={controller} />}
      {state.revertPrompt && <RevertConfirm prompt={state.revertPrompt} controller={controller} />}
    </div>
  );
}
