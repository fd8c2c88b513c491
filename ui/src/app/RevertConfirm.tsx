import { useRef } from "preact/hooks";
import type { SidebarController } from "../controller/sidebarController";
import type { RevertPrompt } from "../controller/state";
import { Spinner } from "./Spinner";
import { useModalFocus } from "./modalFocus";
import "./revertConfirm.css";

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

/** What the producer is told before a revert: the later turns and hand edits it undoes. */
export function revertConfirmText(
  prompt: RevertPrompt,
  intro = "FL Studio reopens the project as it was before this turn.",
): { lines: string[]; handEdits: string | null } {
  const lines = [intro];
  if (prompt.laterTurns > 0) lines.push(`This also undoes ${plural(prompt.laterTurns, "later turn")}.`);
  const edits = prompt.handEdits?.total_changes ?? 0;
  const handEdits =
    edits > 0
      ? `Your ${plural(edits, "hand edit")} in FL Studio since the last turn will be undone too: ${prompt.handEdits!.summary}`
      : null;
  return { lines, handEdits };
}

export type RevertActions = Pick<SidebarController, "cancelRevert" | "confirmRevert">;

/** The same confirmation serves a turn's revert and a checkpoint's restore (`title`, `intro`). */
export function RevertConfirm({
  prompt,
  controller,
  title = "Revert this turn?",
  intro,
  confirmLabel = "Revert",
}: {
  prompt: RevertPrompt;
  controller: RevertActions;
  title?: string;
  intro?: string;
  confirmLabel?: string;
}) {
  const card = useRef<HTMLDivElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  useModalFocus(card, cancel);
  const { lines, handEdits } = revertConfirmText(prompt, intro);

  return (
    <div
      class="dialog-scrim"
      onClick={(e) => {
        if (e.target === e.currentTarget) controller.cancelRevert();
      }}
    >
      <div
        ref={card}
        class="account-card revert-card"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="revert-title"
        aria-describedby="revert-body"
        tabIndex={-1}
      >
        <h2 id="revert-title" class="account-title">
          {title}
        </h2>
        <div id="revert-body" class="revert-body">
          {lines.map((line) => (
            <p key={line}>{line}</p>
          ))}
          {handEdits && <p class="revert-edits">{handEdits}</p>}
          {prompt.checking && (
            <p class="revert-checking">
              <Spinner size={11} /> Checking FL Studio for hand edits since the last turn...
            </p>
          )}
        </div>
        <div class="revert-actions">
          <button ref={cancel} type="button" class="btn" onClick={() => controller.cancelRevert()}>
            Cancel
          </button>
          <button
            type="button"
            class="btn btn-amber"
            disabled={prompt.checking}
            onClick={() => void controller.confirmRevert()}
          >
            {confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}
