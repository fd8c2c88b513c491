// Turns two snapshots into the producer's edits between them, in a fixed order with fixed
// sentences, so the gateway and the turn card read the same thing every time.
import { formatPan, formatPlainNumber, formatTempo, formatVolume } from "./format";
import { scrubPathToBaseName } from "./scrub";
import type {
  HumanEdit,
  HumanEditsSummary,
  ProjectSnapshot,
  SnapshotChannel,
  SnapshotMixerTrack,
  SnapshotPattern,
} from "./types";

export const MAX_HUMAN_EDITS = 32;
const SUMMARY_SENTENCES = 3;

const TEMPO_THRESHOLD = 0.05;
const LEVEL_THRESHOLD = 0.02;
const LENGTH_THRESHOLD = 0.05;

// Plain double arithmetic on purpose: 0.8 -> 0.82 differs by just under 0.02 and is noise.
function moved(before: number, after: number, threshold: number): boolean {
  return Math.abs(after - before) >= threshold;
}

function byKey<T>(items: T[], key: (item: T) => number): Map<number, T> {
  const map = new Map<number, T>();
  for (const item of items) map.set(key(item), item); // the later entry wins
  return map;
}

function unionKeys(a: Map<number, unknown>, b: Map<number, unknown>): number[] {
  return [...new Set([...a.keys(), ...b.keys()])].sort((x, y) => x - y);
}

function channelName(channel: SnapshotChannel): string {
  return scrubPathToBaseName(channel.name) || `Channel ${channel.index}`;
}

function patternName(pattern: SnapshotPattern): string {
  return scrubPathToBaseName(pattern.name) || `Pattern ${pattern.number}`;
}

function defaultInsertName(index: number): string {
  return index === 0 ? "Master" : `Insert ${index}`;
}

function insertName(track: SnapshotMixerTrack): string {
  return scrubPathToBaseName(track.name) || defaultInsertName(track.index);
}

export function insertLabel(index: number, name: string): string {
  return index === 0 ? `Master (${name})` : `Insert ${index} (${name})`;
}

function defaultInsert(index: number): SnapshotMixerTrack {
  return { index, name: defaultInsertName(index), volume: 0.8, pan: 0, muted: false, effects: [] };
}

const AUDIO_OR_PRESET_EXTENSION = /\.(wav|wave|mp3|flac|ogg|oga|m4a|aac|aif|aiff|fst)$/i;

// FL Studio renames a channel after its new sample; that rename is not the producer's.
function sameStem(a: string, b: string): boolean {
  const stem = (text: string) => text.replace(AUDIO_OR_PRESET_EXTENSION, "").toLowerCase();
  return stem(a) === stem(b);
}

function mutedWord(muted: boolean): string {
  return muted ? "Muted" : "Unmuted";
}

function tempoEdits(before: ProjectSnapshot, after: ProjectSnapshot): HumanEdit[] {
  if (!moved(before.tempo, after.tempo, TEMPO_THRESHOLD)) return [];
  return [
    {
      category: "tempo",
      target: "Master Tempo",
      kind: "tempo_changed",
      detail: `Changed tempo from ${formatTempo(before.tempo)} to ${formatTempo(after.tempo)} BPM`,
    },
  ];
}

