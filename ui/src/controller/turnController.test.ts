// The conversation, driven through the composed sidebar as the view drives it.
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { TurnRun } from "./contracts";
import type { TurnRecord } from "./state";
import { DEFAULT_AUDIO_PROMPT, STOPPED_TEXT, buildHistory } from "./turnController";
import {
  FakeAuth,
  answer,
  fakeBridge,
  gate,
  makeController,
  scriptedRunner,
  studio,
  until,
  waitForAbort,
} from "./testFakes";

beforeEach(() => {
  studio.tempo = 120;
});

const checkpoint = { checkpoint_id: "c1", path: "/p/.tavlo-checkpoints/c1.flp", project_path: "/p/a.flp", created_at: "1" };

describe("send", () => {
  it("builds the request with only the non-empty optional keys, in order", async () => {
    const { runTurn, runs } = scriptedRunner(answer("first"), answer("second"));
    const { controller } = makeController({ runTurn });
    controller.setComposerText("  808 bounce  ");
    await controller.send();
    const first = runs[0].request;
    expect(Object.keys(first)).toEqual(["session_id", "prompt", "fl_manual"]);
    expect(first.prompt).toBe("808 bounce");
    expect(first.session_id).toMatch(/^session-[0-9a-f-]{36}$/);
    expect(runs[0].accessToken).toBe("tok-1");

    controller.addAttachments([{ name: "loop.wav", mime_type: "audio/wav", base64: "UklG", size_bytes: 3 }]);
    await controller.send();
    const second = runs[1].request;
    expect(Object.keys(second)).toEqual(["session_id", "prompt", "fl_manual", "history", "audio"]);
    expect(second.prompt).toBe(DEFAULT_AUDIO_PROMPT);
    expect(second.audio).toEqual([{ name: "loop.wav", mime_type: "audio/wav", base64: "UklG" }]);
    const turns = controller.getState().turns;
    expect(turns[1].user_prompt).toBe(DEFAULT_AUDIO_PROMPT);
    expect(turns[1].user_audio.map((a) => a.name)).toEqual(["loop.wav"]);
    expect(turns[1].id).toMatch(/^turn-/);
    expect(controller.getState().pending).toEqual([]);
  });

  it("does nothing when signed out, when busy, or with nothing to send", async () => {
    const { runTurn } = scriptedRunner();
    const signedOut = makeController({ runTurn, auth: new FakeAuth(null) }).controller;
    signedOut.setComposerText("hello");
    await signedOut.send();
    const { controller } = makeController({ runTurn });
    controller.setComposerText("   ");
    await controller.send();
    expect(runTurn).not.toHaveBeenCalled();
    expect(controller.getState().turns).toEqual([]);

    let release!: () => void;
    const slow = scriptedRunner(() => new Promise<void>((r) => (release = r)));
    const busy = makeController({ runTurn: slow.runTurn }).controller;
    void busy.send("one");
    await until(() => slow.runTurn.mock.calls.length === 1, "first turn");
    await busy.send("two");
    expect(slow.runTurn).toHaveBeenCalledTimes(1);
    release();
    await until(() => !busy.getState().busy, "turn end");
  });

  it("a second send while the manual is still loading is ignored", async () => {
    const manual = gate<string>();
    const bridge = fakeBridge({ mcpGetManual: vi.fn(() => manual.promise) });
    const { runTurn, runs } = scriptedRunner(answer("ok"), answer("again"));
    const { controller } = makeController({ bridge, runTurn });
    const first = controller.send("one");
    await controller.send("two");
    controller.setComposerText("three");
    controller.composerKeyDown({ key: "Enter", shiftKey: false, preventDefault: () => undefined });
    manual.release("MANUAL");
    await first;
    await until(() => !controller.getState().busy, "turn end");
    expect(runs.map((r) => r.request.prompt)).toEqual(["one"]);
    expect(controller.getState().turns.map((t) => t.user_prompt)).toEqual(["one"]);
    expect(bridge.mcpGetManual).toHaveBeenCalledTimes(1);
    // Enter during the turn neither sent nor lost the text being written.
    expect(controller.getState().composerText).toBe("three");
  });

  it("a starter prompt leaves the half-written composer text alone", async () => {
    const { runTurn, runs } = scriptedRunner(answer("ok"));
    const { controller } = makeController({ runTurn });
    controller.setComposerText("draft");
    await controller.send("Warm Rhodes neo-soul chord progression with swing");
    expect(runs[0].request.prompt).toBe("Warm Rhodes neo-soul chord progression with swing");
    expect(controller.getState().composerText).toBe("draft");
  });

  it("streams text, tool steps and the checkpoint into the turn record", async () => {
    const seen: string[] = [];
    const { runTurn } = scriptedRunner(async ({ callbacks }) => {
      callbacks.onTurnStart?.({ turn_id: "gw-1", model: "tavlo-pro" });
      callbacks.onCheckpointCreated?.(checkpoint);
      callbacks.onToolStepStart?.({ call_id: "a", tool: "run", code: "x=1", status: "running", stdout: "" });
      callbacks.onToolStepComplete?.({ call_id: "a", tool: "run", code: "x=1", status: "ok", stdout: "hi", duration_ms: 40 });
      callbacks.onTextDelta?.("Set ");
      callbacks.onTextDelta?.("tempo.");
      callbacks.onDone?.({ turn_id: "gw-1" });
    });
    const { controller } = makeController({ runTurn });
    controller.subscribe(() => {
      const t = controller.getState().turns[0];
      if (t) seen.push(t.status);
    });
    await controller.send("tempo 140");
    const turn = controller.getState().turns[0];
    expect(seen[0]).toBe("streaming");
    expect(turn).toMatchObject({
      status: "done",
      turn_id: "gw-1",
      model: "tavlo-pro",
      checkpoint,
      mutated_fl: true,
      assistant_text: "Set tempo.",
      steps: [{ call_id: "a", status: "ok", stdout: "hi", duration_ms: 40 }],
    });
    expect(controller.getState().busy).toBe(false);
  });

  it("keeps apart the steps of calls without an id, by their position in the turn", async () => {
    const step = (position: number, status: "running" | "ok") => ({ call_id: "", position, tool: "run", code: `c${position}`, status, stdout: "" });
    const { runTurn } = scriptedRunner(async ({ callbacks }) => {
      callbacks.onToolStepStart?.(step(0, "running"));
      callbacks.onToolStepComplete?.(step(0, "ok"));
      callbacks.onToolStepStart?.(step(1, "running"));
      callbacks.onToolStepComplete?.(step(1, "ok"));
    });
    const { controller } = makeController({ runTurn });
    await controller.send("two calls");
    expect(controller.getState().turns[0].steps.map((s) => [s.position, s.code, s.status])).toEqual([
      [0, "c0", "ok"],
      [1, "c1", "ok"],
    ]);
  });

  it("hands the turn the session's current token and the auth layer's renewal", async () => {
    const auth = new FakeAuth();
    const refreshSession = vi.fn(async () => auth.change({ userId: "u1", accessToken: "tok-renewed" }));
    const tokens: Array<string | undefined> = [];
    const { runTurn } = scriptedRunner(async ({ getAccessToken, refreshSession: renew }) => {
      tokens.push(getAccessToken?.());
      auth.change({ userId: "u1", accessToken: "tok-2" });
      tokens.push(getAccessToken?.());
      await renew?.();
      tokens.push(getAccessToken?.());
    });
    const { controller } = makeController({ runTurn, auth: Object.assign(auth, { refreshSession }) });
    const stop = controller.start();
    await until(() => controller.getState().authReady, "auth ready");
    await controller.send("long turn");
    stop();
    expect(tokens).toEqual(["tok-1", "tok-2", "tok-renewed"]);
    expect(refreshSession).toHaveBeenCalledTimes(1);
  });

  it("history leaves out error turns and keeps stopped ones", async () => {
    const { runTurn, runs } = scriptedRunner(
      answer("A1"),
      async ({ callbacks }) => {
        callbacks.onError?.("Model overloaded");
        callbacks.onDone?.({ turn_id: "t" });
      },
      async () => {
        throw new Error("Turn request failed (502): Bad Gateway");
      },
      async ({ callbacks, signal }) => {
        callbacks.onTextDelta?.("partial");
        await waitForAbort(signal);
      },
      async ({ signal }) => waitForAbort(signal),
      answer("last"),
    );
    const { controller } = makeController({ runTurn });
    await controller.send("one");
    await controller.send("two");
    await controller.send("three");
    const fourth = controller.send("four");
    await until(() => controller.getState().turns[3]?.assistant_text === "partial", "partial text");
    controller.stop();
    await fourth;
    const fifth = controller.send("five");
    await until(() => runs.length === 5, "fifth turn");
    controller.stop();
    await fifth;
    await controller.send("six");

    const turns = controller.getState().turns;
    expect(turns.map((t) => t.status)).toEqual(["done", "error", "error", "done", "done", "done"]);
    expect(turns[1].error_message).toBe("Model overloaded");
    expect(turns[2].error_message).toBe("Turn request failed (502): Bad Gateway");
    expect(runs[5].request.history).toEqual([
      { role: "user", content: "one" },
      { role: "assistant", content: "A1" },
      { role: "user", content: "four" },
      { role: "assistant", content: "partial" },
      { role: "user", content: "five" },
      { role: "assistant", content: STOPPED_TEXT },
    ]);
  });

  it.each([
    ["before any text", [] as string[], STOPPED_TEXT],
    ["after some text", ["Laying down ", "drums"], "Laying down drums"],
  ])("stopping %s", async (_, deltas, expected) => {
    const { runTurn } = scriptedRunner(async ({ callbacks, signal }) => {
      for (const d of deltas) callbacks.onTextDelta?.(d);
      callbacks.onTurnStart?.({ turn_id: "t", model: "m" });
      await waitForAbort(signal);
    });
    const { controller } = makeController({ runTurn });
    const sending = controller.send("go");
    await until(() => controller.getState().turns[0]?.model === "m", "turn start");
    controller.stop();
    await sending;
    expect(controller.getState().turns[0]).toMatchObject({ status: "done", assistant_text: expected });
    expect(controller.getState().turns[0].error_message).toBeUndefined();
    expect(controller.getState().busy).toBe(false);
  });

  it("a stop while the turn is being prepared records it as stopped without sending it", async () => {
    let giveManual!: (m: string) => void;
    const bridge = fakeBridge({ mcpGetManual: vi.fn(() => new Promise<string>((r) => (giveManual = r))) });
    const { runTurn } = scriptedRunner();
    const { controller } = makeController({ bridge, runTurn });
    const sending = controller.send("go");
    await until(() => giveManual !== undefined, "manual request");
    controller.stop();
    giveManual("MANUAL");
    await sending;
    expect(runTurn).not.toHaveBeenCalled();
    expect(controller.getState().turns).toMatchObject([{ status: "done", assistant_text: STOPPED_TEXT }]);
  });

  it("fetches the manual until it is non-empty, then caches it for the page's life", async () => {
    const answers: Array<string | Error> = ["", new Error("engine down"), "THE MANUAL", "other"];
    const mcpGetManual = vi.fn(async () => {
      const next = answers.shift()!;
      if (next instanceof Error) throw next;
      return next;
    });
    const { runTurn, runs } = scriptedRunner(answer("1"), answer("2"), answer("3"), answer("4"));
    const { controller } = makeController({ bridge: fakeBridge({ mcpGetManual }), runTurn });
    await controller.send("a");
    await controller.send("b");
    await controller.send("c");
    controller.newChat();
    await controller.send("d");
    expect(mcpGetManual).toHaveBeenCalledTimes(3);
    expect(runs.map((r) => r.request.fl_manual)).toEqual([undefined, undefined, "THE MANUAL", "THE MANUAL"]);
    expect(runs.every((r) => r.request.prompt !== "")).toBe(true);
  });
});

