import type { ToolStep } from "../controller/contracts";

/** Milliseconds as seconds with one decimal; a tie rounds up (1250 ms reads 1.3s). */
export function formatDuration(ms: number): string {
  // Dividing by 100 keeps every tie (a multiple of 50 ms) exact before rounding.
  const tenths = Math.round(ms / 100);
  return `${(tenths / 10).toFixed(1)}s`;
}

export function renderDisplayName(path: string | null | undefined): string {
  if (!path) return "FL Render Preview";
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  const base = path.slice(cut + 1);
  return base === "" ? path : base;
}

export function toolStepTitle(step: Pick<ToolStep, "status" | "duration_ms">): string {
  if (step.status === "running") return "Executing Python in FL Studio...";
  const suffix = step.duration_ms ? ` · ${formatDuration(step.duration_ms)}` : "";
  const title = step.status === "error" ? "Python error in FL Studio" : "Executed Python in FL Studio";
  return title + suffix;
}

export function humanEditsTitle(count: number): string {
  return `Synced ${count} producer edit${count === 1 ? "" : "s"} from FL Studio`;
}
