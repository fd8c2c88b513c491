import { createContext } from "preact";
import { copyText, type CopyText } from "./clipboard";

/** What an answer's controls can ask of the sidebar. */
export interface AnswerActions {
  openLink(url: string): void;
  /** Rejects with the native message when the file cannot be shown. */
  revealRender(path: string): Promise<void>;
  retry(turnId: string): void;
  edit(turnId: string): void;
  copy: CopyText;
}

const inert = () => undefined;

export const AnswerActionsContext = createContext<AnswerActions>({
  openLink: inert,
  revealRender: () => Promise.resolve(),
  retry: inert,
  edit: inert,
  copy: copyText,
});

/** The time source for elapsed-time displays; tests give their own. */
export interface Clock {
  now(): number;
  /** Calls `tick` every `ms` until the returned function is called. */
  every(ms: number, tick: () => void): () => void;
}

export const systemClock: Clock = {
  now: () => Date.now(),
  every: (ms, tick) => {
    const handle = setInterval(tick, ms);
    return () => clearInterval(handle);
  },
};

export const ClockContext = createContext<Clock>(systemClock);
