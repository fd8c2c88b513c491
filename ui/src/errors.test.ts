import { describe, expect, it } from "vitest";
import { errorMessage } from "./errors";

describe("errorMessage", () => {
  it.each([
    ["an Error, by its message", new Error("Doctor task failed: x"), "Doctor task failed: x"],
    ["a subclass, by its message", new TypeError("Failed to fetch"), "Failed to fetch"],
    ["a thrown string, as it is", "Setup task failed", "Setup task failed"],
    ["anything else, as text", { toString: (): string => "odd failure" }, "odd failure"],
    ["nothing, still said", undefined, "undefined"],
  ])("%s", (_, thrown, message) => {
    expect(errorMessage(thrown)).toBe(message);
  });
});
