import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { createSseParser, parseSseStream, type SseEvent } from "./sse";

const pairs = (events: SseEvent[]) => events.map((e) => [e.event, e.data]);

function feedPieces(pieces: string[]): SseEvent[] {
  const parser = createSseParser();
  const events = pieces.flatMap((piece) => parser.feed(piece));
  return [...events, ...parser.end()];
}

function cutAt(text: string, cuts: number[]): string[] {
  const at = [...new Set(cuts.map((c) => c % (text.length + 1)))].sort((a, b) => a - b);
  return [...at, text.length].map((end, i) => text.slice(i === 0 ? 0 : at[i - 1], end));
}

// The event-stream rules written the plain way: split into lines, then read each line.
function plainModel(text: string): Array<[string, string]> {
  const events: Array<[string, string]> = [];
  let name = "message";
  let data: string[] = [];
  const dispatch = () => {
    if (data.length > 0) events.push([name, data.join("\n")]);
    name = "message";
    data = [];
  };
  for (const line of text.replace(/^\uFEFF/, "").split(/\r\n|\r|\n/)) {
    if (line === "") dispatch();
    else if (!line.startsWith(":")) {
      const colon = line.indexOf(":");
      const field = colon < 0 ? line : line.slice(0, colon);
      const value = colon < 0 ? "" : line.slice(colon + 1);
      if (field === "data") data.push(value.trimStart());
      else if (field === "event") name = value.trim();
    }
  }
  dispatch();
  return events;
}

// Text made mostly of the stream's own syntax, so that random streams hold many events.
const syntaxText = fc
  .array(
    fc.oneof(
      fc.constantFrom("\r", "\n", "\r\n", "\n\n", ":", " ", "\t", "data", "data:", "data: ", "event:", "event: e ", "id: 1", "retry: 9", "\uFEFF"),
      fc.string({ maxLength: 6 }),
      fc.string({ unit: "binary", maxLength: 6 }),
    ),
    { maxLength: 60 },
  )
  .map((parts) => parts.join(""));

// Whole lines with every kind of line end, so that events of several lines, and CR LF pairs
// between them, are common rather than lucky.
const lineText = fc.oneof(
  fc.constantFrom("", "", "data", "data:", "event: e", "event:f", ": c", "id: 1"),
  fc.string({ maxLength: 6 }).map((value) => `data: ${value}`),
);
const linedText = fc
  .array(fc.tuple(lineText, fc.constantFrom("\r", "\n", "\r\n")), { maxLength: 30 })
  .map((lines) => lines.map(([text, end]) => text + end).join(""));

const streamText = fc.oneof(syntaxText, linedText);

const cuts = fc.array(fc.nat(), { maxLength: 40 });

// Characters the parser's string operations walk over: searched, copied or joined. Runs that
// scan what they already scanned show up here as work growing faster than the input.
function stringWork(run: () => void): number {
  const proto = String.prototype;
  const { indexOf, slice, trim, trimStart } = proto;
  const join = Array.prototype.join;
  let work = 0;
  proto.indexOf = function (this: string, search: string, from?: number) {
    const start = Math.max(0, from ?? 0);
    const found = indexOf.call(this, search, start);
    work += (found < 0 ? this.length : found + search.length) - start;
    return found;
  };
  proto.slice = function (this: string, start?: number, end?: number) {
    const part = slice.call(this, start, end);
    work += part.length;
    return part;
  };
  proto.trim = function (this: string) {
    work += this.length;
    return trim.call(this);
  };
  proto.trimStart = function (this: string) {
    work += this.length;
    return trimStart.call(this);
  };
  Array.prototype.join = function (this: unknown[], separator?: string) {
    const joined = join.call(this, separator);
    work += joined.length;
    return joined;
  };
  try {
    run();
  } finally {
    Object.assign(proto, { indexOf, slice, trim, trimStart });
    Array.prototype.join = join;
  }
  return work;
}

