// Which link targets in an answer may be followed. Everything else is shown as plain text:
// the answer comes from the gateway and, through step output, from code run in FL Studio.

const ALLOWED = /^(https?:\/\/|mailto:)/i;

/** The target, trimmed, when it is an http(s) or mailto address; otherwise null. */
export function safeLinkTarget(href: string | null | undefined): string | null {
  if (typeof href !== "string") return null;
  const target = href.trim();
  // Control characters and white space inside would let a target read differently to the opener.
  if (!ALLOWED.test(target) || /[\u0000-\u0020\u007f-\u009f]/.test(target)) return null;
  return target;
}
