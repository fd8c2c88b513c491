import { describe, expect, it } from "vitest";
import { parseSseBuffer } from "./sse";

describe("parseSseBuffer", () => {
  const cases: Array<[string, string, Array<[string, string]>, string]> = [
    ["one event", "data: a\n\n", [["message", "a"]], ""],
    ["one space or many after data:", "data: x\n\ndata:     x\n\ndata:x\n\n", [["message", "x"], ["message", "x"], ["message", "x"]], ""],
    ["two data lines joined by a line feed", "data: a\ndata:   b\n\n", [["message", "a\nb"]], ""],
    ["event name trimmed, later line wins", "event: a\nevent:  b  \ndata: x\n\n", [["b", "x"]], ""],
    ["event without data yields nothing", "event: turn_start\n\n", [], ""],
    ["comments, id, retry and bare field lines ignored", ": hi\nid: 7\nretry: 10\ndata\nevent: e\ndata: x\n\n", [["e", "x"]], ""],
    ["blank blocks skipped", "  \n\n\n\ndata: a\n\n", [["message", "a"]], ""],
    ["CR LF normalised", "event: e\r\ndata: a\r\n\r\n", [["e", "a"]], ""],
    ["unfinished block is the remainder", "data: a\n\nevent: e\ndata: b\n", [["message", "a"]], "event: e\ndata: b\n"],
    ["remainder is normalised, a lone CR kept", "data: a\r\n\r", [], "data: a\n\r"],
    ["lone CR is not a line break", "data: a\rdata: b\n\n", [["message", "a\rdata: b"]], ""],
  ];

  it.each(cases)("%s", (_, text, events, remainder) => {
    const parsed = parseSseBuffer(text);
    expect(parsed.events.map((e) => [e.event, e.data])).toEqual(events);
    expect(parsed.remainder).toBe(remainder);
  });

  it("gives the same events when fed the text in two pieces at any point", () => {
    const text = ": c\r\nevent: a\r\ndata: 1\r\n\r\nevent: b\r\ndata: 2\r\ndata:  3\r\n\r\ndata: 4\n\n";
    const whole = parseSseBuffer(text).events;
    expect(whole).toHaveLength(3);
    for (let cut = 0; cut <= text.length; cut++) {
      const first = parseSseBuffer(text.slice(0, cut));
      const second = parseSseBuffer(first.remainder + text.slice(cut));
      expect([...first.events, ...second.events]).toEqual(whole);
      expect(second.remainder).toBe("");
    }
  });
});
