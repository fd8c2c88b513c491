// Reads the snapshot line the script prints. Malformed input never fails: it gives no
// snapshot, or defaults field by field.
import { SNAPSHOT_MARKER } from "./script";
import { scrubPathToBaseName, scrubPathsInText } from "./scrub";
import type { ProjectSnapshot, SnapshotChannel, SnapshotMixerTrack, SnapshotPattern } from "./types";

export function toFiniteNumber(value: unknown, fallback: number): number {
  let number: number;
  if (typeof value === "number") number = value;
  // Empty or blank text counts as 0, as Number() has it.
  else if (typeof value === "string") number = Number(value);
  else if (value === null || value === false) number = 0;
  else if (value === true) number = 1;
  else return fallback;
  return Number.isFinite(number) ? number : fallback;
}

type Fields = Record<string, unknown>;

function isRecord(value: unknown): value is Fields {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function whole(value: unknown, fallback: number): number {
  return Math.trunc(toFiniteNumber(value, fallback));
}

function text(value: unknown): string {
  return value === undefined || value === null ? "" : String(value);
}

function scrubbed(value: unknown): string {
  return scrubPathToBaseName(text(value));
}

function records(value: unknown): Fields[] {
  return Array.isArray(value) ? value.filter(isRecord) : [];
}

function markedJson(output: string): string | null {
  let found: string | null = null;
  for (const line of output.split("\n")) {
    const at = line.indexOf(SNAPSHOT_MARKER);
    if (at >= 0) found = line.slice(at + SNAPSHOT_MARKER.length).replace(/\r$/, "").trim();
  }
  return found === "" ? null : found;
}

function channel(entry: Fields, position: number): SnapshotChannel {
  return {
    index: whole(entry.index, position),
    name: scrubbed(entry.name),
    kind_or_source: scrubbed(entry.kind_or_source),
    volume: toFiniteNumber(entry.volume, 0),
    pan: toFiniteNumber(entry.pan, 0),
    muted: Boolean(entry.muted),
    mixer_track: entry.mixer_track === undefined || entry.mixer_track === null ? null : whole(entry.mixer_track, 0),
  };
}

function pattern(entry: Fields, position: number): SnapshotPattern {
  return {
    number: whole(entry.number, position + 1),
    name: scrubbed(entry.name),
    length: toFiniteNumber(entry.length, 0),
    note_count: Math.max(0, whole(entry.note_count, 0)),
    pitch_summary: scrubPathsInText(text(entry.pitch_summary)),
  };
}

function mixerTrack(entry: Fields, position: number): SnapshotMixerTrack {
  return {
    index: whole(entry.index, position),
    name: scrubbed(entry.name),
    volume: toFiniteNumber(entry.volume, 0),
    pan: toFiniteNumber(entry.pan, 0),
    muted: Boolean(entry.muted),
    effects: Array.isArray(entry.effects) ? entry.effects.map(scrubbed).filter((name) => name !== "") : [],
  };
}

export function parseProjectSnapshot(output: string | null | undefined): ProjectSnapshot | null {
  if (!output) return null;
  const json = markedJson(output);
  if (json === null) return null;
  let value: unknown;
  try {
    value = JSON.parse(json);
  } catch {
    return null;
  }
  if (!isRecord(value)) return null;
  const tempo = toFiniteNumber(value.tempo, Number.NaN);
  if (!Number.isFinite(tempo) || tempo <= 0) return null;
  return {
    tempo,
    channels: records(value.channels).map(channel),
    patterns: records(value.patterns).map(pattern),
    mixer: records(value.mixer).map(mixerTrack),
  };
}
