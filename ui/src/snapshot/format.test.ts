import { describe, expect, it } from "vitest";
import { formatPan, formatPlainNumber, formatTempo, formatVolume } from "./format";

describe("value formats", () => {
  it.each([
    [0.8, "80%"],
    [0.78, "78%"],
    [0.125, "13%"],
    [0, "0%"],
    [1.25, "125%"],
  ])("volume %j reads %j", (value, text) => expect(formatVolume(value)).toBe(text));

  it.each([
    [0, "center"],
    [0.004, "center"],
    [-0.004, "center"],
    [-0.25, "25% L"],
    [0.5, "50% R"],
    [1, "100% R"],
    [-0.005, "1% L"],
  ])("pan %j reads %j", (value, text) => expect(formatPan(value)).toBe(text));

  it.each([
    [120, "120.0"],
    [120.25, "120.3"],
    [142.75, "142.8"],
    // The double nearest 120.05 lies just below it.
    [120.05, "120.0"],
    [99.95, "100.0"],
    [87.333, "87.3"],
  ])("tempo %j reads %j", (value, text) => expect(formatTempo(value)).toBe(text));

  it.each([
    [4, "4"],
    [2.5, "2.5"],
    [16, "16"],
    [0.125, "0.125"],
  ])("length %j reads %j", (value, text) => expect(formatPlainNumber(value)).toBe(text));
});
