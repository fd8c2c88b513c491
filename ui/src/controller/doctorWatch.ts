// Keeps the connection check honest without flooding the engine with doctor processes: the
// window regaining focus and failed tool calls ask for a check, and at most one runs at a
// time, at most once per interval. A request inside the interval is kept and served when the
// interval ends, so the status shown is never older than the last thing that doubted it.
import type { McpRunExecutionResult } from "../native/types";

export const DOCTOR_MIN_INTERVAL_MS = 10_000;

export type CancelTimer = () => void;

export interface DoctorWatchDeps {
  now: () => number;
  setTimer: (fn: () => void, ms: number) => CancelTimer;
  minIntervalMs?: number;
}

export class DoctorWatch<T> {
  private inFlight: Promise<T> | null = null;
  private lastStart = Number.NEGATIVE_INFINITY;
  private wanted = false;
  private cancelTimer: CancelTimer | null = null;
  private readonly minIntervalMs: number;

  constructor(
    private readonly check: () => Promise<T>,
    private readonly deps: DoctorWatchDeps,
  ) {
    this.minIntervalMs = deps.minIntervalMs ?? DOCTOR_MIN_INTERVAL_MS;
  }

  /**
   * A check the producer asked for (Re-check, a drawer, start-up): runs at once, or joins the
   * one already running, and counts toward the interval.
   */
  run(): Promise<T> {
    if (this.inFlight) return this.inFlight;
    this.lastStart = this.deps.now();
    const running = this.check().finally(() => {
      this.inFlight = null;
      if (this.wanted) this.schedule();
    });
    this.inFlight = running;
    return running;
  }

  /** A check something else asked for; debounced. */
  request(): void {
    this.wanted = true;
    if (!this.inFlight) this.schedule();
  }

  dispose(): void {
    this.cancelTimer?.();
    this.cancelTimer = null;
    this.wanted = false;
  }

  private schedule(): void {
    if (this.cancelTimer) return;
    const wait = this.lastStart + this.minIntervalMs - this.deps.now();
    if (wait <= 0) {
      this.fire();
      return;
    }
    this.cancelTimer = this.deps.setTimer(() => {
      this.cancelTimer = null;
      this.fire();
    }, wait);
  }

  private fire(): void {
    if (!this.wanted) return;
    if (this.inFlight) return; // served once the running check ends
    this.wanted = false;
    void this.run().catch(() => undefined);
  }
}

// The studio's own Python errors end in an exception line ("NameError: ...", "SyntaxError:
// ..."); a run that never reached FL Studio reports something else.
const PYTHON_EXCEPTION_LINE = /^(Traceback \(most recent call last\)|[A-Za-z_][\w.]*(Error|Exception|Exit|Interrupt|Warning)\b)/m;

/** Whether a tool call failed because the engine or its link to FL Studio did, not the code. */
export function isConnectionFailure(outcome: { result?: McpRunExecutionResult | null; error?: unknown }): boolean {
  if (outcome.error !== undefined) return true;
  const result = outcome.result;
  if (!result || result.outcome === "ok") return false;
  return !PYTHON_EXCEPTION_LINE.test(result.traceback ?? "");
}