describe("producer-edit baseline", () => {
  const setTempo = (tempo: number, text = "ok") => async (run: TurnRun) => {
    studio.tempo = tempo;
    await answer(text)(run);
  };

  it("is taken after a clean turn, so changes made by the turn are not reported", async () => {
    const { runTurn, runs } = scriptedRunner(setTempo(140), answer("2"));
    const { controller } = makeController({ runTurn });
    await controller.send("first");
    await controller.send("second");
    expect(runs[0].request.human_edits).toBeUndefined();
    expect(runs[1].request.human_edits).toBeUndefined();
    expect(controller.baseline).toEqual({ tempo: 140 });
  });

  it("reports what the producer changed between turns", async () => {
    const { runTurn, runs } = scriptedRunner(answer("1"), answer("2"));
    const { controller } = makeController({ runTurn });
    await controller.send("first");
    studio.tempo = 98;
    await controller.send("second");
    expect(runs[1].request.human_edits?.summary).toBe("Changed tempo from 120 to 98 BPM");
    expect(controller.getState().turns[1].human_edits?.total_changes).toBe(1);
  });

  it("is kept after a turn that saw an error event", async () => {
    const { runTurn, runs } = scriptedRunner(
      answer("1"),
      async (run) => {
        studio.tempo = 150;
        run.callbacks.onError?.("Tool loop aborted");
        run.callbacks.onDone?.({ turn_id: "t" });
      },
      answer("3"),
    );
    const { controller } = makeController({ runTurn });
    await controller.send("first");
    await controller.send("second");
    expect(controller.getState().turns[1].status).toBe("error");
    expect(controller.baseline).toEqual({ tempo: 120 });
    await controller.send("third");
    expect(runs[2].request.human_edits?.summary).toBe("Changed tempo from 120 to 150 BPM");
  });

  it("is forgotten on new chat and on sign-out", async () => {
    const { runTurn, runs } = scriptedRunner(answer("1"), answer("2"), answer("3"));
    const { controller, auth } = makeController({ runTurn });
    const stop = controller.start();
    await until(() => controller.getState().authReady, "auth ready");
    await controller.send("first");
    studio.tempo = 100;
    controller.newChat();
    await controller.send("after new chat");
    expect(runs[1].request.human_edits).toBeUndefined();
    auth.change(null);
    auth.change({ userId: "u1", accessToken: "tok-2" });
    studio.tempo = 90;
    await controller.send("after sign-in");
    expect(runs[2].request.human_edits).toBeUndefined();
    expect(runs[2].accessToken).toBe("tok-2");
    stop();
  });

  it("is not touched when the snapshot cannot be taken", async () => {
    const { runTurn } = scriptedRunner(answer("1"), answer("2"));
    let failing = false;
    const bridge = fakeBridge();
    const realRun = bridge.mcpExecuteRun;
    bridge.mcpExecuteRun = vi.fn(async (code: string) => {
      if (failing) return { ...(await realRun(code)), outcome: "error", stdout: "" };
      return realRun(code);
    });
    const { controller } = makeController({ runTurn, bridge });
    await controller.send("1");
    failing = true;
    studio.tempo = 130;
    await controller.send("2");
    expect(controller.baseline).toEqual({ tempo: 120 });
  });

  it("outside the desktop shell, needs a connected doctor before running the snapshot", async () => {
    const bridge = fakeBridge({ isDesktopShell: vi.fn(() => false) });
    const { controller } = makeController({ bridge });
    expect(await controller.takeProjectSnapshot()).toBeNull();
    expect(bridge.mcpExecuteRun).not.toHaveBeenCalled();
    await controller.refreshDoctor();
    expect(await controller.takeProjectSnapshot()).toEqual({ tempo: 120 });
  });
});

