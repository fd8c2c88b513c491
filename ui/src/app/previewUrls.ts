// Render previews arrive as Base64 text, about half a megabyte each. The text is decoded into a
// Blob once, when its step completes, and then dropped: the step keeps only the Blob's URL, so
// a long conversation holds each preview once, as bytes outside the script heap. They stay for the
// page's life: "New" can be undone and a saved chat reads them back.
import { previewSeconds } from "../answer/format";
import type { ToolStep } from "../controller/contracts";

// Each preview's Blob by its URL: the URL keeps the Blob alive anyway, and saving a chat reads
// the bytes back from here.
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

/** Frees every preview made so far; the steps that held them are gone with the conversation. */
export function releasePreviewUrls(): void {
  for (const url of live.keys()) URL.revokeObjectURL(url);
  live.clear();
}

/** A preview's bytes as Base64 again, for saving; undefined once its URL is gone. */
export async function previewBase64(url: string): Promise<string | undefined> {
  const blob = live.get(url);
  if (!blob) return undefined;
  const bytes = new Uint8Array(await blob.arrayBuffer());
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

/** How many previews are held now (for tests). */
export function livePreviewCount(): number {
  return live.size;
}
