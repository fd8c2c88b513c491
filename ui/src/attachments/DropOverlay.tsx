import { Upload } from "lucide-preact";
import "./dropOverlay.css";

export const DROP_OVERLAY_TITLE = "Drop WAV/MP3 loop to sample, split stems, or match";
export const DROP_OVERLAY_HINT = "WAV, MP3, FLAC, or OGG up to 6 MB";

// Shown over every screen while a drag is active; pointer events pass through so the drop
// still reaches the sidebar underneath.
export function DropOverlay({ active }: { active: boolean }) {
  if (!active) return null;
  return (
    <div class="drop-overlay" role="status">
      <Upload size={26} class="drop-overlay-icon" aria-hidden="true" />
      <div class="drop-overlay-title">{DROP_OVERLAY_TITLE}</div>
      <div class="drop-overlay-hint">{DROP_OVERLAY_HINT}</div>
    </div>
  );
}
