// A way forward from a turn that did not finish, the order an answer arrived in, and the
// composer's recall of the last prompt.
import { describe, expect, it } from "vitest";
import { answer, makeController, scriptedRunner, until } from "./testFakes";

const clip = { id: "a1", name: "loop.wav", mime_type: "audio/wav", base64: "UklGRg==", size_bytes: 6 };

function key(k: string) {
  let prevented = false;
  return {
    event: { key: k, shiftKey: false, preventDefault: () => void (prevented = true) },
    prevented: () => prevented,
  };
}

describe("answer order", () => {
  it("keeps text and steps in the order their events arrived", async () => {
    const { runTurn } = scriptedRunner(async ({ callbacks }) => {
      callbacks.onTextDelta?.("Rendering 4 bars ");
      callbacks.onTextDelta?.("so you can hear it:");
      callbacks.onToolStepStart?.({ call_id: "r", position: 0, tool: "run", code: "render()", status: "running", stdout: "" });
      callbacks.onToolStepComplete?.({ call_id: "r", position: 0, tool: "run", code: "render()", status: "ok", stdout: "" });
      callbacks.onTextDelta?.("Done.");
      callbacks.onDone?.({ turn_id: "t" });
    });
    const { controller } = makeController({ runTurn, now: () => 5000 });
    await controller.send("render 4 bars");
    const turn = controller.getState().turns[0];
    expect(turn.parts).toEqual([
      { kind: "text", text: "Rendering 4 bars so you can hear it:" },
      { kind: "step", key: "#0" },
      { kind: "text", text: "Done." },
    ]);
    expect(turn.assistant_text).toBe("Rendering 4 bars so you can hear it:Done.");
    // The record is plain data: it survives a round trip through JSON unchanged.
    expect(JSON.parse(JSON.stringify(turn))).toEqual(turn);
  });

  it("stamps a running step with the time it started", async () => {
    let seen: number | undefined;
    const { runTurn } = scriptedRunner(async ({ callbacks }) => {
      callbacks.onToolStepStart?.({ call_id: "a", tool: "run", code: "x", status: "running", stdout: "" });
    });
    const { controller } = makeController({ runTurn, now: () => 1234 });
    controller.subscribe(() => {
      seen = controller.getState().turns[0]?.steps[0]?.started_at ?? seen;
    });
    await controller.send("go");
    expect(seen).toBe(1234);
  });
});

describe("a way forward", () => {
  it("Retry sends the same prompt and attachments again, leaving the composer alone", async () => {
    const { runTurn, runs } = scriptedRunner(
      async () => {
        throw new Error("Turn request failed (502): bad gateway");
      },
      answer("ok"),
    );
    const { controller } = makeController({ runTurn });
    controller.addAttachments([{ name: clip.name, mime_type: clip.mime_type, base64: clip.base64, size_bytes: 6 }]);
    controller.setComposerText("808 bounce");
    await controller.send();
    const failed = controller.getState().turns[0];
    expect(failed.status).toBe("error");
    // The card keeps names only; the contents are held for the retry.
    expect(failed.user_audio[0].base64).toBe("");
    controller.setComposerText("half-written");
    controller.retry(failed.id);
    await until(() => runs.length === 2 && !controller.getState().busy, "retry");
    expect(runs[1].request.prompt).toBe("808 bounce");
    expect(runs[1].request.audio).toEqual([{ name: "loop.wav", mime_type: "audio/wav", base64: "UklGRg==" }]);
    expect(controller.getState().composerText).toBe("half-written");
    expect(controller.getState().turns.map((t) => t.status)).toEqual(["error", "done"]);
  });

  it("Edit puts the prompt and its attachments back in the composer", async () => {
    const { runTurn } = scriptedRunner(async () => {
      throw new Error("boom");
    });
    const { controller } = makeController({ runTurn });
    controller.addAttachments([{ name: clip.name, mime_type: clip.mime_type, base64: clip.base64, size_bytes: 6 }]);
    await controller.send("warm rhodes");
    controller.editTurn(controller.getState().turns[0].id);
    const s = controller.getState();
    expect(s.composerText).toBe("warm rhodes");
    expect(s.pending.map((p) => [p.name, p.base64])).toEqual([["loop.wav", "UklGRg=="]]);
  });

  it("↑ in an empty composer recalls the last prompt; with text it moves the caret as usual", async () => {
    const { runTurn } = scriptedRunner(answer("a"), answer("b"));
    const { controller } = makeController({ runTurn });
    const none = key("ArrowUp");
    controller.composerKeyDown(none.event);
    expect(none.prevented()).toBe(false);
    await controller.send("first");
    await controller.send("second");
    const up = key("ArrowUp");
    controller.composerKeyDown(up.event);
    expect(up.prevented()).toBe(true);
    expect(controller.getState().composerText).toBe("second");
    const again = key("ArrowUp");
    controller.composerKeyDown(again.event);
    expect(again.prevented()).toBe(false);
    expect(controller.getState().composerText).toBe("second");
  });
});
