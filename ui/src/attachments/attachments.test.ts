import { describe, expect, it } from "vitest";
import type { LocalAudioPayload } from "../native/types";
import { addFiles, addNativePaths, makeAttachmentId, removeAttachment, type AttachmentSink, type AudioAttachment } from "./attachments";
import type { AudioFileSource } from "./audioFile";

type Call = ["error", string | null] | ["append", string[]];

function recordingSink() {
  const calls: Call[] = [];
  const pending: AudioAttachment[] = [];
  let n = 0;
  const sink: AttachmentSink = {
    setComposerError: (message) => calls.push(["error", message]),
    appendAttachments: (items) => {
      pending.push(...items);
      calls.push(["append", items.map((i) => i.name)]);
    },
    makeId: () => `aud-${++n}`,
  };
  return { sink, calls, pending };
}

function file(name: string, size = 2, order?: string[]): AudioFileSource {
  return {
    name,
    type: "",
    size,
    arrayBuffer: async () => {
      order?.push(name);
      return Uint8Array.of(0xff, 0xfb);
    },
  };
}

describe("adding files", () => {
  it("does nothing for an empty batch", async () => {
    const { sink, calls } = recordingSink();
    await addFiles([], sink);
    expect(calls).toEqual([]);
  });

  it("reads one after another and adds the batch together, in order, with new ids", async () => {
    const { sink, calls, pending } = recordingSink();
    const order: string[] = [];
    await addFiles([file("a.wav", 2, order), file("b.mp3", 2, order)], sink);
    expect(order).toEqual(["a.wav", "b.mp3"]);
    expect(calls).toEqual([
      ["error", null],
      ["append", ["a.wav", "b.mp3"]],
    ]);
    expect(pending).toEqual([
      { id: "aud-1", name: "a.wav", mime_type: "audio/wav", base64: "//s=", size_bytes: 2 },
      { id: "aud-2", name: "b.mp3", mime_type: "audio/mpeg", base64: "//s=", size_bytes: 2 },
    ]);
  });

  it("attaches the valid file of a mixed drop and keeps the refusal visible", async () => {
    const { sink, calls, pending } = recordingSink();
    await addFiles([file("readme.txt"), file("kick.wav"), file("empty.wav", 0)], sink);
    const lastRefusal = 'Audio file "empty.wav" is empty.';
    expect(calls).toEqual([
      ["error", 'Unsupported file "readme.txt". Drop a WAV, MP3, FLAC, or OGG sample.'],
      ["error", lastRefusal],
      ["error", null],
      ["append", ["kick.wav"]],
      ["error", lastRefusal],
    ]);
    expect(pending.map((p) => p.name)).toEqual(["kick.wav"]);
  });

  it("adds nothing when every file is refused", async () => {
    const { sink, calls } = recordingSink();
    await addFiles([file("a.txt"), file("b.wav", 0)], sink);
    expect(calls).toEqual([
      ["error", 'Unsupported file "a.txt". Drop a WAV, MP3, FLAC, or OGG sample.'],
      ["error", 'Audio file "b.wav" is empty.'],
    ]);
  });
});

describe("adding native paths", () => {
  const payload = (name: string): LocalAudioPayload => ({
    name,
    path: `/Users/ana/${name}`,
    mime_type: "audio/aiff",
    size_bytes: 9_000_000,
    base64: "UklGRg==",
  });

  it("takes the native reader's payloads unchanged and shows its error string for a failed path", async () => {
    const { sink, calls, pending } = recordingSink();
    const asked: string[] = [];
    const bridge = {
      readLocalAudioBase64: async (path: string) => {
        asked.push(path);
        if (path.endsWith(".txt")) throw new Error("Unsupported audio file type: /Users/ana/notes.txt");
        return payload(path.split("/").pop() ?? "");
      },
    };
    await addNativePaths(["/Users/ana/pad.aiff", "/Users/ana/notes.txt", "/Users/ana/big.wav"], bridge, sink);
    expect(asked).toEqual(["/Users/ana/pad.aiff", "/Users/ana/notes.txt", "/Users/ana/big.wav"]);
    // No size or type check of the page's own on this route.
    expect(pending).toEqual([
      { id: "aud-1", name: "pad.aiff", mime_type: "audio/aiff", base64: "UklGRg==", size_bytes: 9_000_000 },
      { id: "aud-2", name: "big.wav", mime_type: "audio/aiff", base64: "UklGRg==", size_bytes: 9_000_000 },
    ]);
    expect(calls[0]).toEqual(["error", "Unsupported audio file type: /Users/ana/notes.txt"]);
  });
});

describe("identifiers and removal", () => {
  it("makes aud- identifiers and removes by id", () => {
    const a = makeAttachmentId();
    const b = makeAttachmentId();
    expect(a).toMatch(/^aud-[0-9a-f-]{36}$/);
    expect(a).not.toBe(b);
    const list = [{ id: a }, { id: b }] as AudioAttachment[];
    expect(removeAttachment(list, a)).toEqual([{ id: b }]);
  });
});
