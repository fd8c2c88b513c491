import type { JSX } from "preact";
import { DropOverlay } from "../attachments";
import { AuthPane } from "../auth";
import type { SidebarController } from "../controller/sidebarController";
import { useSidebarState } from "../controller/useSidebarState";
import { AccountDialog } from "./AccountDialog";
import { Composer } from "./Composer";
import { Conversation } from "./Conversation";
import { FoldersDrawer } from "./FoldersDrawer";
import { SetupDrawer } from "./SetupDrawer";
import { TopBar } from "./TopBar";

export function SidebarView({ controller }: { controller: SidebarController }) {
  const state = useSidebarState(controller);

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
        <Composer state={state} controller={controller} />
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
      <main class="studio-main">{main}</main>
      <DropOverlay active={state.dragActive} />
      {state.accountOpen && <AccountDialog state={state} controller={controller} />}
    </div>
  );
}
