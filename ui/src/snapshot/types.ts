// A compact, path-free picture of the open project, and the producer's edits between two.

export interface SnapshotChannel {
  index: number;
  name: string;
  kind_or_source: string;
  volume: number;
  pan: number;
  muted: boolean;
  mixer_track: number | null;
}

export interface SnapshotPattern {
  number: number;
  name: string;
  length: number;
  note_count: number;
  pitch_summary: string;
}

export interface SnapshotMixerTrack {
  index: number;
  name: string;
  volume: number;
  pan: number;
  muted: boolean;
  effects: string[];
}

export interface ProjectSnapshot {
  tempo: number;
  channels: SnapshotChannel[];
  patterns: SnapshotPattern[];
  mixer: SnapshotMixerTrack[];
}

export type HumanEditCategory = "tempo" | "channel" | "pattern" | "mixer";

export interface HumanEdit {
  category: HumanEditCategory;
  target: string;
  kind: string;
  detail: string;
}

export interface HumanEditsSummary {
  total_changes: number;
  edits: HumanEdit[];
  summary: string;
}
