// Every native record has its committed sample, and every sample is one the typecheck reads.
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { NATIVE_SAMPLES } from "../native-samples/check";

const dir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../native-samples");

describe("native samples", () => {
  it("are exactly the ones the typecheck reads, each a JSON object", () => {
    const files = readdirSync(dir).filter((name) => name.endsWith(".json"));
    expect(files.map((name) => name.slice(0, -".json".length)).sort()).toEqual(Object.keys(NATIVE_SAMPLES).sort());
    for (const name of files) {
      const value: unknown = JSON.parse(readFileSync(path.join(dir, name), "utf8"));
      expect(typeof value === "object" && value !== null && !Array.isArray(value), name).toBe(true);
    }
  });

  // The values the page's literal types allow, which a JSON module types as plain strings.
  it("hold only the values the page's literal types allow", () => {
    expect(["keyring", "file"]).toContain(NATIVE_SAMPLES.auth_storage_get.storage);
    expect(["keyring", "file"]).toContain(NATIVE_SAMPLES.auth_storage_set.storage);
  });
});
