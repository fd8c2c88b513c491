import { afterEach, describe, expect, it, vi } from "vitest";
import { livePreviewCount, previewUrl, releasePreviewUrls } from "./previewUrls";

afterEach(() => {
  releasePreviewUrls();
  vi.restoreAllMocks();
});

const step = (render_preview_base64?: string, render_mime_type?: string) => ({
  render_preview_base64,
  render_mime_type,
});

describe("previewUrl", () => {
  it("makes one object URL per step, holding the decoded bytes and the step's type", async () => {
    const made = vi.spyOn(URL, "createObjectURL");
    const a = step("UklGRg==", "audio/x-wav");
    const url = previewUrl(a);
    const blob = made.mock.calls[0][0] as Blob;
    expect(blob.type).toBe("audio/x-wav");
    expect(new TextDecoder().decode(await blob.arrayBuffer())).toBe("RIFF");
    expect(url).toMatch(/^blob:/);
    expect(previewUrl(a)).toBe(url);
    expect(made).toHaveBeenCalledTimes(1);
    expect(previewUrl(step("UklGRg=="))).not.toBe(url);
    expect((made.mock.calls[1][0] as Blob).type).toBe("audio/wav");
    expect(livePreviewCount()).toBe(2);
  });

  it.each([
    ["no preview", step(undefined)],
    ["an empty preview", step("")],
    ["text that is not Base64", step("not base64!")],
  ])("gives an empty URL for %s", (_, s) => {
    expect(previewUrl(s)).toBe("");
    expect(livePreviewCount()).toBe(0);
  });

  it("lets every URL go when the conversation is cleared, and makes fresh ones after", () => {
    const a = step("AA==");
    const url = previewUrl(a);
    releasePreviewUrls();
    expect(livePreviewCount()).toBe(0);
    const again = previewUrl(a);
    expect(again).toMatch(/^blob:/);
    expect(again).not.toBe(url);
  });
});
