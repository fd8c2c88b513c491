// @vitest-environment node
// Runs the snapshot script in a real Python against a small stand-in for the engine's `fl`
// object, then reads its output back with the page's parser.
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { parseProjectSnapshot } from "./parse";
import { PROJECT_SNAPSHOT_SCRIPT } from "./script";

const FAKE_FL = String.raw`
import sys

NAMES = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"]


class Note:
    def __init__(self, channel, midi, start, length=0.25, velocity=100):
        self.channel, self.midi, self.start, self.length, self.velocity = channel, midi, start, length, velocity
        self.key = NAMES[midi % 12] + str(midi // 12)


class Pattern:
    def __init__(self, number, name, beats=16.0):
        self.number, self.name, self.beats, self.notes = number, name, beats, []

    def add_note(self, channel, midi, start, length=0.25, velocity=100):
        self.notes.append(Note(channel, midi, start, length, velocity))


class Channel:
    def __init__(self, index, name, sample_path=None, plugin=None, mixer_track=0):
        self.index, self.name, self.sample_path, self.plugin = index, name, sample_path, plugin
        self.volume, self.pan, self.muted, self.mixer_track = 0.78, 0.0, False, mixer_track


class Effect:
    def __init__(self, plugin):
        self.plugin, self.name = plugin, plugin


class Insert:
    def __init__(self, index, name):
        self.index, self.name, self.volume, self.pan, self.muted, self.effects = index, name, 0.8, 0.0, False, []

    def add_effect(self, plugin):
        self.effects.append(Effect(plugin))
        return self.effects[-1]


class Studio:
    def __init__(self):
        self.tempo = 130.0
        self.channels, self.patterns = [], []
        self.mixer = [Insert(0, "Master")] + [Insert(i, "Insert %d" % i) for i in range(1, 9)]

    def add_channel(self, name, sample_path=None, plugin=None, mixer_track=None):
        channel = Channel(len(self.channels), name, sample_path, plugin, mixer_track or 0)
        self.channels.append(channel)
        return channel

    def add_pattern(self, name, beats=16.0):
        pattern = Pattern(len(self.patterns) + 1, name, beats)
        self.patterns.append(pattern)
        return pattern

    def scene(self, detail="notes"):
        notes = [
            {"pattern": p.number, "channel": n.channel, "key": n.key, "midi": n.midi,
             "start": n.start, "length": n.length, "velocity": n.velocity}
            for p in self.patterns for n in p.notes
        ]
        return {"tempo": self.tempo, "channels": [], "patterns": [], "mixer": [], "notes": notes}


class Broken:
    def __getattr__(self, name):
        raise RuntimeError("engine lost " + name)


class Bare:
    def __init__(self, **fields):
        self.__dict__.update(fields)


def project(name):
    fl = Studio()
    if name == "full":
        fl.tempo = 142.00049
        kick = fl.add_channel("Kick", sample_path="/Users/ana/Samples/Kick 01.wav", mixer_track=1)
        kick.volume, kick.pan = 0.912345, -0.25
        fl.add_channel("Lead", plugin="Sytrus", mixer_track=2)
        snare = fl.add_channel("Caf\u00e9 Snare", sample_path="C:\\Packs\\Snare.wav")
        snare.muted = True
        hook = fl.add_pattern("Hook", beats=8.0)
        for midi, start in [(67, 1.0), (60, 0.0), (64, 0.0), (60, 2.5), (58, 3.333333)]:
            hook.add_note(0, midi, start)
        fl.add_pattern("Empty")
        fl.mixer[0].add_effect("Fruity Limiter")
        fl.mixer[1].name, fl.mixer[1].volume = "Drums", 0.7
        fl.mixer[1].add_effect("/Library/Audio/Plug-Ins/VST3/Pro-Q 3.vst3")
        fl.mixer = fl.mixer[:2]
    elif name == "busy":
        busy = fl.add_pattern("Busy")
        for i in range(14):
            busy.add_note(0, 60 + i, 0.125 * (13 - i))
        fl.mixer = []
    elif name == "failures":
        fl.add_channel("Kept")
        fl.channels.append(Broken())
        fl.add_channel("Lost")
        fl.add_pattern("Notes gone").add_note(0, 60, 0)
        def scene(detail="notes"):
            raise RuntimeError("scene unavailable")
        fl.scene = scene
        fl.mixer = [fl.mixer[0], Bare(index="x"), fl.mixer[1]]
    elif name == "bare":
        fl.channels = [Bare(name="  Solo  ", kind="Audio clip", volume="", pan=None)]
        fl.patterns = [Bare(number="2", length="4.5")]
        fl.mixer = [Bare(index=3, effects=["Reverb", Bare(name="Delay"), ""])]
        fl.scene = lambda detail="notes": {"notes": [{"pattern": 2, "midi": 100, "start": 1}, {"pattern": 2, "midi": 60}]}
    elif name == "no-tempo":
        del fl.tempo
    return fl


scenario, mode, script_path = sys.argv[1], sys.argv[2], sys.argv[3]
source = open(script_path, encoding="utf-8").read()
namespace = {"fl": project(scenario)}
if mode == "split":
    exec(source, namespace, {})
else:
    exec(source, namespace)
    extra = sorted(k for k in namespace if k not in ("fl", "__builtins__") and not k.startswith("_tavlo_"))
    print("NAMES:" + ",".join(extra))
`;

