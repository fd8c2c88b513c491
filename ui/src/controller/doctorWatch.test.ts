import { describe, expect, it, vi } from "vitest";
import type { NativeBridge } from "../native/bridge";
import type { DoctorStatus, McpRunExecutionResult } from "../native/types";
import type { TurnRun } from "./contracts";
import { DOCTOR_MIN_INTERVAL_MS, DoctorWatch, isConnectionFailure } from "./doctorWatch";
import { OK_DOCTOR, answer, fakeBridge, gate, makeController, runResult, scriptedRunner, until } from "./testFakes";

/** A hand-driven clock: timers fire only when the test moves time on. */
function fakeClock() {
  let time = 1_000_000;
  let timers: Array<{ at: number; fn: () => void; cancelled: boolean }> = [];
  return {
    now: () => time,
    setTimer: (fn: () => void, ms: number) => {
      const timer = { at: time + ms, fn, cancelled: false };
      timers.push(timer);
      return () => void (timer.cancelled = true);
    },
    advance(ms: number) {
      time += ms;
      const due = timers.filter((t) => !t.cancelled && t.at <= time);
      timers = timers.filter((t) => !due.includes(t));
      for (const t of due) t.fn();
    },
    pending: () => timers.filter((t) => !t.cancelled).length,
  };
}

const NOT_READY: DoctorStatus = { ...OK_DOCTOR, status: "not_ready", control_plane: { connected: false } };

describe("DoctorWatch", () => {
  it("runs a request at once, keeps later ones for the end of the interval, and coalesces them", async () => {
    const clock = fakeClock();
    const check = vi.fn(async () => "checked");
    const watch = new DoctorWatch(check, clock);
    watch.request();
    expect(check).toHaveBeenCalledTimes(1);
    await Promise.resolve();
    await Promise.resolve();

    clock.advance(3_000);
    watch.request();
    watch.request();
    watch.request();
    expect(check).toHaveBeenCalledTimes(1);
    clock.advance(DOCTOR_MIN_INTERVAL_MS - 3_000 - 1);
    expect(check).toHaveBeenCalledTimes(1);
    clock.advance(1);
    expect(check).toHaveBeenCalledTimes(2);
    expect(clock.pending()).toBe(0);
  });

  it("never runs two at once: a request while one runs waits for it and for the interval", async () => {
    const clock = fakeClock();
    const running = gate<string>();
    const check = vi.fn(() => running.promise);
    const watch = new DoctorWatch(check, clock);
    void watch.run();
    clock.advance(DOCTOR_MIN_INTERVAL_MS * 2);
    watch.request();
    // A direct check joins the one running rather than starting a second.
    const joined = watch.run();
    expect(check).toHaveBeenCalledTimes(1);
    running.release("done");
    expect(await joined).toBe("done");
    // The interval has long passed: the kept request runs as soon as the first ends.
    await until(() => check.mock.calls.length === 2, "the kept request");
  });

  it("counts direct checks toward the interval, and dispose drops what is kept", async () => {
    const clock = fakeClock();
    const check = vi.fn(async () => null);
    const watch = new DoctorWatch(check, clock);
    await watch.run();
    watch.request();
    expect(check).toHaveBeenCalledTimes(1);
    watch.dispose();
    clock.advance(DOCTOR_MIN_INTERVAL_MS);
    expect(check).toHaveBeenCalledTimes(1);
  });
});

describe("isConnectionFailure", () => {
  const failed = (traceback: string | null): McpRunExecutionResult => runResult({ outcome: "error", traceback });
  it.each<[string, { result?: McpRunExecutionResult; error?: unknown }, boolean]>([
    ["a run that succeeded", { result: runResult() }, false],
    ["a Python traceback", { result: failed('Traceback (most recent call last):\n  File "run", line 1\nNameError: x') }, false],
    ["a syntax error without frames", { result: failed("  File \"run\", line 1\n    x(\nSyntaxError: '(' was never closed") }, false],
    ["a studio that cannot be reached", { result: failed("FL Studio is not reachable on 127.0.0.1:4000: Connection refused") }, true],
    ["an error without any text", { result: failed(null) }, true],
    ["an engine command that rejected", { error: new Error("engine process exited") }, true],
  ])("%s", (_, outcome, expected) => {
    expect(isConnectionFailure(outcome)).toBe(expected);
  });
});

describe("the controller's doctor triggers", () => {
  function focusableBridge(overrides: Partial<NativeBridge> = {}) {
    let focus: () => void = () => undefined;
    const bridge = fakeBridge({
      onWindowFocus: vi.fn(async (onFocus: () => void) => {
        focus = onFocus;
        return () => void (focus = () => undefined);
      }),
      ...overrides,
    });
    return { bridge, focus: () => focus() };
  }

  it("the window regaining focus re-checks, debounced, and the pill's status follows", async () => {
    const clock = fakeClock();
    const doctors = [OK_DOCTOR, NOT_READY];
    const { bridge, focus } = focusableBridge({ checkFlDoctor: vi.fn(async () => structuredClone(doctors.shift() ?? NOT_READY)) });
    const { controller } = makeController({ bridge, now: clock.now, setTimer: clock.setTimer });
    const stop = controller.start();
    await until(() => controller.getState().doctor?.status === "ok", "the start-up check");
    await until(() => vi.mocked(bridge.onWindowFocus).mock.calls.length === 1, "the focus subscription");
    focus();
    expect(bridge.checkFlDoctor).toHaveBeenCalledTimes(1);
    clock.advance(DOCTOR_MIN_INTERVAL_MS);
    await until(() => controller.getState().doctor?.status === "not_ready", "the focus check");
    expect(bridge.checkFlDoctor).toHaveBeenCalledTimes(2);
    stop();
    focus();
    clock.advance(DOCTOR_MIN_INTERVAL_MS);
    expect(bridge.checkFlDoctor).toHaveBeenCalledTimes(2);
  });

  it.each<[string, Partial<NativeBridge>, number]>([
    ["a tool call the studio could not run", { mcpExecuteRun: vi.fn(async () => runResult({ outcome: "error", traceback: "FL Studio is not running" })) }, 1],
    ["a tool call whose engine command failed", { mcpExecuteRun: vi.fn(async () => Promise.reject(new Error("engine exited"))) }, 1],
    ["a tool call with a Python error", { mcpExecuteRun: vi.fn(async () => runResult({ outcome: "error", traceback: "ValueError: no" })) }, 0],
  ])("%s: re-checks %i time(s)", async (_, overrides, extraChecks) => {
    const clock = fakeClock();
    const bridge = fakeBridge(overrides);
    const toolCall = async (run: TurnRun) => {
      await run.bridge.mcpExecuteRun("fl.tempo = 90").catch(() => undefined);
      await answer("done")(run);
    };
    const { runTurn } = scriptedRunner(toolCall);
    const { controller } = makeController({ bridge, runTurn, now: clock.now, setTimer: clock.setTimer });
    await controller.refreshDoctor();
    // Past the interval, so the only thing deciding is what the call failed with.
    clock.advance(DOCTOR_MIN_INTERVAL_MS);
    await controller.send("tempo 90");
    expect(bridge.checkFlDoctor).toHaveBeenCalledTimes(1 + extraChecks);
  });
});
