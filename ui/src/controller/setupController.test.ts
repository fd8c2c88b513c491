import { describe, expect, it, vi } from "vitest";
import type { SetupProgressEvent, SetupResult } from "../native/types";
import { SETUP_ISSUE_MESSAGE } from "./setupController";
import { OK_DOCTOR, fakeBridge, makeController } from "./testFakes";

describe("doctor", () => {
  it("a failed doctor query stores a not-ready substitute", async () => {
    const bridge = fakeBridge({ checkFlDoctor: vi.fn(async () => Promise.reject(new Error("Doctor task failed: x"))) });
    const { controller } = makeController({ bridge });
    expect(await controller.refreshDoctor()).toBeNull();
    expect(controller.getState().doctor).toEqual({
      status: "not_ready",
      installed: false,
      control_plane: { connected: false, detail: "Doctor task failed: x" },
      note_plane: { connected: false },
      project_file: { connected: false },
    });
  });
});

describe("setup", () => {
  const line = (text: string): SetupProgressEvent => ({ step: "install", status: "running", line: text });
  const result = (fields: Partial<SetupResult>): SetupResult => ({
    ok: true,
    steps: [],
    logs: [],
    agent_project_path: "/h/Ravik Agent.flp",
    doctor: OK_DOCTOR,
    ...fields,
  });

  it("streams progress lines, then takes the final log and doctor", async () => {
    let finish!: (r: SetupResult) => void;
    const runOneClickSetup = vi.fn((onProgress?: (e: SetupProgressEvent) => void) => {
      onProgress?.(line("Starting Tavlo 1-click setup..."));
      onProgress?.(line("installing uv"));
      return new Promise<SetupResult>((r) => (finish = r));
    });
    const { controller } = makeController({ bridge: fakeBridge({ runOneClickSetup }) });
    const running = controller.runSetup();
    expect(controller.getState()).toMatchObject({
      setupRunning: true,
      setupLogs: ["Starting Tavlo 1-click setup...", "installing uv"],
    });
    finish(result({ logs: ["a", "b", "c"] }));
    await running;
    expect(controller.getState()).toMatchObject({ setupRunning: false, setupLogs: ["a", "b", "c"], setupError: null, doctor: OK_DOCTOR });
  });

  it.each([
    ["installer failed", async () => result({ ok: false, logs: [] }), SETUP_ISSUE_MESSAGE, ["streamed"]],
    ["command rejected", async () => Promise.reject(new Error("Setup task failed: no thread")), "Setup task failed: no thread", ["streamed"]],
  ])("%s", async (_, outcome, message, logs) => {
    const runOneClickSetup = vi.fn(async (onProgress?: (e: SetupProgressEvent) => void) => {
      onProgress?.(line("streamed"));
      return outcome();
    });
    const { controller } = makeController({ bridge: fakeBridge({ runOneClickSetup }) });
    await controller.runSetup();
    expect(controller.getState()).toMatchObject({ setupRunning: false, setupError: message, setupLogs: logs });
  });

  it("opening the agent project re-checks the doctor shortly after; a failure is the setup error", async () => {
    const timers: Array<{ fn: () => void; ms: number }> = [];
    const bridge = fakeBridge();
    const { controller } = makeController({ bridge, setTimer: (fn, ms) => (timers.push({ fn, ms }), () => undefined) });
    await controller.openAgentProject();
    expect(timers.map((t) => t.ms)).toEqual([900]);
    expect(bridge.checkFlDoctor).not.toHaveBeenCalled();
    timers[0].fn();
    expect(bridge.checkFlDoctor).toHaveBeenCalledTimes(1);

    vi.mocked(bridge.openAgentProject).mockRejectedValueOnce(new Error("Agent project not found: /h/Ravik Agent.flp"));
    await controller.openAgentProject();
    expect(controller.getState().setupError).toBe("Agent project not found: /h/Ravik Agent.flp");
  });
});
