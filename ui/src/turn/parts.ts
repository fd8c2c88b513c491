// The order a turn's answer arrived in: runs of text and the tool calls between them. Plain
// data, so a turn record can be kept and read back as it is.
import { stepKey } from "./steps";
import type { ToolStep } from "./types";

export type TurnPart = { kind: "text"; text: string } | { kind: "step"; key: string };

/** The parts with `delta` added to the text that is arriving now. */
export function withTextPart(parts: readonly TurnPart[], delta: string): TurnPart[] {
  const last = parts[parts.length - 1];
  if (last?.kind === "text") return [...parts.slice(0, -1), { kind: "text", text: last.text + delta }];
  return [...parts, { kind: "text", text: delta }];
}

/** The parts with a tool call placed where it arrived (once, whatever its completions). */
export function withStepPart(parts: readonly TurnPart[], step: ToolStep): TurnPart[] {
  const key = stepKey(step);
  if (parts.some((p) => p.kind === "step" && p.key === key)) return [...parts];
  return [...parts, { kind: "step", key }];
}

export type ShownPart = { kind: "text"; text: string } | { kind: "step"; step: ToolStep };

/**
 * What a card draws, in order. Every step is drawn even when the parts do not name it, and a
 * record without parts (made before they were kept) shows its steps, then its text.
 */
export function shownParts(
  turn: { parts?: readonly TurnPart[]; steps: readonly ToolStep[]; assistant_text: string },
): ShownPart[] {
  const byKey = new Map(turn.steps.map((s) => [stepKey(s), s]));
  const shown: ShownPart[] = [];
  for (const part of turn.parts ?? []) {
    if (part.kind === "text") {
      if (part.text !== "") shown.push(part);
      continue;
    }
    const step = byKey.get(part.key);
    if (step) {
      shown.push({ kind: "step", step });
      byKey.delete(part.key);
    }
  }
  const unplaced: ShownPart[] = [...byKey.values()].map((step) => ({ kind: "step", step }));
  if (turn.parts === undefined) {
    return turn.assistant_text === "" ? unplaced : [...unplaced, { kind: "text", text: turn.assistant_text }];
  }
  return [...shown, ...unplaced];
}
