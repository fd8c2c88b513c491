import { useRef } from "preact/hooks";
import { X } from "lucide-preact";
import type { SidebarController } from "../controller/sidebarController";
import type { SidebarState } from "../controller/state";
import { useModalFocus } from "./modalFocus";

// Escape is handled by the sidebar, which closes the topmost layer only.
export function AccountDialog({ state, controller }: { state: SidebarState; controller: SidebarController }) {
  const card = useRef<HTMLDivElement>(null);
  const closeButton = useRef<HTMLButtonElement>(null);
  useModalFocus(card, closeButton);

  return (
    <div
      class="dialog-scrim"
      onClick={(e) => {
        if (e.target === e.currentTarget) controller.closeAccount();
      }}
    >
      <div ref={card} class="account-card" role="dialog" aria-modal="true" aria-labelledby="account-title" tabIndex={-1}>
        <div class="account-head">
          <h2 id="account-title" class="account-title">
            Account
          </h2>
          <button
            ref={closeButton}
            type="button"
            class="btn btn-icon btn-ghost"
            aria-label="Close account dialog"
            onClick={() => controller.closeAccount()}
          >
            <X size={15} aria-hidden="true" />
          </button>
        </div>
        {state.session && (
          <div class="account-row">
            <span class="account-email">{state.session.email || "Signed in"}</span>
            <button type="button" class="btn btn-xs btn-ghost" onClick={() => controller.signOut()}>
              Sign Out
            </button>
          </div>
        )}
      </div>
    </div>
  );
}
