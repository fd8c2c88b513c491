// @vitest-environment node
// The snapshot script against the studio simulator, end to end: hand edits between two
// snapshots come back as the producer edits the turn will carry.
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { diffProjectSnapshots } from "./diff";
import { parseProjectSnapshot } from "./parse";
import { PROJECT_SNAPSHOT_SCRIPT } from "./script";
import type { ProjectSnapshot } from "./types";

const STUDIO = fileURLToPath(new URL("../../../dev/studio/studio.py", import.meta.url));

// Each call starts a Python process, which is slow on a busy machine.
describe.skipIf(!existsSync(STUDIO))("PROJECT_SNAPSHOT_SCRIPT in the studio simulator", { timeout: 120_000 }, () => {
  let home = "";
  let env: NodeJS.ProcessEnv = {};
  let server: ChildProcess | undefined;

  function studio(args: string[], input?: string) {
    const result = spawnSync("python3", [STUDIO, ...args], { env, input, encoding: "utf8", timeout: 60_000 });
    if (result.error) throw result.error;
    return result;
  }

  function exec(code: string): { outcome: string; stdout: string; traceback: string | null } {
    const { stdout } = studio(["exec", "-"], code);
    return JSON.parse(stdout);
  }

  function snapshot(): { snapshot: ProjectSnapshot | null; raw: string } {
    const run = exec(PROJECT_SNAPSHOT_SCRIPT);
    expect(run.traceback).toBeNull();
    expect(run.outcome).toBe("ok");
    return { snapshot: parseProjectSnapshot(run.stdout), raw: run.stdout };
  }

  beforeAll(() => {
    home = mkdtempSync(join(tmpdir(), "tavlo-studio-home-"));
    env = { ...process.env, HOME: home };
    delete env.RAVIK_KERNEL_ROOT;
    delete env.RAVIK_AGENT_PROJECT;
    server = spawn("python3", [STUDIO, "serve"], { env, stdio: "ignore" });
    const ready = studio(["wait-ready", "--timeout", "30"]);
    if (ready.status !== 0) throw new Error(`studio did not start: ${ready.stderr}`);
  }, 60_000);

  afterAll(async () => {
    if (server && server.exitCode === null && server.signalCode === null) {
      const exited = new Promise((resolve) => server?.once("exit", resolve));
      studio(["stop", "--timeout", "10"]);
      if (server.exitCode === null && server.signalCode === null) server.kill("SIGTERM");
      await exited;
    }
    if (home) rmSync(home, { recursive: true, force: true });
  }, 60_000);

  it("snapshots a fresh project and reports hand edits made between two snapshots", () => {
    const before = snapshot().snapshot;
    const insert = (index: number) => ({
      index,
      name: index === 0 ? "Master" : `Insert ${index}`,
      volume: 0.8,
      pan: 0,
      muted: false,
      effects: [],
    });
    const drum = (index: number, name: string) => ({
      index,
      name,
      kind_or_source: `${name} 01.wav`,
      volume: 0.78,
      pan: 0,
      muted: false,
      mixer_track: 0,
    });
    expect(before).toEqual({
      tempo: 120,
      channels: [drum(0, "Kick"), drum(1, "Snare"), drum(2, "Hat")],
      patterns: [{ number: 1, name: "Pattern 1", length: 16, note_count: 0, pitch_summary: "" }],
      mixer: Array.from({ length: 9 }, (_, i) => insert(i)),
    });

    const edit = exec(
      [
        "fl.tempo = 142",
        'fl.add_channel("Lead", plugin="Sytrus", mixer_track=2)',
        "kick = fl.channels[0]",
        "kick.volume = 0.5",
        'kick.sample_path = "/home/ana/Samples/808 Boom.wav"',
        "fl.pattern(1).add_note(0, 64, 1.5)",
        "fl.pattern(1).add_note(0, 60, 0)",
        'fl.mixer[2].name = "Synths"',
        'fl.mixer[0].add_effect("Fruity Limiter")',
      ].join("\n"),
    );
    expect(edit.outcome).toBe("ok");

    const { snapshot: after, raw } = snapshot();
    expect(raw).not.toContain("/home/ana");
    expect(after?.patterns[0].pitch_summary).toBe("C5 E5@[0,1.5]");

    const summary = diffProjectSnapshots(before, after);
    expect(summary?.edits.map((e) => [e.target, e.kind, e.detail])).toEqual([
      ["Master Tempo", "tempo_changed", "Changed tempo from 120.0 to 142.0 BPM"],
      ["Channel 0 (Kick)", "source_changed", 'Swapped source on "Kick" from "Kick 01.wav" to "808 Boom.wav"'],
      ["Channel 0 (Kick)", "volume_changed", 'Changed "Kick" channel volume from 78% to 50%'],
      ["Channel 3 (Lead)", "channel_added", 'Added channel "Lead" (Sytrus)'],
      ["Pattern 1 (Pattern 1)", "notes_edited", 'Edited Piano Roll notes in pattern "Pattern 1" (0 -> 2 notes)'],
      ["Master (Master)", "fx_changed", "Added FX [Fruity Limiter] on Master (Master)"],
      ["Insert 2 (Synths)", "track_renamed", 'Renamed Mixer Insert 2 from "Insert 2" to "Synths"'],
    ]);
    expect(summary?.total_changes).toBe(7);
    expect(summary?.summary).toBe(
      'Changed tempo from 120.0 to 142.0 BPM; Swapped source on "Kick" from "Kick 01.wav" to "808 Boom.wav"; Changed "Kick" channel volume from 78% to 50% (+4 more)',
    );

    // Nothing changed since: no edits.
    expect(diffProjectSnapshots(after, snapshot().snapshot)).toBeNull();
  });
});
