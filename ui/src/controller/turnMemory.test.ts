// What a long session keeps: turns the controller did not change keep their identity (so
// their cards can skip drawing), attachment contents go once their request has gone, and a
// stopped turn says it was stopped.
import { describe, expect, it } from "vitest";
import { STOPPED_TEXT } from "./turnController";
import { answer, makeController, scriptedRunner, waitForAbort } from "./testFakes";

const LOOP = { name: "loop.wav", mime_type: "audio/wav", base64: "UklGRiQAAABXQVZF", size_bytes: 12 };

describe("turn records over a session", () => {
  it("keeps unchanged turns identical across keystrokes and the deltas of a later turn", async () => {
    let deltas!: (text: string) => void;
    let finish!: () => void;
    const { runTurn } = scriptedRunner(answer("first"), async ({ callbacks }) => {
      deltas = (t) => callbacks.onTextDelta?.(t);
      await new Promise<void>((r) => (finish = r));
    });
    const { controller } = makeController({ runTurn });
    await controller.send("one");
    const first = controller.getState().turns[0];
    const sending = controller.send("two");
    await new Promise((r) => setTimeout(r, 0));
    controller.setComposerText("t");
    deltas("a");
    deltas("b");
    expect(controller.getState().turns[0]).toBe(first);
    finish();
    await sending;
    expect(controller.getState().turns[0]).toBe(first);
    expect(controller.getState().turns[1].assistant_text).toBe("ab");
  });

  it("sends an attachment's contents and keeps only its name, type and size on the turn", async () => {
    let seenOnTurn: string[] = [];
    const { runTurn, runs } = scriptedRunner(async (run) => {
      // While the request is on its way, the record still holds what was sent.
      seenOnTurn = controller.getState().turns[0].user_audio.map((a) => a.base64);
      await answer("ok")(run);
    });
    const { controller } = makeController({ runTurn });
    controller.addAttachments([LOOP]);
    await controller.send();
    expect(runs[0].request.audio).toEqual([{ name: LOOP.name, mime_type: LOOP.mime_type, base64: LOOP.base64 }]);
    expect(seenOnTurn).toEqual([LOOP.base64]);
    const [kept] = controller.getState().turns[0].user_audio;
    expect(kept).toMatchObject({ name: LOOP.name, mime_type: LOOP.mime_type, size_bytes: 12, base64: "" });
  });

  it.each([
    ["with text", "partial answer", "partial answer"],
    ["without text", "", STOPPED_TEXT],
  ])("marks a turn stopped %s", async (_, partial, shown) => {
    const { runTurn } = scriptedRunner(async ({ callbacks, signal }) => {
      if (partial) callbacks.onTextDelta?.(partial);
      await waitForAbort(signal);
    });
    const { controller } = makeController({ runTurn });
    const sending = controller.send("go");
    await new Promise((r) => setTimeout(r, 0));
    controller.stop();
    await sending;
    expect(controller.getState().turns[0]).toMatchObject({ status: "done", stopped: true, assistant_text: shown });
  });
});
