import { describe, expect, it } from "vitest";
import { makeId } from "./ids";

describe("makeId", () => {
  it("uses the runtime's random UUID when there is one", () => {
    expect(makeId("turn", { randomUUID: () => "0b6f2a3e-8c1d-4f5a-9e7b-2c4d6e8f0a1b" })).toBe(
      "turn-0b6f2a3e-8c1d-4f5a-9e7b-2c4d6e8f0a1b",
    );
    expect(makeId("session")).toMatch(/^session-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
  });

  it("falls back to the time and up to six base-36 characters", () => {
    expect(makeId("aud", {}, () => 1700000000123)).toMatch(/^aud-1700000000123-[0-9a-z]{1,6}$/);
    expect(makeId("aud", null, () => 5)).toMatch(/^aud-5-[0-9a-z]{1,6}$/);
  });
});
