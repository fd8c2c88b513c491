import { describe, expect, it } from "vitest";
import type { DoctorStatus } from "../native/types";
import { setupChecklist, statusPill } from "./status";

const doctor = (fields: Partial<DoctorStatus> = {}): DoctorStatus => ({
  status: "not_ready",
  installed: false,
  control_plane: { connected: false },
  note_plane: { connected: false },
  project_file: { connected: false },
  bridge: null,
  ...fields,
});
const bridgeInstalled = { installed: true, path: "/p/Ravik Bridge.vst3", source: null };

describe("statusPill", () => {
  it.each([
    ["before the first answer", null, "setup", "Setup Required"],
    ["not installed", doctor(), "setup", "Setup Required"],
    ["installed, not ready", doctor({ installed: true }), "warn", "Open Ravik Agent.flp"],
    ["ready", doctor({ status: "ok", installed: true }), "ok", "Connected"],
    ["ready even if not flagged installed", doctor({ status: "ok" }), "ok", "Connected"],
    ["only the bridge installed", doctor({ bridge: bridgeInstalled }), "setup", "Setup Required"],
  ])("%s", (_, status, className, label) => {
    expect(statusPill(status)).toEqual({ className, label });
  });
});

describe("setupChecklist", () => {
  const states = (d: DoctorStatus | null) => setupChecklist(d).map((r) => r.state);

  it.each([
    ["no answer yet", null, ["active", "idle", "idle"]],
    ["nothing installed", doctor(), ["active", "idle", "idle"]],
    ["bridge installed only", doctor({ bridge: bridgeInstalled }), ["done", "active", "idle"]],
    ["installed, bridge not connected", doctor({ installed: true, control_plane: { connected: true } }), ["done", "active", "idle"]],
    [
      "connected but doctor not ok",
      doctor({ installed: true, control_plane: { connected: true }, note_plane: { connected: true } }),
      ["done", "done", "idle"],
    ],
    [
      "ready",
      doctor({ status: "ok", installed: true, control_plane: { connected: true }, note_plane: { connected: true } }),
      ["done", "done", "done"],
    ],
  ])("%s", (_, d, expected) => {
    expect(states(d)).toEqual(expected);
  });

  it("labels and details follow the state", () => {
    const idle = setupChecklist(null);
    expect(idle.map((r) => r.label)).toEqual([
      "1. Install Engine & Virtual MIDI",
      "2. Open Agent Project (or drop Ravik Bridge on Master)",
      "3. Ready",
    ]);
    expect(idle.map((r) => r.detail)).toEqual([
      "Installs uv, controller scripts, and Ravik Bridge plugin.",
      "Open Ravik Agent.flp in FL Studio so the Bridge connects.",
      "Waiting for FL Studio live session.",
    ]);
    const ready = setupChecklist(doctor({ status: "ok", installed: true }));
    expect(ready[0].detail).toBe("Engine scripts, Ravik Agent.flp, and Ravik Bridge installed.");
    expect(ready[2].detail).toBe("Live control, piano roll notes, and mix rendering active.");
  });

  it.each([
    ["note plane fix first", { fix: "Open Ravik Agent.flp in FL Studio.", detail: "Waiting" }, { fix: "cp fix" }, "Open Ravik Agent.flp in FL Studio."],
    ["then control plane fix", { fix: "", detail: "Waiting for Ravik Bridge." }, { fix: "Run 1-click setup." }, "Run 1-click setup."],
    ["then note plane detail", { fix: null, detail: "Bridge inactive" }, { fix: null }, "Bridge inactive"],
  ])("row 2 detail: %s", (_, note, control, detail) => {
    const rows = setupChecklist(
      doctor({ note_plane: { connected: false, ...note }, control_plane: { connected: false, ...control } }),
    );
    expect(rows[1].detail).toBe(detail);
  });
});
