// Server-sent events as the gateway writes them, parsed as the text arrives. Every character is
// looked at a bounded number of times however the stream is cut into chunks, so one event of
// many megabytes costs no more per byte than many small ones.

export interface SseEvent {
  event: string;
  data: string;
}

const LF = 10;
const CR = 13;
const COLON = 58;
const BOM = 0xfeff;
const DEFAULT_EVENT = "message";

export interface SseParser {
  /** The events completed by this piece of text, in stream order. */
  feed(chunk: string): SseEvent[];
  /** The stream has ended: a last event without its blank line still counts. Starts afresh. */
  end(): SseEvent[];
  /** Forgets everything fed so far, as for a new stream. */
  reset(): void;
}

// Pieces of the unfinished line are kept apart so that they are joined once; afterCr: the last
// character fed was a CR, so a LF at the start of the next chunk ends no new line.
interface State {
  pending: string[];
  afterCr: boolean;
  started: boolean;
  eventName: string;
  data: string;
  dataLines: number;
}

function dispatch(st: State, events: SseEvent[]): void {
  if (st.dataLines > 0) events.push({ event: st.eventName, data: st.data });
  st.eventName = DEFAULT_EVENT;
  st.data = "";
  st.dataLines = 0;
}

function addData(st: State, value: string): void {
  st.data = st.dataLines === 0 ? value : `${st.data}\n${value}`;
  st.dataLines++;
}

function line(st: State, text: string, start: number, end: number, events: SseEvent[]): void {
  if (start === end) {
    dispatch(st, events);
    return;
  }
  if (text.charCodeAt(start) === COLON) return;
  if (isData(text, start) && start + 5 <= end) {
    addData(st, valueAfter(text, start + 5, end));
  } else if (isEvent(text, start) && start + 6 <= end) {
    st.eventName = eventNameAfter(text, start + 6, end);
  } else {
    // Rare fields: only the line itself is searched for its colon.
    const whole = text.slice(start, end);
    const colon = whole.indexOf(":");
    const field = colon < 0 ? whole : whole.slice(0, colon);
    const value = colon < 0 ? "" : whole.slice(colon + 1);
    // A field without a colon has an empty value; id and retry serve no reconnection here.
    if (field === "data") addData(st, value.trimStart());
    else if (field === "event") st.eventName = value.trim();
  }
}

// Where the text after the line ending at end starts; a CR LF is one ending.
function after(st: State, chunk: string, end: number): number {
  if (chunk.charCodeAt(end) !== CR) return end + 1;
  if (end + 1 === chunk.length) {
    st.afterCr = true;
    return end + 1;
  }
  return chunk.charCodeAt(end + 1) === LF ? end + 2 : end + 1;
}

