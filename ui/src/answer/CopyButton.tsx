import { Check, Copy } from "lucide-preact";
import { useContext, useEffect, useRef, useState } from "preact/hooks";
import { AnswerActionsContext } from "./context";

export const COPIED = "Copied";
export const COPY_FAILED = "Copy failed";
const SHOWN_MS = 1600;

/** A small button that copies `text` and says whether it worked. */
export function CopyButton({ text, label }: { text: string; label: string }) {
  const { copy } = useContext(AnswerActionsContext);
  const [result, setResult] = useState<"none" | "copied" | "failed">("none");
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);

  const onClick = async (e: Event) => {
    // Inside a step's summary a click would also fold the step.
    e.preventDefault();
    e.stopPropagation();
    const ok = await copy(text);
    setResult(ok ? "copied" : "failed");
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setResult("none"), SHOWN_MS);
  };

  return (
    <button type="button" class="btn btn-xs btn-ghost copy-btn" aria-label={label} title={label} onClick={onClick}>
      {result === "copied" ? <Check size={12} aria-hidden="true" /> : <Copy size={12} aria-hidden="true" />}
      {result === "copied" ? COPIED : result === "failed" ? COPY_FAILED : "Copy"}
    </button>
  );
}