function channelEdits(index: number, old?: SnapshotChannel, now?: SnapshotChannel): HumanEdit[] {
  const edit = (kind: string, target: string, detail: string): HumanEdit => ({
    category: "channel",
    target,
    kind,
    detail,
  });
  if (!old && now) {
    const name = channelName(now);
    const source = scrubPathToBaseName(now.kind_or_source);
    const sourcePart = source ? ` (${source})` : "";
    return [edit("channel_added", `Channel ${index} (${name})`, `Added channel "${name}"${sourcePart}`)];
  }
  if (old && !now) {
    const name = channelName(old);
    return [edit("channel_removed", `Channel ${index} (${name})`, `Removed channel "${name}"`)];
  }
  if (!old || !now) return [];

  const oldName = channelName(old);
  const name = channelName(now);
  const target = `Channel ${index} (${name})`;
  const oldSource = scrubPathToBaseName(old.kind_or_source);
  const newSource = scrubPathToBaseName(now.kind_or_source);
  const edits: HumanEdit[] = [];
  const sourceChanged = oldSource !== newSource;
  if (sourceChanged) {
    edits.push(
      edit(
        "source_changed",
        target,
        `Swapped source on "${name}" from "${oldSource || oldName}" to "${newSource || name}"`,
      ),
    );
  }
  if (oldName !== name && (!sourceChanged || !sameStem(name, newSource))) {
    edits.push(edit("channel_renamed", target, `Renamed channel ${index} from "${oldName}" to "${name}"`));
  }
  if (moved(old.volume, now.volume, LEVEL_THRESHOLD)) {
    edits.push(
      edit(
        "volume_changed",
        target,
        `Changed "${name}" channel volume from ${formatVolume(old.volume)} to ${formatVolume(now.volume)}`,
      ),
    );
  }
  if (moved(old.pan, now.pan, LEVEL_THRESHOLD)) {
    edits.push(
      edit("pan_changed", target, `Changed "${name}" channel pan from ${formatPan(old.pan)} to ${formatPan(now.pan)}`),
    );
  }
  if (old.muted !== now.muted) {
    edits.push(edit("mute_toggled", target, `${mutedWord(now.muted)} channel "${name}"`));
  }
  if (old.mixer_track !== null && now.mixer_track !== null && old.mixer_track !== now.mixer_track) {
    edits.push(
      edit(
        "routing_changed",
        target,
        `Routed channel "${name}" from Insert ${old.mixer_track} to Insert ${now.mixer_track}`,
      ),
    );
  }
  return edits;
}

function patternEdits(number: number, old?: SnapshotPattern, now?: SnapshotPattern): HumanEdit[] {
  const edit = (kind: string, target: string, detail: string): HumanEdit => ({
    category: "pattern",
    target,
    kind,
    detail,
  });
  if (!old && now) {
    const name = patternName(now);
    return [
      edit(
        "pattern_added",
        `Pattern ${number} (${name})`,
        `Added pattern ${number} "${name}" (${formatPlainNumber(now.length)} beats, ${formatPlainNumber(now.note_count)} notes)`,
      ),
    ];
  }
  if (old && !now) {
    const name = patternName(old);
    return [edit("pattern_removed", `Pattern ${number} (${name})`, `Removed pattern ${number} "${name}"`)];
  }
  if (!old || !now) return [];

  const oldName = patternName(old);
  const name = patternName(now);
  const target = `Pattern ${number} (${name})`;
  const edits: HumanEdit[] = [];
  if (oldName !== name) {
    edits.push(edit("pattern_renamed", target, `Renamed pattern ${number} from "${oldName}" to "${name}"`));
  }
  if (moved(old.length, now.length, LENGTH_THRESHOLD)) {
    edits.push(
      edit(
        "length_changed",
        target,
        `Changed pattern "${name}" length from ${formatPlainNumber(old.length)} to ${formatPlainNumber(now.length)} beats`,
      ),
    );
  }
  if (old.note_count !== now.note_count || old.pitch_summary !== now.pitch_summary) {
    const change =
      old.note_count !== now.note_count
        ? `${formatPlainNumber(old.note_count)} -> ${formatPlainNumber(now.note_count)} notes`
        : `${formatPlainNumber(now.note_count)} notes repositioned/repitched`;
    edits.push(edit("notes_edited", target, `Edited Piano Roll notes in pattern "${name}" (${change})`));
  }
  return edits;
}

function effectNames(track: SnapshotMixerTrack): string[] {
  return track.effects.map(scrubPathToBaseName).filter((name) => name !== "");
}

function sameList(a: string[], b: string[]): boolean {
  return a.length === b.length && a.every((name, i) => name === b[i]);
}

