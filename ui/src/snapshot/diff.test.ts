import { describe, expect, it } from "vitest";
import { MAX_HUMAN_EDITS, describeFxChange, diffProjectSnapshots } from "./diff";
import type { ProjectSnapshot, SnapshotChannel, SnapshotMixerTrack, SnapshotPattern } from "./types";

const ch = (index: number, over: Partial<SnapshotChannel> = {}): SnapshotChannel => ({
  index,
  name: "Kick",
  kind_or_source: "kick.wav",
  volume: 0.8,
  pan: 0,
  muted: false,
  mixer_track: 0,
  ...over,
});
const pat = (number: number, over: Partial<SnapshotPattern> = {}): SnapshotPattern => ({
  number,
  name: "Hook",
  length: 16,
  note_count: 4,
  pitch_summary: "C5 E5@[0,1]",
  ...over,
});
const ins = (index: number, over: Partial<SnapshotMixerTrack> = {}): SnapshotMixerTrack => ({
  index,
  name: index === 0 ? "Master" : `Insert ${index}`,
  volume: 0.8,
  pan: 0,
  muted: false,
  effects: [],
  ...over,
});
const snap = (over: Partial<ProjectSnapshot> = {}): ProjectSnapshot => ({
  tempo: 120,
  channels: [],
  patterns: [],
  mixer: [],
  ...over,
});

type Row = [string, string, string, string]; // category, target, kind, detail

function edits(before: ProjectSnapshot, after: ProjectSnapshot): Row[] {
  return (diffProjectSnapshots(before, after)?.edits ?? []).map((e) => [e.category, e.target, e.kind, e.detail]);
}

