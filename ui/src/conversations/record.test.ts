import { describe, expect, it } from "vitest";
import { withPreviewUrl } from "../app/previewUrls";
import type { ToolStep } from "../controller/contracts";
import type { TurnRecord } from "../controller/state";
import { fromSaved, toSavedWithPreviews } from "./record";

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
  } as unknown as TurnRecord;
}

const step = (fields: Partial<ToolStep>): ToolStep =>
  ({ call_id: "c1", tool: "run", code: "", status: "ok", stdout: "", ...fields }) as ToolStep;

describe("saved render previews", () => {
  it("survive a save and a reload as a fresh object URL of the same bytes", async () => {
    const live = withPreviewUrl(step({ render_preview_base64: WAV, render_mime_type: "audio/wav" }));
    expect(live.render_preview_base64).toBeUndefined();

    const text = JSON.stringify(await toSavedWithPreviews("chat", [turnWith([live])]));
    expect(text).not.toContain(live.render_preview_url!);
    const back = fromSaved(JSON.parse(text))!.turns[0]!.steps[0]!;

    expect(back.render_preview_url).toMatch(/^blob:/);
    expect(back.render_preview_url).not.toBe(live.render_preview_url);
    expect(back.render_preview_base64).toBeUndefined();
    expect(back.render_preview_seconds).toBe(1);
    const bytes = new Uint8Array(await (await fetchBlob(back.render_preview_url!)).arrayBuffer());
    expect(btoa(String.fromCharCode(...bytes))).toBe(WAV);
  });

  it("a URL saved without its bytes (an older page's) leaves no dead player", () => {
    const back = fromSaved({ id: "chat", turns: [turnWith([step({ render_preview_url: "blob:gone" })])] })!;
    expect(back.turns[0]!.steps[0]!.render_preview_url).toBeUndefined();
  });
});

// The bytes behind an object URL, as the player would load them.
async function fetchBlob(url: string): Promise<Blob> {
  const { previewBase64 } = await import("../app/previewUrls");
  const base64 = await previewBase64(url);
  if (base64 === undefined) throw new Error(`no preview behind ${url}`);
  return new Blob([Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))]);
}
