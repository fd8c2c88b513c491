import { useEffect, useRef } from "preact/hooks";
import type { SidebarController } from "../controller/sidebarController";
import type { SidebarState } from "../controller/state";
import { TurnCard } from "./TurnCard";

export const STARTER_PROMPTS = [
  "808 trap bounce in F minor at 142 BPM and render 4 bars",
  "Warm Rhodes neo-soul chord progression with swing",
  "Check my mixer levels and tighten the low end",
] as const;

export function Conversation({ state, controller }: { state: SidebarState; controller: SidebarController }) {
  const anchor = useRef<HTMLDivElement>(null);
  const turnCount = state.turns.length;
  useEffect(() => {
    anchor.current?.scrollIntoView?.({ behavior: "smooth", block: "end" });
  }, [turnCount, state.busy]);

  return (
    <section class="turn-stream" aria-label="Conversation">
      {turnCount === 0 ? (
        <div class="empty-studio">
          <h1>What are we cooking in FL Studio?</h1>
          <p>
            Ask for chords, drums, sound selection, arrangement, mixing, or drop a WAV/MP3 reference loop directly into
            this sidebar.
          </p>
          <div class="starter-chips">
            {STARTER_PROMPTS.map((prompt) => (
              <button key={prompt} type="button" class="starter-chip" onClick={() => void controller.send(prompt)}>
                {prompt}
              </button>
            ))}
          </div>
        </div>
      ) : (
        <>
          {state.turns.map((turn) => (
            <TurnCard
              key={turn.id}
              turn={turn}
              reverting={state.revertingId === turn.id}
              revertLocked={state.busy || state.revertingId !== null}
              onRevert={(id) => void controller.revertTurn(id)}
            />
          ))}
          <div class="stream-anchor" ref={anchor} />
        </>
      )}
    </section>
  );
}
