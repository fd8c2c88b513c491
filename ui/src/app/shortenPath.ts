// A sample folder is known by its last name (the pack), so a path too long for its row loses
// its middle rather than its end.
export const FOLDER_PATH_CHARS = 44;
const ELLIPSIS = "…";

export function shortenPathMiddle(path: string, maxChars = FOLDER_PATH_CHARS): string {
  const chars = Array.from(path);
  if (chars.length <= maxChars) return path;
  let end = chars.length;
  while (end > 1 && (chars[end - 1] === "/" || chars[end - 1] === "\\")) end -= 1;
  let cut = end - 1;
  while (cut > 0 && chars[cut - 1] !== "/" && chars[cut - 1] !== "\\") cut -= 1;
  // The last name with the separator before it, and whatever trailing separator there was.
  const tail = chars.slice(Math.max(cut - 1, 0));
  const headRoom = maxChars - tail.length - 1;
  // The pack's name is kept whole even when it alone is too long.
  if (headRoom <= 0) return ELLIPSIS + tail.join("");
  return chars.slice(0, headRoom).join("") + ELLIPSIS + tail.join("");
}
