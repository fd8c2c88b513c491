// Directory names never leave the machine: paths shrink to their last component.

const BASE_NAME_MAX_CHARS = 160;
const TEXT_MAX_CHARS = 240;

// Cut by code points, so that a cut never leaves half a surrogate pair.
export function cutChars(text: string, max: number): string {
  if (text.length <= max) return text;
  return Array.from(text).slice(0, max).join("");
}

function looksLikePath(text: string): boolean {
  return (
    /^[A-Za-z]:[\\/]/.test(text) ||
    text.startsWith("/") ||
    /^~[\\/]/.test(text) ||
    text.includes("\\") ||
    // "Kick / Snare" is a name; "Kick/Snare" is a path.
    /\S\/\S/.test(text)
  );
}

export function scrubPathToBaseName(value: string): string {
  const trimmed = value.trim();
  if (trimmed === "") return "";
  const rest = trimmed.replace(/^file:\/\/\/?/i, "");
  if (!looksLikePath(rest)) return cutChars(rest, BASE_NAME_MAX_CHARS);
  const path = rest
    .replace(/\\/g, "/")
    .replace(/^[A-Za-z]:\/*/, "")
    .replace(/\/+$/, "");
  const parts = path.split("/").filter((part) => part !== "");
  if (parts.length === 0) return "";
  return cutChars(parts[parts.length - 1].trim(), BASE_NAME_MAX_CHARS);
}

const PATH_IN_TEXT =
  /(?:file:\/\/\/?|[a-z]:[\\/]|\\\\[^\s\\/]+[\\/]|~[\\/]|\/(?:users|home|volumes|private|var|tmp|opt|mnt|media|etc)[\\/])[^\s"'`<>|]+/gi;

export function scrubPathsInText(value: string): string {
  const trimmed = value.trim();
  if (trimmed === "") return "";
  return cutChars(
    trimmed.replace(PATH_IN_TEXT, (path) => scrubPathToBaseName(path)),
    TEXT_MAX_CHARS,
  );
}
