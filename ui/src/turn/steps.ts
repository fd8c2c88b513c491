// How the conversation tells the steps of one turn apart. The gateway may leave call_id empty
// or repeat it; the position the turn client gives each call is unique within the turn.
import type { ToolStep } from "./types";

/** A key unique among the steps of one turn, for matching a completion and for rendering. */
export function stepKey(step: ToolStep): string {
  return step.position !== undefined ? `#${step.position}` : `call:${step.call_id}`;
}

/** The steps with a completed step in place of its running one (appended when there is none). */
export function withCompletedStep(steps: readonly ToolStep[], step: ToolStep): ToolStep[] {
  const key = stepKey(step);
  const at = steps.findIndex((s) => stepKey(s) === key);
  if (at < 0) return [...steps, step];
  return steps.map((s, i) => (i === at ? step : s));
}
