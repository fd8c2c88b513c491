// A render in the conversation: its preview, what the preview is of, the full file in its
// folder, and an A/B switch against the render before it.
//
// The transport is the page's own, over an audio element without controls that loads nothing
// until it plays: WebKit's built-in controls cost a few MiB a player and a loaded element holds
// a media pipeline, which a conversation of many renders cannot afford for every one of them.
import { FolderOpen, Pause, Play } from "lucide-preact";
import { useContext, useEffect, useMemo, useRef, useState } from "preact/hooks";
import type { ToolStep } from "../controller/contracts";
import { AlertBanner } from "../app/AlertBanner";
import { renderDisplayName } from "../app/format";
import { countRender } from "../app/renderProbe";
import { AnswerActionsContext } from "./context";
import { formatClock, previewLabel } from "./format";
import { claimPlayback, dropPlayback } from "./previewPlayback";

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
  const [position, setPosition] = useState(0);
  const [duration, setDuration] = useState<number | null>(null);
  const [isPlaying, setIsPlaying] = useState(false);
  // Where the preview starts once its media has loaded: a seek, a take switch or a release
  // made while nothing was loaded.
  const startAt = useRef<number | null>(null);
  const resumeAfterSwitch = useRef(false);
  const length = duration ?? playing.render_preview_seconds ?? 0;

  // Gives the media pipeline back, keeping the position for the next play.
  const release = useMemo(
    () => () => {
      const el = audio.current;
      if (!el) return;
      el.pause();
      // The reload drops the pause event still queued, so the button is told here.
      setIsPlaying(false);
      if (el.readyState === HTMLMediaElement.HAVE_NOTHING) return;
      const at = el.ended ? 0 : el.currentTime;
      startAt.current = at;
      setPosition(at);
      el.load();
    },
    [],
  );
  useEffect(() => () => dropPlayback(release), [release]);

  const start = (el: HTMLAudioElement) => {
    claimPlayback(release);
    el.play().catch(() => setIsPlaying(false));
  };

  const togglePlay = () => {
    const el = audio.current;
    if (!el) return;
    if (el.paused) start(el);
    else el.pause();
  };

  const seek = (seconds: number) => {
    setPosition(seconds);
    const el = audio.current;
    if (el && el.readyState > HTMLMediaElement.HAVE_NOTHING) el.currentTime = seconds;
    else startAt.current = seconds;
  };

  const onLoadedMetadata = () => {
    const el = audio.current;
    if (!el) return;
    const known = Number.isFinite(el.duration) ? el.duration : null;
    setDuration(known);
    const at = startAt.current;
    startAt.current = null;
    if (at !== null && at > 0) el.currentTime = known !== null ? Math.min(at, known) : at;
  };

  const onTimeUpdate = () => {
    const el = audio.current;
    // A release resets the element to the start; the position it had is kept.
    if (el && el.readyState > HTMLMediaElement.HAVE_NOTHING) setPosition(el.currentTime);
  };

  // The other take starts where this one is, and keeps playing if it was.
  const switchTake = () => {
    const el = audio.current;
    const loaded = el !== null && el.readyState > HTMLMediaElement.HAVE_NOTHING;
    const at = loaded ? el.currentTime : (startAt.current ?? position);
    resumeAfterSwitch.current = el !== null && !el.paused && !el.ended;
    startAt.current = at;
    setPosition(at);
    setDuration(null);
    setOnB((b) => !b);
  };

  useEffect(() => {
    const el = audio.current;
    if (!el || !resumeAfterSwitch.current) return;
    resumeAfterSwitch.current = false;
    start(el);
  }, [playing.render_preview_url]);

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
        preload="none"
        aria-label={`Rendered audio ${name}`}
        src={playing.render_preview_url}
        onLoadedMetadata={onLoadedMetadata}
        onTimeUpdate={onTimeUpdate}
        onPlay={() => setIsPlaying(true)}
        onPause={() => setIsPlaying(false)}
        onEnded={() => setIsPlaying(false)}
      />
      <div class="render-transport">
        <button
          type="button"
          class="btn btn-xs btn-icon render-play"
          aria-label={isPlaying ? "Pause preview" : "Play preview"}
          disabled={!playing.render_preview_url}
          onClick={togglePlay}
        >
          {isPlaying ? <Pause size={13} aria-hidden="true" /> : <Play size={13} aria-hidden="true" />}
        </button>
        <input
          type="range"
          class="render-seek"
          aria-label="Preview position"
          aria-valuetext={`${formatClock(Math.floor(position))} of ${formatClock(length)}`}
          min={0}
          max={length}
          step={0.01}
          value={Math.min(position, length)}
          disabled={!playing.render_preview_url}
          onInput={(e) => seek(Number(e.currentTarget.value))}
        />
        <span class="render-time">
          {formatClock(Math.floor(position))} / {formatClock(length)}
        </span>
      </div>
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