let dir = "";
let harness = "";
let scriptPath = "";

beforeAll(() => {
  dir = mkdtempSync(join(tmpdir(), "tavlo-snapshot-"));
  harness = join(dir, "fake_fl.py");
  scriptPath = join(dir, "snapshot.py");
  writeFileSync(harness, FAKE_FL);
  writeFileSync(scriptPath, PROJECT_SNAPSHOT_SCRIPT);
});

afterAll(() => {
  if (dir) rmSync(dir, { recursive: true, force: true });
});

function runScript(scenario: string, mode: "plain" | "split" = "plain") {
  const result = spawnSync("python3", [harness, scenario, mode, scriptPath], { encoding: "utf8", timeout: 60_000 });
  if (result.error) throw result.error;
  return result;
}

// Each case starts a Python process, which is slow on a busy machine.
describe("PROJECT_SNAPSHOT_SCRIPT in Python", { timeout: 60_000 }, () => {
  it("prints one compact ASCII line that parses into the project, defining only _tavlo_ names", () => {
    const { status, stdout, stderr } = runScript("full");
    expect(stderr).toBe("");
    expect(status).toBe(0);
    const line = stdout.split("\n").find((l) => l.startsWith("__TAVLO_SNAP__:")) ?? "";
    expect(line).toContain('"name":"Caf\\u00e9 Snare"');
    expect(line).not.toMatch(/[^\x20-\x7e]|", "|": /);
    expect(line).toMatch(/^__TAVLO_SNAP__:\{"tempo":142\.0,"channels":\[\{"index":0,"name":"Kick","kind_or_source":/);
    expect(stdout).toContain("NAMES:\n");
    expect(parseProjectSnapshot(stdout)).toEqual({
      tempo: 142,
      channels: [
        { index: 0, name: "Kick", kind_or_source: "Kick 01.wav", volume: 0.9123, pan: -0.25, muted: false, mixer_track: 1 },
        { index: 1, name: "Lead", kind_or_source: "Sytrus", volume: 0.78, pan: 0, muted: false, mixer_track: 2 },
        { index: 2, name: "Café Snare", kind_or_source: "Snare.wav", volume: 0.78, pan: 0, muted: true, mixer_track: 0 },
      ],
      patterns: [
        // Keys sorted as text; starts by time, then pitch.
        { number: 1, name: "Hook", length: 8, note_count: 5, pitch_summary: "A#4 C5 E5 G5@[0,0,1,2.5,3.33]" },
        { number: 2, name: "Empty", length: 16, note_count: 0, pitch_summary: "" },
      ],
      mixer: [
        { index: 0, name: "Master", volume: 0.8, pan: 0, muted: false, effects: ["Fruity Limiter"] },
        { index: 1, name: "Drums", volume: 0.7, pan: 0, muted: false, effects: ["Pro-Q 3.vst3"] },
      ],
    });
  });

  it("keeps at most 8 keys and 12 starts per pattern", () => {
    const snapshot = parseProjectSnapshot(runScript("busy").stdout);
    expect(snapshot?.patterns).toEqual([
      {
        number: 1,
        name: "Busy",
        length: 16,
        note_count: 14,
        pitch_summary: "A#5 A5 B5 C#5 C#6 C5 C6 D#5@[0,0.12,0.25,0.38,0.5,0.62,0.75,0.88,1,1.12,1.25,1.38]",
      },
    ]);
  });

  it("ends a list at the first failure and keeps what came before", () => {
    const { status, stdout } = runScript("failures");
    expect(status).toBe(0);
    const snapshot = parseProjectSnapshot(stdout);
    expect(snapshot?.channels.map((c) => c.name)).toEqual(["Kept"]);
    expect(snapshot?.patterns).toEqual([{ number: 1, name: "Notes gone", length: 16, note_count: 0, pitch_summary: "" }]);
    expect(snapshot?.mixer.map((m) => m.name)).toEqual(["Master"]);
  });

  it("reads missing and empty attributes as defaults and falls back to other attribute names", () => {
    expect(parseProjectSnapshot(runScript("bare").stdout)).toEqual({
      tempo: 130,
      channels: [{ index: 0, name: "Solo", kind_or_source: "Audio clip", volume: 0, pan: 0, muted: false, mixer_track: null }],
      patterns: [{ number: 2, name: "", length: 4.5, note_count: 2, pitch_summary: "100 60@[0,1]" }],
      mixer: [{ index: 3, name: "", volume: 0, pan: 0, muted: false, effects: ["Reverb", "Delay"] }],
    });
  });

  it("fails the run without a snapshot when the tempo cannot be read", () => {
    const { status, stdout, stderr } = runScript("no-tempo");
    expect(status).not.toBe(0);
    expect(stderr).toContain("tempo");
    expect(parseProjectSnapshot(stdout)).toBeNull();
  });

  it("runs when the engine executes with separate global and local namespaces", () => {
    const { status, stdout, stderr } = runScript("full", "split");
    expect(stderr).toBe("");
    expect(status).toBe(0);
    expect(parseProjectSnapshot(stdout)?.channels).toHaveLength(3);
  });
});
