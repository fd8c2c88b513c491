import type { RefObject } from "preact";
import { useEffect } from "preact/hooks";

const FOCUSABLE = [
  "button:not([disabled])",
  "a[href]",
  "input:not([disabled]):not([type=hidden])",
  "textarea:not([disabled])",
  "select:not([disabled])",
  "[tabindex]:not([tabindex='-1'])",
].join(",");

export function focusableIn(box: HTMLElement): HTMLElement[] {
  return Array.from(box.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => !el.hidden);
}

/**
 * Keeps the keyboard inside an open modal: focus starts on `initial` (or the first control),
 * Tab and Shift+Tab wrap around its controls, and focus that lands outside is brought back.
 */
export function useModalFocus(box: RefObject<HTMLElement>, initial?: RefObject<HTMLElement>): void {
  useEffect(() => {
    const root = box.current;
    if (!root) return;
    const first = () => focusableIn(root)[0] ?? root;
    (initial?.current ?? first()).focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Tab") return;
      // The controls are looked up on every key: some enable or disable while the modal is open.
      const items = focusableIn(root);
      const active = document.activeElement;
      const inside = active instanceof Node && root.contains(active);
      if (items.length === 0) {
        e.preventDefault();
        root.focus();
      } else if (e.shiftKey && (!inside || active === items[0])) {
        e.preventDefault();
        items[items.length - 1].focus();
      } else if (!e.shiftKey && (!inside || active === items[items.length - 1])) {
        e.preventDefault();
        items[0].focus();
      }
    };
    const onFocusIn = (e: FocusEvent) => {
      if (e.target instanceof Node && !root.contains(e.target)) first().focus();
    };
    document.addEventListener("keydown", onKey);
    document.addEventListener("focusin", onFocusIn);
    return () => {
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("focusin", onFocusIn);
    };
  }, [box, initial]);
}
