import type { ComponentChildren } from "preact";
import { FolderOpen, Music2, Pin, Plus } from "lucide-preact";
import type { SidebarController } from "../controller/sidebarController";
import type { SidebarState } from "../controller/state";
import { statusPill } from "./status";

export function TopBar({
  state,
  controller,
  onNewChat,
  extra,
}: {
  state: SidebarState;
  controller: SidebarController;
  /** Replaces the plain new chat (saved chats keep the old one for an undo). */
  onNewChat?: () => void;
  /** More bar buttons, before "My Kits". */
  extra?: ComponentChildren;
}) {
  const pill = statusPill(state.doctor);
  const signedIn = state.session !== null;
  return (
    <header class="studio-bar">
      <div class="wordmark">
        <span class="wordmark-badge">
          <Music2 size={13} aria-hidden="true" />
        </span>
        <span class="wordmark-text">Tavlo</span>
      </div>
      <button
        type="button"
        class={`status-pill ${pill.className}`}
        aria-expanded={state.drawer === "setup"}
        title="FL Studio connection & 1-click setup"
        onClick={() => controller.toggleDrawer("setup")}
      >
        <span class="status-dot" aria-hidden="true" />
        <span class="status-label">{pill.label}</span>
      </button>
      <div class="spacer" />
      {signedIn && state.turns.length > 0 && (
        <button
          type="button"
          class="btn btn-xs btn-ghost bar-button"
          disabled={state.busy}
          title="Start a fresh chat session"
          onClick={() => (onNewChat ? onNewChat() : controller.newChat())}
        >
          <Plus size={13} aria-hidden="true" class="bar-icon" />
          <span class="bar-label">New</span>
        </button>
      )}
      {signedIn && extra}
      <button
        type="button"
        class="btn btn-xs btn-ghost bar-button"
        aria-pressed={state.drawer === "kits"}
        title="Manage indexed Splice & Drum Kit sample folders"
        onClick={() => controller.toggleDrawer("kits")}
      >
        <FolderOpen size={13} aria-hidden="true" />
        <span class="bar-label">My Kits</span>
      </button>
      <button
        type="button"
        class="btn btn-icon btn-ghost"
        aria-label="Pin on Top"
        aria-pressed={state.pinned}
        title={state.pinned ? "Unpin sidebar" : "Pin sidebar above FL Studio"}
        onClick={() => void controller.togglePin()}
      >
        <Pin size={13} aria-hidden="true" />
      </button>
      {signedIn && (
        <button type="button" class="account-pill" aria-haspopup="dialog" onClick={() => controller.openAccount()}>
          Account
        </button>
      )}
    </header>
  );
}
