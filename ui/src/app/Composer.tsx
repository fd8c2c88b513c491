import type { RefObject } from "preact";
import { useEffect, useLayoutEffect, useRef } from "preact/hooks";
import { ArrowUp, Music2, Paperclip, X } from "lucide-preact";
import { ATTACH_AUDIO_TOOLTIP, AUDIO_PICKER_ACCEPT } from "../attachments";
import type { SidebarController } from "../controller/sidebarController";
import type { SidebarState } from "../controller/state";
import { AlertBanner } from "./AlertBanner";
import { NotReadyLine } from "./NotReadyLine";

export interface ComposerProps {
  state: SidebarState;
  controller: SidebarController;
  /** The prompt box, for whoever returns focus to it. */
  promptRef?: RefObject<HTMLTextAreaElement>;
}

export function Composer({ state, controller, promptRef }: ComposerProps) {
  const fileInput = useRef<HTMLInputElement>(null);
  const ownPrompt = useRef<HTMLTextAreaElement>(null);
  const textarea = promptRef ?? ownPrompt;
  // Grow with the text; the style sheet bounds the height (44px to 132px).
  useLayoutEffect(() => {
    const box = textarea.current;
    if (!box) return;
    box.style.height = "auto";
    box.style.height = `${box.scrollHeight}px`;
  }, [state.composerText]);
  // The control that had focus can vanish when a turn starts or ends (a starter chip, Stop):
  // then the prompt box takes it, so the keyboard never lands on the bare page.
  // A focused control that turns disabled loses focus only at the browser's next focus fix-up,
  // after this effect: count it as gone already.
  useEffect(() => {
    const active = document.activeElement;
    const disabled = active instanceof HTMLButtonElement && active.disabled;
    if (!active || active === document.body || disabled) textarea.current?.focus();
  }, [state.busy]);
  const canSend = state.composerText.trim() !== "" || state.pending.length > 0;

  const onPicked = (input: HTMLInputElement) => {
    const files = Array.from(input.files ?? []);
    // Reset first, so that picking the same file again is reported again.
    input.value = "";
    void controller.addFiles(files);
  };

  return (
    <div class="composer-dock">
      {state.composerError && (
        <AlertBanner
          class="composer-error"
          action={
            <button type="button" class="chip-x" aria-label="Dismiss error" onClick={() => controller.dismissComposerError()}>
              <X size={12} aria-hidden="true" />
            </button>
          }
        >
          {state.composerError}
        </AlertBanner>
      )}
      {state.notReadyPrompt && <NotReadyLine controller={controller} />}
      <div class="composer-box">
        {state.pending.length > 0 && (
          <div class="audio-chips">
            {state.pending.map((audio) => (
              <span key={audio.id} class="audio-chip">
                <Music2 size={12} aria-hidden="true" />
                <span class="audio-chip-name" title={audio.name}>
                  {audio.name}
                </span>
                <button
                  type="button"
                  class="chip-x"
                  aria-label={`Remove ${audio.name}`}
                  onClick={() => controller.removeAttachment(audio.id)}
                >
                  <X size={11} aria-hidden="true" />
                </button>
              </span>
            ))}
          </div>
        )}
        <textarea
          ref={textarea}
          class="composer-textarea"
          rows={2}
          placeholder="Write a beat, mix tracks, or drop a WAV/MP3 sample..."
          aria-label="Studio prompt"
          value={state.composerText}
          onInput={(e) => controller.setComposerText(e.currentTarget.value)}
          onKeyDown={(e) => controller.composerKeyDown(e)}
        />
        <div class="composer-foot">
          <div class="composer-tools">
            <input
              ref={fileInput}
              type="file"
              class="file-input"
              hidden
              multiple
              accept={AUDIO_PICKER_ACCEPT}
              tabIndex={-1}
              onChange={(e) => onPicked(e.currentTarget)}
            />
            <button
              type="button"
              class="btn btn-xs btn-ghost"
              title={ATTACH_AUDIO_TOOLTIP}
              disabled={state.busy}
              onClick={() => fileInput.current?.click()}
            >
              <Paperclip size={13} aria-hidden="true" />
              Audio
            </button>
            <span class="composer-hint">Enter to send · Shift+Enter newline</span>
          </div>
          {state.busy ? (
            <button
              key="stop"
              type="button"
              class="btn btn-xs"
              aria-label="Stop turn"
              title="Stop the current Tavlo turn"
              onClick={() => controller.stop()}
            >
              <X size={13} aria-hidden="true" />
              Stop
            </button>
          ) : (
            <button
              key="send"
              type="button"
              class="btn btn-amber btn-icon"
              aria-label="Send prompt"
              disabled={!canSend}
              onClick={() => void controller.requestSend()}
            >
              <ArrowUp size={15} aria-hidden="true" />
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
