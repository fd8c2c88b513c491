// Render previews are about half a megabyte of Base64 each. A data: URL would copy that
// text on every draw of the card; a Blob URL is made once per step and holds the bytes
// outside the script heap until the conversation is cleared.
import type { ToolStep } from "../controller/contracts";

type PreviewStep = Pick<ToolStep, "render_mime_type" | "render_preview_base64">;

let byStep = new WeakMap<PreviewStep, string>();
const live = new Set<string>();

function decodeBase64(text: string): Uint8Array<ArrayBuffer> {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/** The step's preview as an object URL, made on first use; "" when there is none or it is not Base64. */
export function previewUrl(step: PreviewStep): string {
  const cached = byStep.get(step);
  if (cached !== undefined) return cached;
  let url = "";
  if (step.render_preview_base64) {
    try {
      const blob = new Blob([decodeBase64(step.render_preview_base64)], { type: step.render_mime_type || "audio/wav" });
      url = URL.createObjectURL(blob);
      live.add(url);
    } catch {
      // A preview that cannot be decoded is an optional extra: the player stays silent.
    }
  }
  byStep.set(step, url);
  return url;
}

/** Frees every preview made so far; the steps that held them are gone with the conversation. */
export function releasePreviewUrls(): void {
  for (const url of live) URL.revokeObjectURL(url);
  live.clear();
  byStep = new WeakMap();
}

/** How many previews are held now (for tests). */
export function livePreviewCount(): number {
  return live.size;
}
