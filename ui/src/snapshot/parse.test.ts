import { describe, expect, it } from "vitest";
import { parseProjectSnapshot, toFiniteNumber } from "./parse";

const line = (value: unknown) => `__TAVLO_SNAP__:${JSON.stringify(value)}`;

describe("toFiniteNumber", () => {
  it.each([
    [5.5, 0, 5.5],
    [-2, 0, -2],
    ["3.25", 0, 3.25],
    [" 12 ", 0, 12],
    ["", 7, 0],
    ["  ", 7, 0],
    [null, 7, 0],
    [false, 7, 0],
    [true, 7, 1],
    [undefined, 7, 7],
    [{}, 7, 7],
    [[], 7, 7],
    [[4], 7, 7],
    ["abc", 7, 7],
    [Number.NaN, 7, 7],
    [Number.POSITIVE_INFINITY, 7, 7],
    ["1e400", 7, 7],
  ])("%j with default %j gives %j", (value, fallback, result) => {
    expect(toFiniteNumber(value, fallback)).toBe(result);
  });
});

describe("parseProjectSnapshot", () => {
  it.each([
    ["empty output", ""],
    ["no marker", 'print("hello")\n{"tempo":120}'],
    ["nothing after the marker", "__TAVLO_SNAP__:   "],
    ["broken JSON", "__TAVLO_SNAP__:{tempo"],
    ["null", "__TAVLO_SNAP__:null"],
    ["a list", "__TAVLO_SNAP__:[1]"],
    ["a scalar", "__TAVLO_SNAP__:120"],
    ["tempo 0", line({ tempo: 0 })],
    ["negative tempo", line({ tempo: -5 })],
    ["non-numeric tempo", line({ tempo: "fast" })],
    ["missing tempo", line({ channels: [] })],
  ])("%s gives none", (_, output) => {
    expect(parseProjectSnapshot(output)).toBeNull();
  });

  it("uses the last marker line, even with text before the marker", () => {
    const output = `${line({ tempo: 90 })}\r\nnoise\r\nlog: ${line({ tempo: "140.5" })}  \r\ntrailing\r\n`;
    expect(parseProjectSnapshot(output)).toEqual({ tempo: 140.5, channels: [], patterns: [], mixer: [] });
  });

  it("keeps only object entries and fills missing fields with defaults", () => {
    const snapshot = parseProjectSnapshot(
      line({
        tempo: 142,
        channels: [
          null,
          7,
          { name: "C:\\Samples\\Kick 01.wav", kind_or_source: "/Users/ana/kick.wav", volume: "0.5", pan: null, muted: "yes" },
          { index: "4.9", name: "Kick / Snare", mixer_track: "3.7", volume: "loud" },
        ],
        patterns: [{ name: "Hook" }, "x", { number: 5, length: "8", note_count: -4, pitch_summary: "C5@[0] /home/ana/x/ref.mid" }],
        mixer: [{ name: null, effects: ["Fruity Limiter", "", "/Library/VST/Pro-Q 3.vst", null] }, { index: 3, effects: "Reverb" }],
        extra: true,
      }),
    );
    expect(snapshot).toEqual({
      tempo: 142,
      channels: [
        { index: 0, name: "Kick 01.wav", kind_or_source: "kick.wav", volume: 0.5, pan: 0, muted: true, mixer_track: null },
        { index: 4, name: "Kick / Snare", kind_or_source: "", volume: 0, pan: 0, muted: false, mixer_track: 3 },
      ],
      patterns: [
        { number: 1, name: "Hook", length: 0, note_count: 0, pitch_summary: "" },
        { number: 5, name: "", length: 8, note_count: 0, pitch_summary: "C5@[0] ref.mid" },
      ],
      mixer: [
        { index: 0, name: "", volume: 0, pan: 0, muted: false, effects: ["Fruity Limiter", "Pro-Q 3.vst"] },
        { index: 3, name: "", volume: 0, pan: 0, muted: false, effects: [] },
      ],
    });
  });

  it("takes a missing channel index from the position among kept entries", () => {
    const snapshot = parseProjectSnapshot(line({ tempo: 120, channels: [null, { name: "a" }, "x", { name: "b" }], mixer: [[], { name: "m" }] }));
    expect(snapshot?.channels.map((c) => c.index)).toEqual([0, 1]);
    expect(snapshot?.mixer.map((m) => m.index)).toEqual([0]);
  });
});
