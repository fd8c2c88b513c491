import { createContext } from "preact";
import { useContext } from "preact/hooks";
import { ChevronRight, Music2, Pencil, RefreshCw, RotateCcw } from "lucide-preact";
import type { HumanEditsSummary, ToolStep } from "../controller/contracts";
import type { TurnRecord } from "../controller/state";
import { AnswerActionsContext } from "../answer/context";
import { CopyButton } from "../answer/CopyButton";
import { Markdown } from "../answer/Markdown";
import { RenderPlayer } from "../answer/RenderPlayer";
import { ToolStepView } from "../answer/StepView";
import { shownParts, stepKey } from "../turn";
import { AlertBanner } from "./AlertBanner";
import { Spinner } from "./Spinner";
import { humanEditsTitle } from "./format";
import { memo } from "./memo";
import { countRender } from "./renderProbe";

export { RenderPlayer } from "../answer/RenderPlayer";
export { ToolStepView } from "../answer/StepView";

export const STOPPED_MARK = "Stopped.";

export interface TurnCardProps {
  turn: TurnRecord;
  reverting: boolean;
  onRevert: (id: string) => void;
  /** The conversation's last render before this turn, for the first render's A/B switch. */
  priorRender?: ToolStep;
}

/**
 * A turn is running or another revert is under way: nothing may reopen the project now. A
 * context, so that a turn starting or ending redraws only the Revert buttons, not every card.
 */
export const CHECKPOINT_GONE = "The checkpoint of this turn is gone";

export const RevertLock = createContext(false);

function RevertButton({ turn, reverting, onRevert }: TurnCardProps) {
  const locked = useContext(RevertLock);
  return (
    <button
      type="button"
      class="btn btn-xs"
      disabled={reverting || locked || turn.reverted === true || turn.checkpoint_missing === true}
      title={turn.checkpoint_missing && !turn.reverted ? CHECKPOINT_GONE : undefined}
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
export const TurnCard = memo(function TurnCard({ turn, reverting, onRevert, priorRender }: TurnCardProps) {
  countRender("turn-card", turn.id);
  // A stop that cut an answer short says so; with no answer the text itself is the mark.
  const stoppedMark = turn.stopped === true && turn.assistant_text !== STOPPED_MARK;
  const copyable = turn.assistant_text !== "" && turn.assistant_text !== STOPPED_MARK && turn.status !== "streaming";
  const showFoot = turn.mutated_fl || Boolean(turn.model) || copyable;
  const parts = shownParts(turn);
  let previous = priorRender;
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
        {parts.map((part, i) => {
          if (part.kind === "text") return <AnswerText key={`text-${i}`} text={part.text} />;
          const before = previous;
          if (part.step.render_preview_url) previous = part.step;
          return <StepWithRender key={stepKey(part.step)} step={part.step} previous={before} />;
        })}
        {turn.assistant_text === "" &&
          turn.status === "streaming" &&
          turn.steps.length === 0 && (
            <div class="assistant-pending">
              <Spinner size={13} />
              {"Listening & planning..."}
            </div>
          )}
        {stoppedMark && <div class="turn-stopped">{STOPPED_MARK}</div>}
        {turn.error_message && <AlertBanner>{turn.error_message}</AlertBanner>}
        {(turn.status === "error" || turn.stopped === true) && <WayForward turnId={turn.id} />}
        {showFoot && (
          <div class="turn-foot">
            <span class="turn-meta">{turn.model || "Tavlo"}</span>
            {turn.mutated_fl && turn.checkpoint && (
              <RevertButton turn={turn} reverting={reverting} onRevert={onRevert} />
            )}
            {copyable && <CopyButton text={turn.assistant_text} label="Copy answer" />}
          </div>
        )}
      </div>
    </article>
  );
});

function AnswerText({ text }: { text: string }) {
  return (
    <div class="assistant-prose">
      <Markdown text={text} />
    </div>
  );
}

/** A failed or stopped turn can be sent again, or its prompt taken back to be changed. */
function WayForward({ turnId }: { turnId: string }) {
  const locked = useContext(RevertLock);
  const { retry, edit } = useContext(AnswerActionsContext);
  return (
    <div class="turn-recover">
      <button type="button" class="btn btn-xs" disabled={locked} onClick={() => retry(turnId)}>
        <RefreshCw size={11} aria-hidden="true" />
        Retry
      </button>
      <button type="button" class="btn btn-xs btn-ghost" onClick={() => edit(turnId)}>
        <Pencil size={11} aria-hidden="true" />
        Edit
      </button>
    </div>
  );
}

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

function StepWithRender({ step, previous }: { step: ToolStep; previous?: ToolStep }) {
  return (
    <>
      <ToolStepView step={step} />
      {step.render_preview_url && <RenderPlayer step={step} previous={previous} />}
    </>
  );
}