describe("SseParser", () => {
  const cases: Array<[string, string, Array<[string, string]>]> = [
    ["one event", "data: a\n\n", [["message", "a"]]],
    ["one space or many after data:", "data: x\n\ndata:     x\n\ndata:x\n\n", [["message", "x"], ["message", "x"], ["message", "x"]]],
    ["any leading white space after data:, trailing kept", "data:\t\u00a0 x  \n\n", [["message", "x  "]]],
    ["two data lines joined by a line feed", "data: a\ndata:   b\n\n", [["message", "a\nb"]]],
    ["empty data lines count", "data:\ndata:\n\n", [["message", "\n"]]],
    ["a colon inside the value stays", "data: a: b\n\n", [["message", "a: b"]]],
    ["event name trimmed, later line wins", "event: a\nevent:  b  \ndata: x\n\n", [["b", "x"]]],
    ["the event name ends with its block", "event: e\n\ndata: x\n\n", [["message", "x"]]],
    ["event without data yields nothing", "event: turn_start\n\n", []],
    ["comments, id and retry ignored", ": hi\nid: 7\nretry: 10\n:data: no\nevent: e\ndata: x\n\n", [["e", "x"]]],
    ["a field without a colon has an empty value", "data\ndata: x\n\nevent\ndata\n\n", [["message", "\nx"], ["", ""]]],
    ["unknown fields ignored", "datum: x\ndata : y\nevents: z\n\n", []],
    ["blank blocks skipped", "  \n\n\n\ndata: a\n\n", [["message", "a"]]],
    ["CR LF ends lines", "event: e\r\ndata: a\r\n\r\n", [["e", "a"]]],
    ["a lone CR ends a line", "data: a\rdata: b\r\rdata: c\n\r", [["message", "a\nb"], ["message", "c"]]],
    ["LF CR is two line ends", "data: a\n\rdata: b\n\n", [["message", "a"], ["message", "b"]]],
    ["a leading byte-order mark is dropped, once", "\uFEFFdata: a\n\n\uFEFFdata: b\n\n", [["message", "a"]]],
    ["a last event without its blank line still counts", "data: a\n\ndata: b", [["message", "a"], ["message", "b"]]],
    ["a last line ended by CR still counts", "event: e\ndata: b\r", [["e", "b"]]],
    ["a last block without data yields nothing", "data: a\n\nevent: e\n", [["message", "a"]]],
  ];

  it.each(cases)("%s", (_, text, events) => {
    expect(pairs(parseSseStream(text))).toEqual(events);
    expect(pairs(parseSseStream(text))).toEqual(plainModel(text));
  });

  it("gives the same events when fed the text in two pieces at any point", () => {
    const text = "\uFEFF: c\r\nevent: a\r\ndata: 1\r\n\r\nevent: b\r\ndata: 2\rdata:  3\r\rdata: 4\n\ndata: 5";
    const whole = parseSseStream(text);
    expect(pairs(whole)).toEqual([["a", "1"], ["b", "2\n3"], ["message", "4"], ["message", "5"]]);
    for (let cut = 0; cut <= text.length; cut++) {
      expect(feedPieces([text.slice(0, cut), text.slice(cut)])).toEqual(whole);
    }
    expect(feedPieces(Array.from(text))).toEqual(whole);
  });

  it("hands each event out as soon as its blank line arrives", () => {
    const parser = createSseParser();
    expect(parser.feed("data: a\n")).toEqual([]);
    expect(parser.feed("\ndata: b\r")).toEqual([{ event: "message", data: "a" }]);
    // The LF may still belong to the CR before it: it ends no second line.
    expect(parser.feed("\n")).toEqual([]);
    expect(parser.feed("\r\n")).toEqual([{ event: "message", data: "b" }]);
  });

  it("starts afresh after end and after reset", () => {
    const parser = createSseParser();
    parser.feed("event: e\ndata: a");
    expect(parser.end()).toEqual([{ event: "e", data: "a" }]);
    expect(parser.feed("\uFEFFdata: b\n\n")).toEqual([{ event: "message", data: "b" }]);
    parser.feed("event: e\ndata: half\r");
    parser.reset();
    expect(parser.feed("\uFEFFdata: c\n\n")).toEqual([{ event: "message", data: "c" }]);
  });

  it("gives the same events however the stream is split, as the plain line rules say", () => {
    fc.assert(
      fc.property(streamText, cuts, (text, at) => {
        const whole = parseSseStream(text);
        expect(pairs(whole)).toEqual(plainModel(text));
        expect(feedPieces(cutAt(text, at))).toEqual(whole);
        // Every boundary at once, a CR LF split among them.
        expect(feedPieces(Array.from(text))).toEqual(whole);
      }),
      { numRuns: 500 },
    );
  });

  it("never throws on any text, and its work grows linearly with the text", () => {
    const anyText = fc.oneof(streamText, fc.string({ unit: "binary", maxLength: 400 }));
    fc.assert(
      fc.property(anyText, cuts, (text, at) => {
        const pieces = cutAt(text, at);
        const work = stringWork(() => feedPieces(pieces));
        expect(work).toBeLessThanOrEqual(8 * text.length + 4 * pieces.length);
      }),
      { numRuns: 300 },
    );
  });

  it.each([
    ["one 1 MiB data line", `event: text_delta\ndata: {"delta":"${"x".repeat(1 << 20)}"}\n\n`],
    ["a 1 MiB stretch without any line end", `data: ${"x".repeat(1 << 20)}`],
    ["a 256 KiB run of CRs", `${"\r".repeat(1 << 18)}data: a\n\n`],
    ["256 KiB of bare field lines", `${"id\n".repeat(1 << 16)}data: a\n\n`],
  ])("%s in 1 KiB chunks costs linear work", (_, text) => {
    const pieces = text.match(/[^]{1,1024}/g) ?? [];
    let events: SseEvent[] = [];
    const work = stringWork(() => {
      events = feedPieces(pieces);
    });
    expect(events).toHaveLength(1);
    expect(work).toBeLessThanOrEqual(8 * text.length + 4 * pieces.length);
  });
});