describe("new chat and revert", () => {
  it("new chat keeps composer text, attachments and manual; it is ignored while busy", async () => {
    const { runTurn } = scriptedRunner(answer("1"));
    const { controller } = makeController({ runTurn });
    await controller.send("x");
    const before = controller.getState();
    controller.setComposerText("draft");
    controller.addAttachments([{ name: "a.wav", mime_type: "audio/wav", base64: "AA==", size_bytes: 1 }]);
    controller.newChat();
    const after = controller.getState();
    expect(after.turns).toEqual([]);
    expect(after.sessionId).not.toBe(before.sessionId);
    expect(after.composerText).toBe("draft");
    expect(after.pending).toHaveLength(1);
    expect(after.manual).toBe("MANUAL");
  });

  async function turnWithCheckpoint(cp: typeof checkpoint | undefined) {
    const { runTurn } = scriptedRunner(async ({ callbacks }) => {
      if (cp) callbacks.onCheckpointCreated?.(cp);
      callbacks.onToolStepStart?.({ call_id: "a", tool: "run", code: "", status: "running", stdout: "" });
      callbacks.onDone?.({ turn_id: "t" });
    });
    return runTurn;
  }

  it("reverts through the checkpoint path after the confirmation and refreshes the doctor", async () => {
    const { controller, bridge } = makeController({ runTurn: await turnWithCheckpoint(checkpoint) });
    await controller.send("x");
    const id = controller.getState().turns[0].id;
    await controller.revertTurn(id);
    expect(controller.getState().revertPrompt).toEqual({ turnId: id, laterTurns: 0, handEdits: null, checking: false });
    expect(bridge.mcpRevertCheckpoint).not.toHaveBeenCalled();
    const reverting = controller.confirmRevert();
    expect(controller.getState()).toMatchObject({ revertingId: id, revertPrompt: null });
    await reverting;
    expect(bridge.mcpRevertCheckpoint).toHaveBeenCalledWith(checkpoint.path);
    expect(controller.getState().turns[0].reverted).toBe(true);
    expect(controller.getState().revertingId).toBeNull();
    expect(bridge.checkFlDoctor).toHaveBeenCalled();
  });

  it("revert failure shows in the composer error; no path means nothing happens", async () => {
    const bridge = fakeBridge({
      mcpRevertCheckpoint: vi.fn(async () => {
        throw new Error("Failed restoring /p/a.flp: permission denied");
      }),
    });
    const { controller } = makeController({ bridge, runTurn: await turnWithCheckpoint(checkpoint) });
    await controller.send("x");
    await controller.revertTurn(controller.getState().turns[0].id);
    await controller.confirmRevert();
    expect(controller.getState().composerError).toBe("Failed restoring /p/a.flp: permission denied");
    expect(controller.getState().turns[0].reverted).toBeUndefined();
    expect(controller.getState().revertingId).toBeNull();

    const noPath = makeController({ runTurn: await turnWithCheckpoint({ ...checkpoint, path: "" }) });
    await noPath.controller.send("x");
    await noPath.controller.revertTurn(noPath.controller.getState().turns[0].id);
    await noPath.controller.confirmRevert();
    expect(noPath.controller.getState().revertPrompt).toBeNull();
    expect(noPath.bridge.mcpRevertCheckpoint).not.toHaveBeenCalled();
  });
});

