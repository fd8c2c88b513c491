import { useEffect, useRef, useState } from "preact/hooks";
import { X } from "lucide-preact";
import type { SidebarController } from "../controller/sidebarController";
import type { SidebarState } from "../controller/state";
import { storageNotice, type StorageNotice } from "../auth/keyringStorage";
import { useModalFocus } from "./modalFocus";

function useStorageNotice(notice: StorageNotice): string | null {
  const [text, setText] = useState(notice.text);
  useEffect(() => {
    setText(notice.text);
    return notice.subscribe(() => setText(notice.text));
  }, [notice]);
  return text;
}

// Escape is handled by the sidebar, which closes the topmost layer only.
export function AccountDialog({
  state,
  controller,
  notice = storageNotice,
}: {
  state: SidebarState;
  controller: SidebarController;
  notice?: StorageNotice;
}) {
  const storageText = useStorageNotice(notice);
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
        {state.session && storageText && <p class="account-note">{storageText}</p>}
      </div>
    </div>
  );
}
