// A conversation as it is saved, and back.
import { blobBase64, previewBlobsOf, withPreviewUrl } from "../app/previewUrls";
import type { ToolStep } from "../controller/contracts";
import type { TurnRecord } from "../controller/state";

export const SAVED_VERSION = 1;

export interface SavedConversation {
  version: number;
  id: string;
  created_at: number;
  turns: TurnRecord[];
}

/** What is saved of a chat: attachment contents never (the card shows only their names). */
export function toSaved(id: string, turns: readonly TurnRecord[]): SavedConversation {
  return {
    version: SAVED_VERSION,
    id,
    created_at: turns[0]?.created_at ?? 0,
    turns: turns.map((t) => ({
      ...t,
      user_audio: t.user_audio.map((a) => (a.base64 === "" ? a : { ...a, base64: "" })),
    })),
  };
}

/**
 * The newest previews a saved chat keeps the bytes of; older ones keep their text only. Every
 * save writes the whole chat, so an unbounded count would make each turn's save slower than
 * the last in a long session.
 */
export const SAVED_PREVIEWS_PER_CHAT = 8;

/**
 * As toSaved, with the bytes of the newest render previews in the record (at most
 * SAVED_PREVIEWS_PER_CHAT): the page holds them only behind an object URL, which means nothing
 * after a reload. `blobs` are the previews' Blobs by URL, taken when the turns were
 * (previewBlobsOf): a URL let go since still has its bytes.
 */
export async function toSavedWithPreviews(
  id: string,
  turns: readonly TurnRecord[],
  blobs: ReadonlyMap<string, Blob> = previewBlobsOf(turns),
): Promise<SavedConversation> {
  const saved = toSaved(id, turns);
  const kept = new Set<string>();
  for (const turn of [...saved.turns].reverse()) {
    for (const step of [...turn.steps].reverse()) {
      const url = step.render_preview_url;
      if (url && blobs.has(url) && kept.size < SAVED_PREVIEWS_PER_CHAT) kept.add(url);
    }
  }
  for (const turn of saved.turns) {
    turn.steps = await Promise.all(
      turn.steps.map(async (step): Promise<ToolStep> => {
        if (!step.render_preview_url) return step;
        const { render_preview_url, render_preview_seconds: _seconds, ...rest } = step;
        const blob = kept.has(render_preview_url) ? blobs.get(render_preview_url) : undefined;
        return blob ? { ...rest, render_preview_base64: await blobBase64(blob) } : rest;
      }),
    );
  }
  return saved;
}

/**
 * The turns as the page shows them: each saved preview becomes an object URL. Made just before
 * the chat is put in place, as a URL no conversation shows is let go at the next change.
 */
export function withPreviewUrls(turns: readonly TurnRecord[]): TurnRecord[] {
  return turns.map((t) =>
    t.steps.some((s) => s.render_preview_base64 !== undefined) ? { ...t, steps: t.steps.map(withPreviewUrl) } : t,
  );
}

// A URL saved without its bytes (an older page's) is dead after a reload, and a preview that is
// not text is no preview.
function withoutDeadPreview(step: ToolStep): ToolStep {
  const base64: unknown = step.render_preview_base64;
  if (step.render_preview_url === undefined && (base64 === undefined || typeof base64 === "string")) return step;
  const { render_preview_url: _dead, render_preview_seconds: _seconds, render_preview_base64: _bytes, ...kept } = step;
  return typeof base64 === "string" ? { ...kept, render_preview_base64: base64 } : kept;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function isTurn(value: unknown): value is TurnRecord {
  return (
    isObject(value) &&
    typeof value.id === "string" &&
    typeof value.user_prompt === "string" &&
    typeof value.assistant_text === "string" &&
    Array.isArray(value.steps) &&
    value.steps.every(isObject) &&
    Array.isArray(value.user_audio) &&
    typeof value.created_at === "number"
  );
}

/**
 * The chat a saved record holds; null when it is not one. A turn saved while it streamed was
 * cut off by a reload or a quit: it reads as stopped, as a turn the producer stopped would.
 * Previews stay Base64 here: withPreviewUrls makes them playable when the chat is shown.
 */
export function fromSaved(value: unknown): { id: string; turns: TurnRecord[] } | null {
  if (!isObject(value) || typeof value.id !== "string" || !Array.isArray(value.turns)) return null;
  if (!value.turns.every(isTurn)) return null;
  const turns = (value.turns as TurnRecord[]).map((t): TurnRecord => {
    const status: TurnRecord["status"] = t.status === "error" ? "error" : "done";
    const steps = t.steps.map((s) => withoutDeadPreview(s.status === "running" ? { ...s, status: "error" as const } : s));
    if (t.status !== "streaming") return { ...t, status, steps };
    return { ...t, status, steps, stopped: true, assistant_text: t.assistant_text || "Stopped." };
  });
  return { id: value.id, turns };
}
