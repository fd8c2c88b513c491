import { describe, expect, it } from "vitest";
import { formatDuration, humanEditsTitle, renderDisplayName, toolStepTitle } from "./format";

describe("formatDuration", () => {
  it.each([
    [1234, "1.2s"],
    [1250, "1.3s"],
    [1249, "1.2s"],
    [1350, "1.4s"],
    [50, "0.1s"],
    [49, "0.0s"],
    [1, "0.0s"],
    [999, "1.0s"],
    [60000, "60.0s"],
    [123456, "123.5s"],
  ])("%d ms reads %s", (ms, text) => {
    expect(formatDuration(ms)).toBe(text);
  });
});

describe("renderDisplayName", () => {
  it.each([
    ["/home/p/.ravik/renders/take-3.wav", "take-3.wav"],
    ["C:\\Users\\p\\Renders\\loop.wav", "loop.wav"],
    ["mixed/sep\\bounce.wav", "bounce.wav"],
    ["bare.wav", "bare.wav"],
    ["/renders/", "/renders/"],
    ["", "FL Render Preview"],
    [null, "FL Render Preview"],
    [undefined, "FL Render Preview"],
  ])("%s → %s", (path, name) => {
    expect(renderDisplayName(path)).toBe(name);
  });
});

describe("toolStepTitle", () => {
  it.each([
    [{ status: "running", duration_ms: 900 }, "Executing Python in FL Studio..."],
    [{ status: "ok", duration_ms: 1250 }, "Executed Python in FL Studio · 1.3s"],
    [{ status: "ok", duration_ms: 0 }, "Executed Python in FL Studio"],
    [{ status: "ok" }, "Executed Python in FL Studio"],
    [{ status: "error", duration_ms: 60000 }, "Python error in FL Studio · 60.0s"],
    [{ status: "error" }, "Python error in FL Studio"],
  ] as const)("%o", (step, title) => {
    expect(toolStepTitle(step)).toBe(title);
  });
});

describe("humanEditsTitle", () => {
  it.each([
    [1, "Synced 1 producer edit from FL Studio"],
    [2, "Synced 2 producer edits from FL Studio"],
    [40, "Synced 40 producer edits from FL Studio"],
  ])("%d", (n, text) => expect(humanEditsTitle(n)).toBe(text));
});
