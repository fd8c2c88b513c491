// A render in the conversation: its preview, what the preview is of, the full file in its
// folder, and an A/B switch against the render before it.
import { FolderOpen } from "lucide-preact";
import { useContext, useRef, useState } from "preact/hooks";
import type { ToolStep } from "../controller/contracts";
import { AlertBanner } from "../app/AlertBanner";
import { renderDisplayName } from "../app/format";
import { countRender } from "../app/renderProbe";
import { AnswerActionsContext } from "./context";
import { previewLabel } from "./format";

export const SHOW_IN_FOLDER = "Show in folder";

export interface RenderPlayerProps {
  step: ToolStep;
  /** The conversation's render before this one, for the A/B switch. */
  previous?: ToolStep;
}

export function RenderPlayer({ step, previous }: RenderPlayerProps) {
  countRender("render-player", step.call_id);
  const { revealRender } = useContext(AnswerActionsContext);
  const name = renderDisplayName(step.render_wav_path);
  const [onB, setOnB] = useState(false);
  const [revealError, setRevealError] = useState<string | null>(null);
  const audio = useRef<HTMLAudioElement>(null);
  const playing = onB && previous ? previous : step;
  const label = previewLabel(playing.render_preview_seconds ?? null, playing.render_seconds);

  // The other take starts where this one is, and keeps playing if it was.
  const switchTake = () => {
    const el = audio.current;
    const at = el ? el.currentTime : 0;
    const wasPlaying = el ? !el.paused && !el.ended : false;
    setOnB((b) => !b);
    if (!el) return;
    el.addEventListener(
      "loadedmetadata",
      () => {
        el.currentTime = Number.isFinite(el.duration) ? Math.min(at, el.duration) : at;
        if (wasPlaying) void el.play().catch(() => undefined);
      },
      { once: true },
    );
  };

  const reveal = () => {
    const path = step.render_wav_path;
    if (!path) return;
    setRevealError(null);
    revealRender(path).catch((err: unknown) => setRevealError(err instanceof Error ? err.message : String(err)));
  };

  return (
    <div class={`render-player${onB ? " on-b" : ""}`}>
      <div class="render-head">
        <span class="render-name" title={onB && previous ? renderDisplayName(previous.render_wav_path) : name}>
          {onB && previous ? renderDisplayName(previous.render_wav_path) : name}
        </span>
        <span class="render-kind">{label}</span>
      </div>
      <audio
        ref={audio}
        controls
        preload="metadata"
        aria-label={`Rendered audio ${name}`}
        src={playing.render_preview_url}
      />
      <div class="render-actions">
        {previous && (
          <button
            type="button"
            class="btn btn-xs ab-switch"
            aria-pressed={onB}
            title={onB ? "Playing the previous render: switch back to this one" : "Play the previous render at the same position"}
            onClick={switchTake}
          >
            {onB ? "B · previous" : "A · this take"}
          </button>
        )}
        {step.render_wav_path && (
          <button type="button" class="btn btn-xs btn-ghost reveal-render" title={step.render_wav_path} onClick={reveal}>
            <FolderOpen size={12} aria-hidden="true" />
            {SHOW_IN_FOLDER}
          </button>
        )}
      </div>
      {revealError && <AlertBanner>{revealError}</AlertBanner>}
    </div>
  );
}
