// What crosses between the controllers: an account leaving ends its conversation.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { answer, fakeBridge, gate, makeController, scriptedRunner, studio, until } from "./testFakes";

beforeEach(() => {
  studio.tempo = 120;
});

describe("sign-out", () => {
  it("during a tool call: stops the turn, cancels the run and clears everything of the account", async () => {
    const runHeld = gate();
    let toolResult: Promise<unknown> | undefined;
    const { runTurn, runs } = scriptedRunner(answer("first"), async ({ bridge, callbacks, transport }) => {
      callbacks.onTextDelta?.("Writing drums");
      callbacks.onToolStepStart?.({ call_id: "c", tool: "run", code: "fl.tempo = 90", status: "running", stdout: "" });
      await bridge.mcpExecuteRun("fl.tempo = 90");
      toolResult = transport("https://gw.example/api/tavlo/tool-result", { method: "POST" });
      await toolResult;
    });
    const transport = vi.fn(async () => new Response(""));
    const bridge = fakeBridge();
    const realRun = bridge.mcpExecuteRun;
    bridge.mcpExecuteRun = vi.fn(async (code: string) => {
      if (code === "fl.tempo = 90") await runHeld.promise;
      return realRun(code);
    });
    const { controller, auth } = makeController({ runTurn, bridge, transport });
    const stop = controller.start();
    await until(() => controller.getState().authReady, "auth ready");
    await controller.send("one");
    const before = controller.getState().sessionId;
    const second = controller.send("two");
    await until(() => controller.getState().turns[1]?.steps.length === 1, "tool call");
    controller.setComposerText("half a prompt");
    controller.addAttachments([{ name: "a.wav", mime_type: "audio/wav", base64: "AA==", size_bytes: 1 }]);
    expect(bridge.mcpCancelRun).not.toHaveBeenCalled();

    controller.signOut();
    expect(bridge.mcpCancelRun).toHaveBeenCalledTimes(1);
    expect(controller.getState()).toMatchObject({ turns: [], pending: [], composerText: "", busy: false });
    expect(controller.getState().sessionId).not.toBe(before);
    expect(controller.baseline).toBeNull();
    runHeld.release();
    await second;
    await expect(toolResult).rejects.toThrow();
    expect(transport).not.toHaveBeenCalled();
    expect(controller.getState().turns).toEqual([]);
    expect(runs).toHaveLength(2);

    // The next account's first turn carries nothing of the previous chat.
    auth.change({ userId: "u2", email: "q@x.example", accessToken: "tok-2" });
    await controller.send("hello");
    expect(runs[2].request.history).toBeUndefined();
    expect(runs[2].request.session_id).toBe(controller.getState().sessionId);
    expect(runs[2].request.session_id).not.toBe(runs[0].request.session_id);
    expect(runs[2].accessToken).toBe("tok-2");
    stop();
  });

  it("a turn still running across a sign-out and sign-in leaves no baseline and does not end the next turn", async () => {
    const oldTurn = gate();
    const newTurn = gate();
    const { runTurn, runs } = scriptedRunner(
      answer("1"),
      async (run) => {
        await oldTurn.promise;
        studio.tempo = 140;
        await answer("2")(run);
      },
      async (run) => {
        await newTurn.promise;
        await answer("3")(run);
      },
      answer("4"),
    );
    const { controller, auth } = makeController({ runTurn });
    const stop = controller.start();
    await until(() => controller.getState().authReady, "auth ready");
    await controller.send("first");
    const old = controller.send("second");
    await until(() => runs.length === 2, "second turn");
    auth.change(null);
    auth.change({ userId: "u2", accessToken: "tok-2" });
    const next = controller.send("new account");
    await until(() => runs.length === 3, "the next account's turn");
    oldTurn.release();
    await old;
    expect(controller.getState().busy).toBe(true);
    expect(controller.baseline).toBeNull();
    expect(controller.getState().turns.map((t) => t.user_prompt)).toEqual(["new account"]);
    newTurn.release();
    await next;
    studio.tempo = 100;
    await controller.send("then");
    expect(runs[2].request.human_edits).toBeUndefined();
    expect(runs[3].request.human_edits?.summary).toBe("Changed tempo from 140 to 100 BPM");
    stop();
  });

  it("another user signing in replaces the chat even without a sign-out in between", async () => {
    const { runTurn } = scriptedRunner(answer("1"));
    const { controller, auth } = makeController({ runTurn });
    const stop = controller.start();
    await until(() => controller.getState().authReady, "auth ready");
    await controller.send("first");
    auth.change({ userId: "u1", accessToken: "tok-refreshed" });
    expect(controller.getState().turns).toHaveLength(1);
    auth.change({ userId: "u2", accessToken: "tok-2" });
    expect(controller.getState().turns).toEqual([]);
    stop();
  });
});
