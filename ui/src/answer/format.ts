// Texts of the answer's renders and running steps.

/** Seconds as m:ss (43 s reads 0:43, 75 s reads 1:15), rounded to the nearest second. */
export function formatClock(seconds: number): string {
  const whole = Math.max(0, Math.round(seconds));
  const m = Math.floor(whole / 60);
  const s = whole % 60;
  return `${m}:${String(s).padStart(2, "0")}`;
}

/** How long a step has been running: "0:07", "1:15". */
export function formatElapsed(ms: number): string {
  return formatClock(Math.floor(Math.max(0, ms) / 1000));
}

/**
 * Seconds of audio in a preview WAV (our own 44-byte-header PCM, from its Base64 start), or
 * null when the header is not that.
 */
export function previewSeconds(base64: string | null | undefined): number | null {
  if (!base64 || base64.length < 60) return null;
  let head: string;
  try {
    head = atob(base64.slice(0, 60));
  } catch {
    return null;
  }
  const u32 = (at: number) =>
    (head.charCodeAt(at) | (head.charCodeAt(at + 1) << 8) | (head.charCodeAt(at + 2) << 16) | (head.charCodeAt(at + 3) << 24)) >>> 0;
  const u16 = (at: number) => head.charCodeAt(at) | (head.charCodeAt(at + 1) << 8);
  if (head.slice(0, 4) !== "RIFF" || head.slice(8, 12) !== "WAVE" || head.slice(36, 40) !== "data") return null;
  const bytesPerSecond = u32(28);
  const blockAlign = u16(32);
  if (bytesPerSecond === 0 || blockAlign === 0) return null;
  return u32(40) / bytesPerSecond;
}

/**
 * What the player says it plays: "12 s preview of 0:43". The preview's length rounds down, so
 * it never claims more than it holds; without the whole render's length it says only that.
 */
export function previewLabel(preview: number | null, whole: number | null | undefined): string {
  const head = preview === null ? "Preview" : `${Math.floor(preview + 1e-6)} s preview`;
  return typeof whole === "number" && Number.isFinite(whole) ? `${head} of ${formatClock(whole)}` : head;
}
