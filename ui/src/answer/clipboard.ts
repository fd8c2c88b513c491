// Copying text from the sidebar. The asynchronous clipboard needs a secure context and a
// user gesture; where the web view refuses it (or lacks it) the older selection copy works.

export type CopyText = (text: string) => Promise<boolean>;

function copyBySelection(text: string): boolean {
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  const focused = document.activeElement as HTMLElement | null;
  document.body.appendChild(area);
  area.select();
  let done = false;
  try {
    done = document.execCommand("copy");
  } catch {
    done = false;
  }
  area.remove();
  focused?.focus?.();
  return done;
}

/** True when the text reached the clipboard. */
export const copyText: CopyText = async (text) => {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // Refused (no permission or no gesture seen): try the selection route.
  }
  return copyBySelection(text);
};