describe("diffProjectSnapshots", () => {
  const cases: Array<[string, ProjectSnapshot, ProjectSnapshot, Row[]]> = [
    ["tempo", snap(), snap({ tempo: 142.25 }), [["tempo", "Master Tempo", "tempo_changed", "Changed tempo from 120.0 to 142.3 BPM"]]],
    ["tempo 120 -> 120.05 is noise", snap(), snap({ tempo: 120.05 }), []],
    [
      "channel added, with and without a source",
      snap(),
      snap({ channels: [ch(2, { kind_or_source: "/Users/ana/kick.wav" }), ch(3, { name: "", kind_or_source: "" })] }),
      [
        ["channel", "Channel 2 (Kick)", "channel_added", 'Added channel "Kick" (kick.wav)'],
        ["channel", "Channel 3 (Channel 3)", "channel_added", 'Added channel "Channel 3"'],
      ],
    ],
    ["channel removed", snap({ channels: [ch(1)] }), snap(), [["channel", "Channel 1 (Kick)", "channel_removed", 'Removed channel "Kick"']]],
    [
      "sample swapped and the channel renamed after it",
      snap({ channels: [ch(1)] }),
      snap({ channels: [ch(1, { name: "snare", kind_or_source: "snare.wav" })] }),
      [["channel", "Channel 1 (snare)", "source_changed", 'Swapped source on "snare" from "kick.wav" to "snare.wav"']],
    ],
    [
      "sample swapped and the channel renamed to something else",
      snap({ channels: [ch(1)] }),
      snap({ channels: [ch(1, { name: "Snare Top", kind_or_source: "snare.wav" })] }),
      [
        ["channel", "Channel 1 (Snare Top)", "source_changed", 'Swapped source on "Snare Top" from "kick.wav" to "snare.wav"'],
        ["channel", "Channel 1 (Snare Top)", "channel_renamed", 'Renamed channel 1 from "Kick" to "Snare Top"'],
      ],
    ],
    [
      "an empty source reads as the display name",
      snap({ channels: [ch(1, { name: "Lead", kind_or_source: "" })] }),
      snap({ channels: [ch(1, { name: "Lead", kind_or_source: "Serum" })] }),
      [["channel", "Channel 1 (Lead)", "source_changed", 'Swapped source on "Lead" from "Lead" to "Serum"']],
    ],
    [
      "renamed, with volume, pan, mute and routing",
      snap({ channels: [ch(1, { pan: 0.1 })] }),
      snap({ channels: [ch(1, { name: "Kick 2", volume: 0.65, pan: -0.25, muted: true, mixer_track: 3 })] }),
      [
        ["channel", "Channel 1 (Kick 2)", "channel_renamed", 'Renamed channel 1 from "Kick" to "Kick 2"'],
        ["channel", "Channel 1 (Kick 2)", "volume_changed", 'Changed "Kick 2" channel volume from 80% to 65%'],
        ["channel", "Channel 1 (Kick 2)", "pan_changed", 'Changed "Kick 2" channel pan from 10% R to 25% L'],
        ["channel", "Channel 1 (Kick 2)", "mute_toggled", 'Muted channel "Kick 2"'],
        ["channel", "Channel 1 (Kick 2)", "routing_changed", 'Routed channel "Kick 2" from Insert 0 to Insert 3'],
      ],
    ],
    ["unmuted", snap({ channels: [ch(1, { muted: true })] }), snap({ channels: [ch(1)] }), [["channel", "Channel 1 (Kick)", "mute_toggled", 'Unmuted channel "Kick"']]],
    ["volume 0.8 -> 0.82 and pan 0.3 -> 0.28 are noise", snap({ channels: [ch(1, { pan: 0.3 })] }), snap({ channels: [ch(1, { volume: 0.82, pan: 0.28 })] }), []],
    // Differences of exactly the threshold (exact in double precision) are reported.
    ["tempo moved by exactly 0.05", snap({ tempo: 0.05 }), snap({ tempo: 0.1 }), [["tempo", "Master Tempo", "tempo_changed", "Changed tempo from 0.1 to 0.1 BPM"]]],
    [
      "channel volume and pan moved by exactly 0.02",
      snap({ channels: [ch(1, { volume: 0.02 })] }),
      snap({ channels: [ch(1, { volume: 0.04, pan: 0.02 })] }),
      [
        ["channel", "Channel 1 (Kick)", "volume_changed", 'Changed "Kick" channel volume from 2% to 4%'],
        ["channel", "Channel 1 (Kick)", "pan_changed", 'Changed "Kick" channel pan from center to 2% R'],
      ],
    ],
    [
      "pattern length moved by exactly 0.05",
      snap({ patterns: [pat(1, { length: 0.05 })] }),
      snap({ patterns: [pat(1, { length: 0.1 })] }),
      [["pattern", "Pattern 1 (Hook)", "length_changed", 'Changed pattern "Hook" length from 0.05 to 0.1 beats']],
    ],
    [
      "insert fader and pan moved by exactly 0.02",
      snap({ mixer: [ins(1, { volume: 0, pan: -0.02 })] }),
      snap({ mixer: [ins(1, { volume: 0.02, pan: 0 })] }),
      [
        ["mixer", "Insert 1 (Insert 1)", "volume_changed", "Changed Insert 1 (Insert 1) fader from 0% to 2%"],
        ["mixer", "Insert 1 (Insert 1)", "pan_changed", "Changed Insert 1 (Insert 1) pan from 2% L to center"],
      ],
    ],
    ["unknown routing on one side is not a change", snap({ channels: [ch(1, { mixer_track: null })] }), snap({ channels: [ch(1, { mixer_track: 4 })] }), []],
    [
      "pattern added, named and unnamed",
      snap(),
      snap({ patterns: [pat(2, { length: 8, note_count: 12 }), pat(3, { name: "", length: 2.5, note_count: 0 })] }),
      [
        ["pattern", "Pattern 2 (Hook)", "pattern_added", 'Added pattern 2 "Hook" (8 beats, 12 notes)'],
        ["pattern", "Pattern 3 (Pattern 3)", "pattern_added", 'Added pattern 3 "Pattern 3" (2.5 beats, 0 notes)'],
      ],
    ],
    ["pattern removed", snap({ patterns: [pat(4)] }), snap(), [["pattern", "Pattern 4 (Hook)", "pattern_removed", 'Removed pattern 4 "Hook"']]],
    [
      "pattern renamed, lengthened and notes added",
      snap({ patterns: [pat(1)] }),
      snap({ patterns: [pat(1, { name: "Drop", length: 16.05, note_count: 6 })] }),
      [
        ["pattern", "Pattern 1 (Drop)", "pattern_renamed", 'Renamed pattern 1 from "Hook" to "Drop"'],
        ["pattern", "Pattern 1 (Drop)", "length_changed", 'Changed pattern "Drop" length from 16 to 16.05 beats'],
        ["pattern", "Pattern 1 (Drop)", "notes_edited", 'Edited Piano Roll notes in pattern "Drop" (4 -> 6 notes)'],
      ],
    ],
    [
      "notes moved without a count change; a tiny length change is noise",
      snap({ patterns: [pat(1)] }),
      snap({ patterns: [pat(1, { length: 16.04, pitch_summary: "C5 F5@[0,1]" })] }),
      [["pattern", "Pattern 1 (Hook)", "notes_edited", 'Edited Piano Roll notes in pattern "Hook" (4 notes repositioned/repitched)']],
    ],
    [
      "insert renamed, fader, pan and mute",
      snap({ mixer: [ins(0), ins(1)] }),
      snap({ mixer: [ins(0, { name: "", volume: 0.5 }), ins(1, { name: "Drums", pan: 0.4, muted: true })] }),
      [
        ["mixer", "Master (Master)", "volume_changed", "Changed Master (Master) fader from 80% to 50%"],
        ["mixer", "Insert 1 (Drums)", "track_renamed", 'Renamed Mixer Insert 1 from "Insert 1" to "Drums"'],
        ["mixer", "Insert 1 (Drums)", "pan_changed", "Changed Insert 1 (Drums) pan from center to 40% R"],
        ["mixer", "Insert 1 (Drums)", "mute_toggled", "Muted Insert 1 (Drums)"],
      ],
    ],
    ["a new default insert is no edit", snap({ mixer: [ins(0)] }), snap({ mixer: [ins(0), ins(5)] }), []],
    [
      "a new insert with effects only adds FX",
      snap(),
      snap({ mixer: [ins(2, { effects: ["Fruity Limiter", "", "/Library/VST/Pro-Q 3.vst"] })] }),
      [["mixer", "Insert 2 (Insert 2)", "fx_changed", "Added FX [Fruity Limiter, Pro-Q 3.vst] on Insert 2 (Insert 2)"]],
    ],
    [
      "an insert gone from the new side is compared with a default one",
      snap({ mixer: [ins(6, { name: "Vox", volume: 0.5, muted: true })] }),
      snap(),
      [
        ["mixer", "Insert 6 (Insert 6)", "track_renamed", 'Renamed Mixer Insert 6 from "Vox" to "Insert 6"'],
        ["mixer", "Insert 6 (Insert 6)", "volume_changed", "Changed Insert 6 (Insert 6) fader from 50% to 80%"],
        ["mixer", "Insert 6 (Insert 6)", "mute_toggled", "Unmuted Insert 6 (Insert 6)"],
      ],
    ],
    [
      "FX removed, reordered and changed",
      snap({ mixer: [ins(0, { effects: ["Limiter"] }), ins(1, { effects: ["EQ", "Comp"] }), ins(2, { effects: ["EQ"] })] }),
      snap({ mixer: [ins(0), ins(1, { effects: ["Comp", "EQ"] }), ins(2, { effects: ["EQ", "Delay"] })] }),
      [
        ["mixer", "Master (Master)", "fx_changed", "Removed FX [Limiter] from Master (Master)"],
        ["mixer", "Insert 1 (Insert 1)", "fx_changed", "Reordered FX on Insert 1 (Insert 1) to [Comp -> EQ]"],
        ["mixer", "Insert 2 (Insert 2)", "fx_changed", "Changed FX on Insert 2 (Insert 2) from [EQ] to [EQ, Delay]"],
      ],
    ],
    [
      "tempo, then channels, patterns and inserts, each in numeric key order",
      snap({ channels: [ch(10), ch(2)], patterns: [pat(12), pat(3)], mixer: [ins(10), ins(2)] }),
      snap({
        tempo: 90,
        channels: [ch(10, { muted: true }), ch(2, { muted: true })],
        patterns: [pat(12, { name: "B" }), pat(3, { name: "A" })],
        mixer: [ins(10, { muted: true }), ins(2, { muted: true })],
      }),
      [
        ["tempo", "Master Tempo", "tempo_changed", "Changed tempo from 120.0 to 90.0 BPM"],
        ["channel", "Channel 2 (Kick)", "mute_toggled", 'Muted channel "Kick"'],
        ["channel", "Channel 10 (Kick)", "mute_toggled", 'Muted channel "Kick"'],
        ["pattern", "Pattern 3 (A)", "pattern_renamed", 'Renamed pattern 3 from "Hook" to "A"'],
        ["pattern", "Pattern 12 (B)", "pattern_renamed", 'Renamed pattern 12 from "Hook" to "B"'],
        ["mixer", "Insert 2 (Insert 2)", "mute_toggled", "Muted Insert 2 (Insert 2)"],
        ["mixer", "Insert 10 (Insert 10)", "mute_toggled", "Muted Insert 10 (Insert 10)"],
      ],
    ],
    [
      "of two entries with the same key the later counts",
      snap({ channels: [ch(1, { muted: true }), ch(1)] }),
      snap({ channels: [ch(1)] }),
      [],
    ],
  ];

  it.each(cases)("%s", (_, before, after, expected) => {
    expect(edits(before, after)).toEqual(expected);
    if (expected.length === 0) expect(diffProjectSnapshots(before, after)).toBeNull();
  });

  it("gives none when either snapshot is missing", () => {
    expect(diffProjectSnapshots(null, snap({ tempo: 90 }))).toBeNull();
    expect(diffProjectSnapshots(snap(), undefined)).toBeNull();
  });

  it("caps the edits at 32 and counts the rest in the summary", () => {
    const after = snap({ channels: Array.from({ length: 40 }, (_, i) => ch(i, { name: `C${i}`, kind_or_source: "" })) });
    const summary = diffProjectSnapshots(snap(), after);
    expect(MAX_HUMAN_EDITS).toBe(32);
    expect(summary?.total_changes).toBe(40);
    expect(summary?.edits).toHaveLength(32);
    expect(summary?.edits[31].target).toBe("Channel 31 (C31)");
    expect(summary?.summary).toBe('Added channel "C0"; Added channel "C1"; Added channel "C2" (+37 more)');
  });

  it.each([
    [1, 'Added channel "C0"'],
    [3, 'Added channel "C0"; Added channel "C1"; Added channel "C2"'],
    [4, 'Added channel "C0"; Added channel "C1"; Added channel "C2" (+1 more)'],
  ])("with %i edits the summary reads %j", (count, text) => {
    const after = snap({ channels: Array.from({ length: count }, (_, i) => ch(i, { name: `C${i}`, kind_or_source: "" })) });
    expect(diffProjectSnapshots(snap(), after)?.summary).toBe(text);
  });
});

describe("describeFxChange", () => {
  it.each([
    [[], ["A", "B"], "Added FX [A, B] on Insert 1 (Bus)"],
    [["A"], [], "Removed FX [A] from Insert 1 (Bus)"],
    [["A", "B", "C"], ["C", "A", "B"], "Reordered FX on Insert 1 (Bus) to [C -> A -> B]"],
    [["A", "A", "B"], ["A", "B", "B"], "Changed FX on Insert 1 (Bus) from [A, A, B] to [A, B, B]"],
  ])("%j -> %j", (before, after, detail) => {
    expect(describeFxChange(before, after, "Insert 1 (Bus)")).toBe(detail);
  });
});
