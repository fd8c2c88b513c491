import { afterEach, describe, expect, it, vi } from "vitest";
import type { ToolStep } from "../controller/contracts";
import { keepOnlyPreviews, livePreviewCount, previewUrl, previewUrlsOf, releasePreviewUrls, withPreviewUrl } from "./previewUrls";

afterEach(() => {
  releasePreviewUrls();
  vi.restoreAllMocks();
});

const step = (extra: Partial<ToolStep> = {}): ToolStep => ({
  call_id: "c1",
  tool: "run",
  code: "fl.render()",
  status: "ok",
  stdout: "",
  ...extra,
});

describe("previewUrl", () => {
  it("makes an object URL holding the decoded bytes and the given type, audio/wav without one", async () => {
    const made = vi.spyOn(URL, "createObjectURL");
    const url = previewUrl("UklGRg==", "audio/x-wav");
    const blob = made.mock.calls[0][0] as Blob;
    expect(blob.type).toBe("audio/x-wav");
    expect(new TextDecoder().decode(await blob.arrayBuffer())).toBe("RIFF");
    expect(url).toMatch(/^blob:/);
    expect(previewUrl("UklGRg==")).not.toBe(url);
    expect((made.mock.calls[1][0] as Blob).type).toBe("audio/wav");
    expect(livePreviewCount()).toBe(2);
  });

  it.each([
    ["no preview", undefined],
    ["an empty preview", ""],
    ["text that is not Base64", "not base64!"],
  ])("gives an empty URL for %s", (_, text) => {
    expect(previewUrl(text)).toBe("");
    expect(livePreviewCount()).toBe(0);
  });

  it("lets go exactly the URLs no conversation shows", () => {
    const revoked = vi.spyOn(URL, "revokeObjectURL");
    const [kept, gone] = [withPreviewUrl(step({ render_preview_base64: "AA==" })), withPreviewUrl(step({ render_preview_base64: "AAA=" }))];
    keepOnlyPreviews(previewUrlsOf([{ steps: [step(), kept] }]));
    expect(revoked.mock.calls).toEqual([[gone.render_preview_url]]);
    expect(livePreviewCount()).toBe(1);
    keepOnlyPreviews(previewUrlsOf([{ steps: [kept] }]));
    expect(revoked).toHaveBeenCalledTimes(1);
  });

  it("lets every URL go when the conversation is cleared", () => {
    const revoked = vi.spyOn(URL, "revokeObjectURL");
    const urls = [previewUrl("AA=="), previewUrl("AAA=")];
    releasePreviewUrls();
    expect(livePreviewCount()).toBe(0);
    expect(revoked.mock.calls.map(([u]) => u).sort()).toEqual([...urls].sort());
  });
});

describe("withPreviewUrl", () => {
  it("replaces the step's Base64 with an object URL, keeping everything else", () => {
    const done = withPreviewUrl(step({ render_preview_base64: "UklGRg==", render_mime_type: "audio/wav", stdout: "x" }));
    expect(done).not.toHaveProperty("render_preview_base64");
    expect(done).toMatchObject({ call_id: "c1", stdout: "x", render_mime_type: "audio/wav" });
    expect(done.render_preview_url).toMatch(/^blob:/);
  });

  it.each([
    ["Base64 it cannot decode", step({ render_preview_base64: "not base64!" })],
    ["an empty preview", step({ render_preview_base64: "" })],
  ])("drops %s without a URL", (_, s) => {
    const done = withPreviewUrl(s);
    expect(done).not.toHaveProperty("render_preview_base64");
    expect(done).not.toHaveProperty("render_preview_url");
    expect(livePreviewCount()).toBe(0);
  });

  it("returns a step without a preview as it is", () => {
    const s = step();
    expect(withPreviewUrl(s)).toBe(s);
  });
});
