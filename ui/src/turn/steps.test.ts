import { describe, expect, it } from "vitest";
import { stepKey, withCompletedStep } from "./steps";
import type { ToolStep } from "./types";

const step = (call_id: string, position: number | undefined, status: ToolStep["status"]): ToolStep => ({
  call_id,
  ...(position === undefined ? {} : { position }),
  tool: "run",
  code: `${call_id}${position}`,
  status,
  stdout: "",
});
const view = (steps: ToolStep[]) => steps.map((s) => `${s.call_id}#${s.position ?? "-"}:${s.status}`);

describe("withCompletedStep", () => {
  const cases: Array<[string, ToolStep[], ToolStep, string[]]> = [
    ["replaces the running step", [step("a", 0, "ok"), step("b", 1, "running")], step("b", 1, "ok"), ["a#0:ok", "b#1:ok"]],
    ["tells empty ids apart by position", [step("", 0, "ok"), step("", 1, "running")], step("", 1, "error"), ["#0:ok", "#1:error"]],
    ["tells repeated ids apart by position", [step("a", 0, "running"), step("a", 1, "running")], step("a", 0, "ok"), ["a#0:ok", "a#1:running"]],
    ["appends a completion without a running step", [step("", 0, "ok")], step("", 1, "ok"), ["#0:ok", "#1:ok"]],
    ["matches steps without a position by id", [step("a", undefined, "running")], step("a", undefined, "ok"), ["a#-:ok"]],
  ];

  it.each(cases)("%s", (_, steps, completed, expected) => {
    expect(view(withCompletedStep(steps, completed))).toEqual(expected);
  });

  it("gives every step of a turn its own key", () => {
    const keys = [step("", 0, "ok"), step("", 1, "ok"), step("a", 2, "ok"), step("a", 3, "ok"), step("2", undefined, "ok")].map(stepKey);
    expect(new Set(keys).size).toBe(keys.length);
  });
});
