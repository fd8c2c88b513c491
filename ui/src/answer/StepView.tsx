import { ChevronRight, CircleAlert, Terminal } from "lucide-preact";
import { useContext, useEffect, useState } from "preact/hooks";
import type { ToolStep } from "../controller/contracts";
import { toolStepTitle } from "../app/format";
import { Spinner } from "../app/Spinner";
import { ClockContext } from "./context";
import { CopyButton } from "./CopyButton";
import { formatElapsed } from "./format";

/** How many of a finished step's actions show under its title. */
export const SHOWN_ACTIONS = 3;

function Elapsed({ since }: { since: number }) {
  const clock = useContext(ClockContext);
  const [now, setNow] = useState(() => clock.now());
  useEffect(() => clock.every(1000, () => setNow(clock.now())), [clock]);
  return <span class="step-elapsed">{formatElapsed(now - since)}</span>;
}

function firstActions(step: ToolStep): string[] {
  if (step.status === "running" || !Array.isArray(step.actions)) return [];
  return step.actions.filter((a): a is string => typeof a === "string" && a.trim() !== "").slice(0, SHOWN_ACTIONS);
}

export function ToolStepView({ step }: { step: ToolStep }) {
  const title = toolStepTitle(step);
  const actions = firstActions(step);
  return (
    <div class="tool-step-wrap">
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
          {step.status === "running" && step.started_at !== undefined && <Elapsed since={step.started_at} />}
          <ChevronRight size={13} class="chevron" aria-hidden="true" />
        </summary>
        <div class="tool-step-body">
          <div class="pre-wrap">
            <pre class="code-pre">{step.code}</pre>
            <CopyButton text={step.code} label="Copy code" />
          </div>
          {step.stdout !== "" && (
            <div class="pre-wrap">
              <pre class="stdout-pre">{step.stdout}</pre>
              <CopyButton text={step.stdout} label="Copy output" />
            </div>
          )}
          {step.traceback && (
            <div class="pre-wrap">
              <pre class="stdout-pre err">{step.traceback}</pre>
              <CopyButton text={step.traceback} label="Copy error" />
            </div>
          )}
        </div>
      </details>
      {actions.length > 0 && (
        <ul class="step-actions" aria-label="What this step did">
          {actions.map((action, i) => (
            <li key={i}>{action}</li>
          ))}
        </ul>
      )}
    </div>
  );
}
