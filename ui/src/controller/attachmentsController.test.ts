import { describe, expect, it, vi } from "vitest";
import { AttachmentsController } from "./attachmentsController";
import { fakeBridge, gate, makeController, until } from "./testFakes";

describe("attachments", () => {
  const file = (name: string, type = "") => new File([new Uint8Array([1, 2])], name, { type });

  it("a mixed batch attaches the good files in order and keeps the refusal visible", async () => {
    const { controller } = makeController();
    await controller.addFiles([file("a.wav"), file("notes.txt", "text/plain"), file("b.mp3")]);
    const s = controller.getState();
    expect(s.pending.map((a) => [a.name, a.mime_type, a.base64, a.size_bytes])).toEqual([
      ["a.wav", "audio/wav", "AQI=", 2],
      ["b.mp3", "audio/mpeg", "AQI=", 2],
    ]);
    expect(s.pending.every((a) => a.id.startsWith("aud-"))).toBe(true);
    expect(s.composerError).toBe('Unsupported file "notes.txt". Drop a WAV, MP3, FLAC, or OGG sample.');
    controller.removeAttachment(s.pending[0].id);
    expect(controller.getState().pending.map((a) => a.name)).toEqual(["b.mp3"]);
  });

  it("native drops read each path through the bridge and toggle the drag flag", async () => {
    let dragState!: (a: boolean) => void;
    let dropPaths!: (p: string[]) => void;
    const bridge = fakeBridge({
      readLocalAudioBase64: vi.fn(async (path: string) => {
        if (path.endsWith(".txt")) throw new Error(`Unsupported audio file: ${path}`);
        return { name: "kick.wav", path, mime_type: "audio/wav", size_bytes: 4, base64: "AAAA" };
      }),
      onNativeFileDrop: vi.fn(async (d: (a: boolean) => void, p: (paths: string[]) => void) => {
        dragState = d;
        dropPaths = p;
        return () => undefined;
      }),
    });
    const { controller } = makeController({ bridge });
    const stop = controller.start();
    await until(() => dropPaths !== undefined, "drop subscription");
    dragState(true);
    expect(controller.getState().dragActive).toBe(true);
    dragState(false);
    dropPaths(["/s/kick.wav", "/s/x.txt"]);
    await until(() => controller.getState().pending.length === 1, "attachment");
    expect(controller.getState().pending[0]).toMatchObject({ name: "kick.wav", mime_type: "audio/wav", base64: "AAAA", size_bytes: 4 });
    expect(controller.getState().composerError).toBe("Unsupported audio file: /s/x.txt");
    expect(controller.getState().dragActive).toBe(false);
    stop();
  });

  it("stops listening for native drops when stopped, even when the subscription completes later", async () => {
    const unsubscribe = vi.fn();
    const subscribed = gate();
    const bridge = fakeBridge({
      onNativeFileDrop: vi.fn(async () => {
        await subscribed.promise;
        return unsubscribe;
      }),
    });
    const late = new AttachmentsController(bridge, () => undefined);
    const stopLate = late.start();
    stopLate();
    expect(unsubscribe).not.toHaveBeenCalled();
    subscribed.release();
    await until(() => unsubscribe.mock.calls.length === 1, "late unsubscribe");

    const onNativeFileDrop = vi.fn(async () => unsubscribe);
    const settled = new AttachmentsController(fakeBridge({ onNativeFileDrop }), () => undefined);
    const stop = settled.start();
    // Awaited after the controller's own handler, which was attached first.
    await onNativeFileDrop.mock.results[0].value;
    stop();
    expect(unsubscribe).toHaveBeenCalledTimes(2);
  });

  it("hands the pending audio to a send once; later drops start a new list", () => {
    const errors: Array<string | null> = [];
    const attachments = new AttachmentsController(fakeBridge(), (m) => errors.push(m));
    const loop = { name: "a.wav", mime_type: "audio/wav", base64: "AQI=", size_bytes: 2 };
    attachments.addAttachments([loop]);
    attachments.addAttachments([{ ...loop, name: "b.wav" }]);
    expect(errors).toEqual([null, null]);
    expect(attachments.take().map((a) => a.name)).toEqual(["a.wav", "b.wav"]);
    expect(attachments.getState().pending).toEqual([]);
    expect(attachments.take()).toEqual([]);
  });
});
