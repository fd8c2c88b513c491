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

// A closure rather than a class: the engine optimises its state as plain variables, and a
// parser per turn does not send the optimised code back to be compiled again.
export function createSseParser(): SseParser {
  // Pieces of the line that is not finished yet, kept apart so that they are joined once.
  let pending: string[] = [];
  // The last character fed was a CR: a LF at the start of the next chunk ends no new line.
  let afterCr = false;
  let started = false;
  let eventName = DEFAULT_EVENT;
  let data = "";
  let dataLines = 0;

  function dispatch(events: SseEvent[]): void {
    if (dataLines > 0) events.push({ event: eventName, data });
    eventName = DEFAULT_EVENT;
    data = "";
    dataLines = 0;
  }

  function addData(value: string): void {
    data = dataLines === 0 ? value : `${data}\n${value}`;
    dataLines++;
  }

  function line(text: string, start: number, end: number, events: SseEvent[]): void {
    if (start === end) {
      dispatch(events);
      return;
    }
    if (text.charCodeAt(start) === COLON) return;
    if (isData(text, start) && start + 5 <= end) {
      addData(valueAfter(text, start + 5, end));
    } else if (isEvent(text, start) && start + 6 <= end) {
      eventName = eventNameAfter(text, start + 6, end);
    } else {
      // Rare fields: only the line itself is searched for its colon.
      const whole = text.slice(start, end);
      const colon = whole.indexOf(":");
      const field = colon < 0 ? whole : whole.slice(0, colon);
      const value = colon < 0 ? "" : whole.slice(colon + 1);
      // A field without a colon has an empty value; id and retry serve no reconnection here.
      if (field === "data") addData(value.trimStart());
      else if (field === "event") eventName = value.trim();
    }
  }

  // Where the text after the line ending at end starts; a CR LF is one ending.
  function after(chunk: string, end: number): number {
    if (chunk.charCodeAt(end) !== CR) return end + 1;
    if (end + 1 === chunk.length) {
      afterCr = true;
      return end + 1;
    }
    return chunk.charCodeAt(end + 1) === LF ? end + 2 : end + 1;
  }

  function feed(chunk: string): SseEvent[] {
    const events: SseEvent[] = [];
    const length = chunk.length;
    if (length === 0) return events;
    let pos = 0;
    if (!started) {
      started = true;
      if (chunk.charCodeAt(0) === BOM) pos = 1;
    }
    if (afterCr) {
      afterCr = false;
      if (chunk.charCodeAt(pos) === LF) pos++;
    }
    // Each search resumes past its last hit, so the chunk is scanned once for each terminator.
    let cr = chunk.indexOf("\r", pos);
    let lf = chunk.indexOf("\n", pos);
    if (pending.length > 0) {
      if (lf < 0 && cr < 0) {
        pending.push(pos === 0 ? chunk : chunk.slice(pos));
        return events;
      }
      const end = cr >= 0 && (lf < 0 || cr < lf) ? cr : lf;
      pending.push(chunk.slice(pos, end));
      const joined = pending.join("");
      pending = [];
      line(joined, 0, joined.length, events);
      pos = after(chunk, end);
      if (cr >= 0 && cr < pos) cr = chunk.indexOf("\r", pos);
      if (lf >= 0 && lf < pos) lf = chunk.indexOf("\n", pos);
    }
    while (cr >= 0) {
      const end = lf < 0 || cr < lf ? cr : lf;
      line(chunk, pos, end, events);
      pos = after(chunk, end);
      if (cr < pos) cr = chunk.indexOf("\r", pos);
      if (lf >= 0 && lf < pos) lf = chunk.indexOf("\n", pos);
    }
    // No CR in the rest: the usual case, kept tight.
    while (lf >= 0) {
      if (lf === pos) {
        dispatch(events);
      } else if (isData(chunk, pos)) {
        const value = valueAfter(chunk, pos + 5, lf);
        if (dataLines === 0 && chunk.charCodeAt(lf + 1) === LF) {
          // One data line and its blank line: the event is complete without building it up.
          events.push({ event: eventName, data: value });
          eventName = DEFAULT_EVENT;
          pos = lf + 2;
          lf = chunk.indexOf("\n", pos);
          continue;
        }
        addData(value);
      } else if (isEvent(chunk, pos)) {
        eventName = eventNameAfter(chunk, pos + 6, lf);
      } else {
        line(chunk, pos, lf, events);
      }
      pos = lf + 1;
      lf = chunk.indexOf("\n", pos);
    }
    if (pos < length) pending.push(pos === 0 ? chunk : chunk.slice(pos));
    return events;
  }

  function end(): SseEvent[] {
    const events: SseEvent[] = [];
    if (pending.length > 0) {
      const joined = pending.join("");
      pending = [];
      line(joined, 0, joined.length, events);
    }
    dispatch(events);
    reset();
    return events;
  }

  function reset(): void {
    pending = [];
    afterCr = false;
    started = false;
    eventName = DEFAULT_EVENT;
    data = "";
    dataLines = 0;
  }

  return { feed, end, reset };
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
