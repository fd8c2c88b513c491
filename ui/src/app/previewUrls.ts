// Render previews arrive as Base64 text, about half a megabyte each. The text is decoded into a
// Blob once, when its step completes, and then dropped: the step keeps only the Blob's URL, so
// a long conversation holds each preview once, as bytes outside the script heap. A URL is let go
// once no conversation the producer can get back to (the current one, the one "New" can undo)
// shows it; a saved chat carries the bytes and makes fresh URLs when it is read.
import { previewSeconds } from "../answer/format";
import type { ToolStep } from "../controller/contracts";

// Each preview's Blob by its URL: saving a chat reads the bytes back from here.
const live = new Map<string, Blob>();

function decodeBase64(text: string): Uint8Array<ArrayBuffer> {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/** The preview as an object URL; "" when there is none or it is not Base64. */
export function previewUrl(base64: string | undefined, mimeType?: string): string {
  if (!base64) return "";
  try {
    const blob = new Blob([decodeBase64(base64)], { type: mimeType || "audio/wav" });
    const url = URL.createObjectURL(blob);
    live.set(url, blob);
    return url;
  } catch {
    // A preview that cannot be decoded is an optional extra: the step shows no player.
    return "";
  }
}

/** The step as the conversation keeps it: its preview's Base64 replaced by an object URL. */
export function withPreviewUrl(step: ToolStep): ToolStep {
  if (step.render_preview_base64 === undefined) return step;
  const { render_preview_base64, ...kept } = step;
  const url = previewUrl(render_preview_base64, step.render_mime_type);
  if (!url) return kept;
  const seconds = previewSeconds(render_preview_base64);
  return seconds === null ? { ...kept, render_preview_url: url } : { ...kept, render_preview_url: url, render_preview_seconds: seconds };
}

interface WithSteps {
  readonly steps: readonly ToolStep[];
}

/** The preview URLs the turns show. */
export function previewUrlsOf(turns: readonly WithSteps[]): Set<string> {
  const urls = new Set<string>();
  for (const turn of turns) for (const step of turn.steps) if (step.render_preview_url) urls.add(step.render_preview_url);
  return urls;
}

/**
 * Frees every preview that none of `shown` holds: called with every conversation the producer
 * can still see or bring back, synchronously after it changed, so that a URL made for a step is
 * already in it.
 */
export function keepOnlyPreviews(shown: ReadonlySet<string>): void {
  for (const url of [...live.keys()]) {
    if (shown.has(url)) continue;
    URL.revokeObjectURL(url);
    live.delete(url);
  }
}

/** Frees every preview made so far. */
export function releasePreviewUrls(): void {
  keepOnlyPreviews(new Set());
}

/** The Blob behind each of the turns' preview URLs, taken now: a URL freed later keeps its Blob. */
export function previewBlobsOf(turns: readonly WithSteps[]): Map<string, Blob> {
  const blobs = new Map<string, Blob>();
  for (const url of previewUrlsOf(turns)) {
    const blob = live.get(url);
    if (blob) blobs.set(url, blob);
  }
  return blobs;
}

/** A Blob's bytes as Base64, for saving. */
export async function blobBase64(blob: Blob): Promise<string> {
  const bytes = new Uint8Array(await blob.arrayBuffer());
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x2000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x2000));
  return btoa(binary);
}

/** How many previews are held now (for tests). */
export function livePreviewCount(): number {
  return live.size;
}
