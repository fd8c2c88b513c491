import { createContext } from "preact";
import { useContext } from "preact/hooks";
import { ChevronRight, CircleAlert, Music2, RotateCcw, Terminal } from "lucide-preact";
import type { HumanEditsSummary, ToolStep } from "../controller/contracts";
import type { TurnRecord } from "../controller/state";
import { stepKey } from "../turn";
import { AlertBanner } from "./AlertBanner";
import { Spinner } from "./Spinner";
import { humanEditsTitle, renderDisplayName, toolStepTitle } from "./format";
import { memo } from "./memo";
import { countRender } from "./renderProbe";

export const STOPPED_MARK = "Stopped.";

export interface TurnCardProps {
  turn: TurnRecord;
  reverting: boolean;
  onRevert: (id: string) => void;
}

/**
 * A turn is running or another revert is under way: nothing may reopen the project now. A
 * context, so that a turn starting or ending redraws only the Revert buttons, not every card.
 */
export const RevertLock = createContext(false);

function RevertButton({ turn, reverting, onRevert }: TurnCardProps) {
  const locked = useContext(RevertLock);
  return (
    <button
      type="button"
      class="btn btn-xs"
      disabled={reverting || locked || turn.reverted === true}
      onClick={() => onRevert(turn.id)}
    >
      {reverting ? <Spinner size={11} /> : <RotateCcw size={11} aria-hidden="true" />}
      {turn.reverted ? "Reverted" : "Revert Turn"}
    </button>
  );
}

/**
 * One turn. Memoised: the controller keeps the identity of turns it did not change, so a
 * finished card skips its draw on keystrokes and on the deltas of the streaming turn.
 */
export const TurnCard = memo(function TurnCard({ turn, reverting, onRevert }: TurnCardProps) {
  countRender("turn-card", turn.id);
  // A stop that cut an answer short says so; with no answer the text itself is the mark.
  const stoppedMark = turn.stopped === true && turn.assistant_text !== STOPPED_MARK;
  const showFoot = turn.mutated_fl || Boolean(turn.model);
  return (
    <article class="turn-card">
      {turn.human_edits && turn.human_edits.total_changes > 0 && <HumanEditsBadge edits={turn.human_edits} />}
      {turn.user_audio.length > 0 && (
        <div class="turn-audio">
          {turn.user_audio.map((audio) => (
            <span key={audio.id} class="audio-chip">
              <Music2 size={12} aria-hidden="true" />
              <span class="audio-chip-name" title={audio.name}>
                {audio.name}
              </span>
            </span>
          ))}
        </div>
      )}
      <div class="user-bubble">{turn.user_prompt}</div>
      <div class="assistant-card">
        {turn.steps.map((step) => (
          <StepWithRender key={stepKey(step)} step={step} />
        ))}
        {turn.assistant_text !== "" ? (
          <div class="assistant-prose">{turn.assistant_text}</div>
        ) : (
          turn.status === "streaming" &&
          turn.steps.length === 0 && (
            <div class="assistant-pending">
              <Spinner size={13} />
              {"Listening & planning..."}
            </div>
          )
        )}
        {stoppedMark && <div class="turn-stopped">{STOPPED_MARK}</div>}
        {turn.error_message && <AlertBanner>{turn.error_message}</AlertBanner>}
        {showFoot && (
          <div class="turn-foot">
            <span class="turn-meta">{turn.model || "Tavlo"}</span>
            {turn.mutated_fl && turn.checkpoint && (
              <RevertButton turn={turn} reverting={reverting} onRevert={onRevert} />
            )}
          </div>
        )}
      </div>
    </article>
  );
});

function HumanEditsBadge({ edits }: { edits: HumanEditsSummary }) {
  const title = humanEditsTitle(edits.total_changes);
  return (
    <details class="human-edits-pill">
      <summary>
        <span class="edits-dot" aria-hidden="true" />
        <span class="human-edits-title" title={title}>
          {title}
        </span>
        <ChevronRight size={12} class="chevron" aria-hidden="true" />
      </summary>
      <ul class="human-edits-list">
        {edits.edits.map((edit, i) => (
          <li key={i}>
            <span class="edit-category">{edit.category}</span>
            <span class="edit-detail">{edit.detail}</span>
          </li>
        ))}
      </ul>
    </details>
  );
}

function StepWithRender({ step }: { step: ToolStep }) {
  return (
    <>
      <ToolStepView step={step} />
      {step.render_preview_url && <RenderPlayer step={step} />}
    </>
  );
}

export function ToolStepView({ step }: { step: ToolStep }) {
  const title = toolStepTitle(step);
  return (
    <details class={`tool-step ${step.status}`}>
      <summary>
        {step.status === "running" ? (
          <Spinner size={13} />
        ) : step.status === "error" ? (
          <CircleAlert size={13} class="step-icon" aria-hidden="true" />
        ) : (
          <Terminal size={13} class="step-icon" aria-hidden="true" />
        )}
        <span class="tool-step-title">{title}</span>
        <ChevronRight size={13} class="chevron" aria-hidden="true" />
      </summary>
      <div class="tool-step-body">
        <pre class="code-pre">{step.code}</pre>
        {step.stdout !== "" && <pre class="stdout-pre">{step.stdout}</pre>}
        {step.traceback && <pre class="stdout-pre err">{step.traceback}</pre>}
      </div>
    </details>
  );
}

export function RenderPlayer({ step }: { step: ToolStep }) {
  countRender("render-player", step.call_id);
  const name = renderDisplayName(step.render_wav_path);
  return (
    <div class="render-player">
      <div class="render-head">
        <span class="render-name" title={name}>
          {name}
        </span>
        <span class="render-kind">WAV Preview</span>
      </div>
      <audio controls preload="metadata" aria-label={`Rendered audio ${name}`} src={step.render_preview_url} />
    </div>
  );
}
