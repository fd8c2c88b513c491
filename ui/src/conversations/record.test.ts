import { afterEach, describe, expect, it } from "vitest";
import { blobBase64, previewBlobsOf, releasePreviewUrls, withPreviewUrl } from "../app/previewUrls";
import type { ToolStep } from "../controller/contracts";
import type { TurnRecord } from "../controller/state";
import { fromSaved, SAVED_PREVIEWS_PER_CHAT, toSavedWithPreviews, withPreviewUrls } from "./record";

afterEach(() => releasePreviewUrls());

// A 44-byte PCM header saying one second of 8 kHz mono 8-bit, and four samples.
const WAV = btoa(
  "RIFF" + "\x28\x00\x00\x00" + "WAVEfmt " + "\x10\x00\x00\x00\x01\x00\x01\x00" + "\x40\x1f\x00\x00\x40\x1f\x00\x00" +
    "\x01\x00\x08\x00" + "data" + "\x40\x1f\x00\x00" + "\x80\x81\x82\x83",
);

function turnWith(steps: ToolStep[]): TurnRecord {
  return {
    id: "t1",
    user_prompt: "render 4 bars",
    assistant_text: "Rendered.",
    steps,
    user_audio: [],
    created_at: 1,
    status: "done",
    mutated_fl: true,
  };
}

const step = (fields: Partial<ToolStep>): ToolStep => ({ call_id: "c1", tool: "run", code: "", status: "ok", stdout: "", ...fields });

// The bytes behind a shown step's preview URL, as Base64.
async function bytesBehind(turns: TurnRecord[]): Promise<string[]> {
  return Promise.all([...previewBlobsOf(turns).values()].map(blobBase64));
}

describe("saved render previews", () => {
  it("survive a save and a reload as a fresh object URL of the same bytes", async () => {
    const live = withPreviewUrl(step({ render_preview_base64: WAV, render_mime_type: "audio/wav" }));
    const text = JSON.stringify(await toSavedWithPreviews("chat", [turnWith([live])]));
    expect(text).not.toContain(live.render_preview_url!);
    expect(JSON.parse(text).turns[0].steps[0].render_preview_base64).toBe(WAV);

    const read = fromSaved(JSON.parse(text))!;
    const shown = withPreviewUrls(read.turns);
    const back = shown[0]!.steps[0]!;
    expect(back.render_preview_url).toMatch(/^blob:/);
    expect(back.render_preview_url).not.toBe(live.render_preview_url);
    expect(back.render_preview_base64).toBeUndefined();
    expect(back.render_preview_seconds).toBe(1);
    expect(await bytesBehind(shown)).toEqual([WAV]);
  });

  it("keep the bytes of the newest previews only, and the text of every turn", async () => {
    const count = SAVED_PREVIEWS_PER_CHAT + 3;
    const turns = Array.from({ length: count }, (_, i) => ({
      ...turnWith([withPreviewUrl(step({ render_preview_base64: WAV, stdout: `render ${i}` }))]),
      id: `t${i}`,
    }));
    const saved = await toSavedWithPreviews("chat", turns);
    const withBytes = saved.turns.map((t) => t.steps[0]!.render_preview_base64 !== undefined);
    expect(withBytes).toEqual(Array.from({ length: count }, (_, i) => i >= count - SAVED_PREVIEWS_PER_CHAT));
    expect(saved.turns.map((t) => t.steps[0]!.stdout)).toEqual(turns.map((t) => t.steps[0]!.stdout));
    expect(JSON.stringify(saved)).not.toContain("blob:");
  });

  it("keep the bytes of a preview whose URL is let go while the save reads them", async () => {
    const live = withPreviewUrl(step({ render_preview_base64: WAV }));
    const saving = toSavedWithPreviews("chat", [turnWith([live])]);
    releasePreviewUrls();
    expect((await saving).turns[0]!.steps[0]!.render_preview_base64).toBe(WAV);
  });

  it.each([
    ["a URL saved without its bytes (an older page's)", { render_preview_url: "blob:gone", render_preview_seconds: 3 }],
    ["a preview that is not text", { render_preview_base64: 42 as unknown as string }],
  ])("read %s as no player", (_, fields) => {
    const shown = withPreviewUrls(fromSaved({ id: "chat", turns: [turnWith([step(fields)])] })!.turns);
    expect(shown[0]!.steps[0]).not.toHaveProperty("render_preview_url");
    expect(shown[0]!.steps[0]).not.toHaveProperty("render_preview_base64");
    expect(shown[0]!.steps[0]).not.toHaveProperty("render_preview_seconds");
  });

  it("refuse a record whose step is not an object", () => {
    expect(fromSaved({ id: "chat", turns: [turnWith([null as unknown as ToolStep])] })).toBeNull();
  });
});