export function describeFxChange(oldEffects: string[], newEffects: string[], label: string): string {
  if (oldEffects.length === 0) return `Added FX [${newEffects.join(", ")}] on ${label}`;
  if (newEffects.length === 0) return `Removed FX [${oldEffects.join(", ")}] from ${label}`;
  if (sameList([...oldEffects].sort(), [...newEffects].sort())) {
    return `Reordered FX on ${label} to [${newEffects.join(" -> ")}]`;
  }
  return `Changed FX on ${label} from [${oldEffects.join(", ")}] to [${newEffects.join(", ")}]`;
}

function mixerEdits(index: number, oldTrack?: SnapshotMixerTrack, newTrack?: SnapshotMixerTrack): HumanEdit[] {
  // Inserts always exist in FL Studio; a missing side is an untouched insert.
  const old = oldTrack ?? defaultInsert(index);
  const now = newTrack ?? defaultInsert(index);
  const oldName = insertName(old);
  const name = insertName(now);
  const label = insertLabel(index, name);
  const edit = (kind: string, detail: string): HumanEdit => ({ category: "mixer", target: label, kind, detail });
  const edits: HumanEdit[] = [];
  if (oldName !== name) {
    edits.push(edit("track_renamed", `Renamed Mixer Insert ${index} from "${oldName}" to "${name}"`));
  }
  if (moved(old.volume, now.volume, LEVEL_THRESHOLD)) {
    edits.push(edit("volume_changed", `Changed ${label} fader from ${formatVolume(old.volume)} to ${formatVolume(now.volume)}`));
  }
  if (moved(old.pan, now.pan, LEVEL_THRESHOLD)) {
    edits.push(edit("pan_changed", `Changed ${label} pan from ${formatPan(old.pan)} to ${formatPan(now.pan)}`));
  }
  if (old.muted !== now.muted) {
    edits.push(edit("mute_toggled", `${mutedWord(now.muted)} ${label}`));
  }
  const oldEffects = effectNames(old);
  const newEffects = effectNames(now);
  if (!sameList(oldEffects, newEffects)) {
    edits.push(edit("fx_changed", describeFxChange(oldEffects, newEffects, label)));
  }
  return edits;
}

export function summarizeEdits(edits: HumanEdit[]): HumanEditsSummary | null {
  if (edits.length === 0) return null;
  const more = edits.length > SUMMARY_SENTENCES ? ` (+${edits.length - SUMMARY_SENTENCES} more)` : "";
  return {
    total_changes: edits.length,
    edits: edits.slice(0, MAX_HUMAN_EDITS),
    summary:
      edits
        .slice(0, SUMMARY_SENTENCES)
        .map((edit) => edit.detail)
        .join("; ") + more,
  };
}

export function diffProjectSnapshots(
  before: ProjectSnapshot | null | undefined,
  after: ProjectSnapshot | null | undefined,
): HumanEditsSummary | null {
  if (!before || !after) return null;
  const edits: HumanEdit[] = [...tempoEdits(before, after)];

  const oldChannels = byKey(before.channels, (c) => c.index);
  const newChannels = byKey(after.channels, (c) => c.index);
  for (const index of unionKeys(oldChannels, newChannels)) {
    edits.push(...channelEdits(index, oldChannels.get(index), newChannels.get(index)));
  }

  const oldPatterns = byKey(before.patterns, (p) => p.number);
  const newPatterns = byKey(after.patterns, (p) => p.number);
  for (const number of unionKeys(oldPatterns, newPatterns)) {
    edits.push(...patternEdits(number, oldPatterns.get(number), newPatterns.get(number)));
  }

  const oldMixer = byKey(before.mixer, (m) => m.index);
  const newMixer = byKey(after.mixer, (m) => m.index);
  for (const index of unionKeys(oldMixer, newMixer)) {
    edits.push(...mixerEdits(index, oldMixer.get(index), newMixer.get(index)));
  }

  return summarizeEdits(edits);
}
