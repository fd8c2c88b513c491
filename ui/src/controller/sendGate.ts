// Sending while FL Studio is not connected mostly ends in a failed tool call: the producer is
// asked first, with the way to setup one click away, and may still send.
import { Store } from "./store";

/** A send held back; `promptText` as the turn's `send` takes it (none: the composer's text). */
export interface NotReadyPrompt {
  promptText?: string;
}

export interface SendGateState {
  notReadyPrompt: NotReadyPrompt | null;
}

export interface SendGateHooks {
  /** Whether the last connection check said FL Studio is ready, or none has answered yet. */
  ready(): boolean;
  /** Whether a send would start a turn now (signed in, nothing running). */
  canSend(): boolean;
  send(promptText?: string): Promise<void>;
  openSetup(): void;
}

export class SendGate extends Store<SendGateState> {
  constructor(private readonly hooks: SendGateHooks) {
    super({ notReadyPrompt: null });
  }

  /** A send the producer asked for: the Send button, Enter or a starter chip. */
  request(promptText?: string): Promise<void> {
    if (!this.hooks.ready() && this.hooks.canSend()) {
      this.set({ notReadyPrompt: { promptText } });
      return Promise.resolve();
    }
    this.dismiss();
    return this.hooks.send(promptText);
  }

  sendAnyway(): Promise<void> {
    const held = this.state.notReadyPrompt;
    if (!held) return Promise.resolve();
    this.dismiss();
    return this.hooks.send(held.promptText);
  }

  openSetup(): void {
    this.dismiss();
    this.hooks.openSetup();
  }

  dismiss(): void {
    if (this.state.notReadyPrompt !== null) this.set({ notReadyPrompt: null });
  }
}
