import { ArrowDown } from "lucide-preact";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { AnswerActionsContext, type AnswerActions } from "../answer/context";
import { copyText } from "../answer/clipboard";
import { markdownPlainText } from "../answer/Markdown";
import type { ToolStep } from "../controller/contracts";
import type { SidebarController } from "../controller/sidebarController";
import type { SidebarState, TurnRecord } from "../controller/state";
import { RevertLock, TurnCard } from "./TurnCard";

export const STARTER_PROMPTS = [
  "808 trap bounce in F minor at 142 BPM and render 4 bars",
  "Warm Rhodes neo-soul chord progression with swing",
  "Check my mixer levels and tighten the low end",
] as const;

export const JUMP_TO_LATEST = "Jump to latest";

// How close to the end still counts as reading the latest: a wheel notch or a rounding
// error must not stop the stream from being followed.
const BOTTOM_SLACK_PX = 32;

function atBottom(el: HTMLElement): boolean {
  return el.scrollHeight - el.scrollTop - el.clientHeight <= BOTTOM_SLACK_PX;
}

/**
 * Keeps the newest text in view while the reader is at the end of the conversation and
 * leaves them alone once they scroll up; `jump` brings them back. Growth is seen by a
 * ResizeObserver, so a player loading its metadata or a step opening counts as well.
 */
function useFollowStream(turns: readonly TurnRecord[]) {
  const scroller = useRef<HTMLElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  const [away, setAway] = useState(false);

  const toBottom = useCallback(() => {
    const el = scroller.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, []);

  const onScroll = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    following.current = atBottom(el);
    setAway(!following.current);
  }, []);

  const jump = useCallback(() => {
    following.current = true;
    setAway(false);
    toBottom();
  }, [toBottom]);

  // The reader's own new turn (or a cleared chat) brings them back to the end.
  const count = turns.length;
  const lastCount = useRef(count);
  useLayoutEffect(() => {
    if (count > lastCount.current || count === 0) {
      following.current = true;
      setAway(false);
    }
    lastCount.current = count;
    if (following.current) toBottom();
  }, [turns]);

  useEffect(() => {
    const list = content.current;
    if (!list || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      if (following.current) toBottom();
    });
    observer.observe(list);
    // The view itself shrinks when the composer grows a line.
    if (scroller.current) observer.observe(scroller.current);
    return () => observer.disconnect();
  }, [count === 0, toBottom]);

  return { scroller, content, away: away && count > 0, onScroll, jump };
}

/**
 * What a screen reader hears: the whole answer once its turn has ended, never the deltas.
 * Only the turn that was streaming while this view watched is announced.
 */
function useAnswerAnnouncement(turns: readonly TurnRecord[]): string {
  const [message, setMessage] = useState("");
  const last = turns.length > 0 ? turns[turns.length - 1] : undefined;
  const watched = useRef<string | null>(null);
  useEffect(() => {
    if (!last) return;
    if (last.status === "streaming") {
      watched.current = last.id;
      return;
    }
    if (watched.current !== last.id) return;
    watched.current = null;
    const parts = [markdownPlainText(last.assistant_text), last.error_message ?? ""].filter((p) => p !== "");
    setMessage(parts.join("\n"));
  }, [last?.id, last?.status]);
  return message;
}

/** For each turn, the conversation's last render before it (for the A/B switch). */
function rendersBefore(turns: readonly TurnRecord[]): (ToolStep | undefined)[] {
  let last: ToolStep | undefined;
  return turns.map((turn) => {
    const before = last;
    for (const step of turn.steps) if (step.render_preview_url) last = step;
    return before;
  });
}

function focusPrompt(): void {
  const box = document.querySelector<HTMLTextAreaElement>(".composer-textarea");
  if (!box) return;
  box.focus();
  box.setSelectionRange(box.value.length, box.value.length);
}

export function Conversation({ state, controller }: { state: SidebarState; controller: SidebarController }) {
  const turns = state.turns;
  const { scroller, content, away, onScroll, jump } = useFollowStream(turns);
  const announcement = useAnswerAnnouncement(turns);
  // Stable, so that finished cards skip their draw when anything else changes.
  const onRevert = useCallback((id: string) => void controller.revertTurn(id), [controller]);

  const actions = useMemo<AnswerActions>(
    () => ({
      openLink: (url) => controller.openLink(url),
      revealRender: (path) => controller.revealRender(path),
      retry: (id) => controller.retry(id),
      edit: (id) => {
        controller.editTurn(id);
        // After the composer has drawn the recalled text.
        requestAnimationFrame(focusPrompt);
      },
      copy: copyText,
    }),
    [controller],
  );
  const priorRenders = rendersBefore(turns);

  return (
    <div class="turn-stream-wrap">
      <section class="turn-stream" aria-label="Conversation" ref={scroller} onScroll={onScroll}>
        {turns.length === 0 ? (
          <div class="empty-studio">
            <h1>What are we cooking in FL Studio?</h1>
            <p>
              Ask for chords, drums, sound selection, arrangement, mixing, or drop a WAV/MP3 reference loop directly
              into this sidebar.
            </p>
            <div class="starter-chips">
              {STARTER_PROMPTS.map((prompt) => (
                <button key={prompt} type="button" class="starter-chip" onClick={() => void controller.requestSend(prompt)}>
                  {prompt}
                </button>
              ))}
            </div>
          </div>
        ) : (
          <AnswerActionsContext.Provider value={actions}>
            <RevertLock.Provider value={state.busy || state.revertingId !== null}>
              <div class="turn-list" ref={content}>
                {turns.map((turn, i) => (
                  <TurnCard
                    key={turn.id}
                    turn={turn}
                    reverting={state.revertingId === turn.id}
                    onRevert={onRevert}
                    priorRender={priorRenders[i]}
                  />
                ))}
                <div class="stream-anchor" />
              </div>
            </RevertLock.Provider>
          </AnswerActionsContext.Provider>
        )}
      </section>
      {away && (
        <button type="button" class="btn btn-xs jump-latest" onClick={jump}>
          <ArrowDown size={12} aria-hidden="true" />
          {JUMP_TO_LATEST}
        </button>
      )}
      <div class="sr-only" aria-live="polite" aria-atomic="true">
        {announcement || null}
      </div>
    </div>
  );
}
