import { useEffect, useRef, useState } from "preact/hooks";
import { X } from "lucide-preact";
import type { SidebarController } from "../controller/sidebarController";
import type { SidebarState } from "../controller/state";
import { storageNotice, type StorageNotice } from "../auth/keyringStorage";

function useStorageNotice(notice: StorageNotice): string | null {
  const [text, setText] = useState(notice.text);
  useEffect(() => {
    setText(notice.text);
    return notice.subscribe(() => setText(notice.text));
  }, [notice]);
  return text;
}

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
  const closeButton = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    closeButton.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") controller.closeAccount();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [controller]);

  return (
    <div
      class="dialog-scrim"
      onClick={(e) => {
        if (e.target === e.currentTarget) controller.closeAccount();
      }}
    >
      <div class="account-card" role="dialog" aria-modal="true" aria-labelledby="account-title">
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