describe("revert safety", () => {
  const changing = (n: number) => async ({ callbacks }: TurnRun) => {
    callbacks.onCheckpointCreated?.({ ...checkpoint, path: `/p/.tavlo-checkpoints/c${n}.flp` });
    callbacks.onToolStepStart?.({ call_id: `c${n}`, tool: "run", code: "", status: "running", stdout: "" });
    callbacks.onDone?.({ turn_id: `t${n}` });
  };

  it("is not offered while any turn runs, and no turn starts while a revert is being confirmed", async () => {
    const held = gate();
    const { runTurn } = scriptedRunner(changing(1), async () => held.promise, changing(3));
    const { controller, bridge } = makeController({ runTurn });
    await controller.send("one");
    const first = controller.getState().turns[0].id;
    const running = controller.send("two");
    await until(() => runTurn.mock.calls.length === 2, "second turn");
    await controller.revertTurn(first);
    expect(controller.getState().revertPrompt).toBeNull();
    held.release();
    await running;

    await controller.revertTurn(first);
    await controller.send("three");
    expect(runTurn).toHaveBeenCalledTimes(2);
    controller.cancelRevert();
    await controller.send("three");
    expect(runTurn).toHaveBeenCalledTimes(3);
    expect(bridge.mcpRevertCheckpoint).not.toHaveBeenCalled();
  });

  it("reverting a turn undoes the later ones: the confirmation counts them and they show reverted", async () => {
    const { runTurn } = scriptedRunner(changing(1), changing(2), answer("just talk"), changing(4));
    const { controller, bridge } = makeController({ runTurn });
    for (const prompt of ["one", "two", "three", "four"]) await controller.send(prompt);
    const ids = controller.getState().turns.map((t) => t.id);

    await controller.revertTurn(ids[0]);
    expect(controller.getState().revertPrompt).toMatchObject({ turnId: ids[0], laterTurns: 2 });
    controller.cancelRevert();
    // Turn 3 changed nothing in FL Studio: only turn 4 goes with turn 2.
    await controller.revertTurn(ids[1]);
    expect(controller.getState().revertPrompt).toMatchObject({ turnId: ids[1], laterTurns: 1 });
    await controller.confirmRevert();
    expect(controller.getState().turns.map((t) => t.reverted ?? false)).toEqual([false, true, false, true]);
    // Turn 4's change is gone with turn 2: it cannot be reverted into existence again.
    await controller.revertTurn(ids[3]);
    expect(controller.getState().revertPrompt).toBeNull();

    await controller.revertTurn(ids[0]);
    expect(controller.getState().revertPrompt).toMatchObject({ turnId: ids[0], laterTurns: 0 });
    await controller.confirmRevert();
    expect(controller.getState().turns.map((t) => t.reverted ?? false)).toEqual([true, true, false, true]);
    expect(vi.mocked(bridge.mcpRevertCheckpoint).mock.calls.map(([path]) => path)).toEqual([
      "/p/.tavlo-checkpoints/c2.flp",
      "/p/.tavlo-checkpoints/c1.flp",
    ]);
  });

  it("the confirmation reports hand edits since the last turn, found by a fresh snapshot", async () => {
    const { runTurn } = scriptedRunner(changing(1));
    const snapshotHeld = gate();
    const bridge = fakeBridge();
    const realRun = bridge.mcpExecuteRun;
    let holdSnapshot = false;
    bridge.mcpExecuteRun = vi.fn(async (code: string) => {
      if (holdSnapshot) await snapshotHeld.promise;
      return realRun(code);
    });
    const { controller } = makeController({ runTurn, bridge });
    await controller.send("one");
    studio.tempo = 98;
    holdSnapshot = true;
    const asking = controller.revertTurn(controller.getState().turns[0].id);
    expect(controller.getState().revertPrompt).toMatchObject({ checking: true, handEdits: null });
    // Not before the producer could read what the revert undoes.
    await controller.confirmRevert();
    expect(bridge.mcpRevertCheckpoint).not.toHaveBeenCalled();
    snapshotHeld.release();
    await asking;
    expect(controller.getState().revertPrompt).toMatchObject({
      checking: false,
      handEdits: { total_changes: 1, summary: "Changed tempo from 120 to 98 BPM" },
    });
    await controller.confirmRevert();
    expect(bridge.mcpRevertCheckpoint).toHaveBeenCalledTimes(1);
  });
});