function feedText(st: State, chunk: string): SseEvent[] {
  const events: SseEvent[] = [];
  const length = chunk.length;
  if (length === 0) return events;
  let pos = 0;
  if (!st.started) {
    st.started = true;
    if (chunk.charCodeAt(0) === BOM) pos = 1;
  }
  if (st.afterCr) {
    st.afterCr = false;
    if (chunk.charCodeAt(pos) === LF) pos++;
  }
  // Each search resumes past its last hit, so the chunk is scanned once for each terminator.
  let cr = chunk.indexOf("\r", pos);
  let lf = chunk.indexOf("\n", pos);
  if (st.pending.length > 0) {
    if (lf < 0 && cr < 0) {
      st.pending.push(pos === 0 ? chunk : chunk.slice(pos));
      return events;
    }
    const end = cr >= 0 && (lf < 0 || cr < lf) ? cr : lf;
    st.pending.push(chunk.slice(pos, end));
    const joined = st.pending.join("");
    st.pending = [];
    line(st, joined, 0, joined.length, events);
    pos = after(st, chunk, end);
    if (cr >= 0 && cr < pos) cr = chunk.indexOf("\r", pos);
    if (lf >= 0 && lf < pos) lf = chunk.indexOf("\n", pos);
  }
  while (cr >= 0) {
    const end = lf < 0 || cr < lf ? cr : lf;
    line(st, chunk, pos, end, events);
    pos = after(st, chunk, end);
    if (cr < pos) cr = chunk.indexOf("\r", pos);
    if (lf >= 0 && lf < pos) lf = chunk.indexOf("\n", pos);
  }
  // No CR in the rest: the usual case, kept tight.
  while (lf >= 0) {
    if (lf === pos) {
      dispatch(st, events);
    } else if (isData(chunk, pos)) {
      const value = valueAfter(chunk, pos + 5, lf);
      if (st.dataLines === 0 && chunk.charCodeAt(lf + 1) === LF) {
        // One data line and its blank line: the event is complete without building it up.
        events.push({ event: st.eventName, data: value });
        st.eventName = DEFAULT_EVENT;
        pos = lf + 2;
        lf = chunk.indexOf("\n", pos);
        continue;
      }
      addData(st, value);
    } else if (isEvent(chunk, pos)) {
      st.eventName = eventNameAfter(chunk, pos + 6, lf);
    } else {
      line(st, chunk, pos, lf, events);
    }
    pos = lf + 1;
    lf = chunk.indexOf("\n", pos);
  }
  if (pos < length) st.pending.push(pos === 0 ? chunk : chunk.slice(pos));
  return events;
}

function endText(st: State): SseEvent[] {
  const events: SseEvent[] = [];
  if (st.pending.length > 0) {
    const joined = st.pending.join("");
    st.pending = [];
    line(st, joined, 0, joined.length, events);
  }
  dispatch(st, events);
  resetState(st);
  return events;
}

function resetState(st: State): void {
  st.pending = [];
  st.afterCr = false;
  st.started = false;
  st.eventName = DEFAULT_EVENT;
  st.data = "";
  st.dataLines = 0;
}

// Module functions over a plain state record rather than a closure or class per parser: a
// parser per turn then reuses the code the engine optimised for the turns before.
export function createSseParser(): SseParser {
  const st: State = {
    pending: [],
    afterCr: false,
    started: false,
    eventName: DEFAULT_EVENT,
    data: "",
    dataLines: 0,
  };
  return {
    feed: (chunk) => feedText(st, chunk),
    end: () => endText(st),
    reset: () => resetState(st),
  };
}

// Field names compared code by code: no substring for the two fields of nearly every line.
function isData(text: string, at: number): boolean {
  return (
    text.charCodeAt(at) === 100 &&
    text.charCodeAt(at + 1) === 97 &&
    text.charCodeAt(at + 2) === 116 &&
    text.charCodeAt(at + 3) === 97 &&
    text.charCodeAt(at + 4) === COLON
  );
}

function isEvent(text: string, at: number): boolean {
  return (
    text.charCodeAt(at) === 101 &&
    text.charCodeAt(at + 1) === 118 &&
    text.charCodeAt(at + 2) === 101 &&
    text.charCodeAt(at + 3) === 110 &&
    text.charCodeAt(at + 4) === 116 &&
    text.charCodeAt(at + 5) === COLON
  );
}

function isPlain(code: number): boolean {
  return code > 32 && code < 127;
}

// The name without white space at either end; " text_delta" needs no second pass.
function eventNameAfter(text: string, from: number, end: number): string {
  const start = text.charCodeAt(from) === 32 ? from + 1 : from;
  if (start >= end) return "";
  const name = text.slice(start, end);
  return isPlain(text.charCodeAt(start)) && isPlain(text.charCodeAt(end - 1)) ? name : name.trim();
}

function valueAfter(text: string, from: number, end: number): string {
  const start = text.charCodeAt(from) === 32 ? from + 1 : from;
  const value = text.slice(start, end);
  return start < end && !isPlain(text.charCodeAt(start)) ? value.trimStart() : value;
}

/** Every event of a whole stream, as the turn client would see it. */
export function parseSseStream(text: string): SseEvent[] {
  const parser = createSseParser();
  return [...parser.feed(text), ...parser.end()];
}