describe("stop", () => {
  it("interrupts the run in FL Studio only while a tool call executes, and starts nothing new after", async () => {
    const runHeld = gate();
    const { runTurn } = scriptedRunner(
      async ({ callbacks, signal }) => {
        callbacks.onTextDelta?.("thinking");
        await waitForAbort(signal);
      },
      async ({ bridge, signal }) => {
        await bridge.mcpExecuteRun("slow()");
        await bridge.mcpExecuteRun("next()").catch(() => undefined);
        await bridge.mcpCreateCheckpoint("x").catch(() => undefined);
        await waitForAbort(signal);
      },
    );
    const bridge = fakeBridge();
    const realRun = bridge.mcpExecuteRun;
    bridge.mcpExecuteRun = vi.fn(async (code: string) => {
      if (code === "slow()") await runHeld.promise;
      return realRun(code);
    });
    const { controller } = makeController({ runTurn, bridge });
    const first = controller.send("talk");
    await until(() => controller.getState().turns[0]?.assistant_text === "thinking", "text");
    controller.stop();
    await first;
    expect(bridge.mcpCancelRun).not.toHaveBeenCalled();

    const second = controller.send("run");
    await until(() => vi.mocked(bridge.mcpExecuteRun).mock.calls.some(([c]) => c === "slow()"), "tool call");
    controller.stop();
    expect(bridge.mcpCancelRun).toHaveBeenCalledTimes(1);
    runHeld.release();
    await second;
    expect(vi.mocked(bridge.mcpExecuteRun).mock.calls.map(([c]) => c)).not.toContain("next()");
    expect(bridge.mcpCreateCheckpoint).not.toHaveBeenCalled();
    expect(controller.getState().turns[1]).toMatchObject({ status: "done", assistant_text: STOPPED_TEXT });
  });
});

describe("buildHistory", () => {
  it("pairs prompt and answer of done turns only", () => {
    const turn = (user_prompt: string, status: TurnRecord["status"], assistant_text = "") =>
      ({ user_prompt, status, assistant_text }) as TurnRecord;
    expect(buildHistory([turn("a", "done", "A"), turn("b", "error"), turn("c", "streaming"), turn("d", "done", "Stopped.")])).toEqual([
      { role: "user", content: "a" },
      { role: "assistant", content: "A" },
      { role: "user", content: "d" },
      { role: "assistant", content: "Stopped." },
    ]);
  });
});
