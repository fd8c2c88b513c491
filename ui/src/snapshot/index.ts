export { PROJECT_SNAPSHOT_SCRIPT, SNAPSHOT_MARKER } from "./script";
export { parseProjectSnapshot, toFiniteNumber } from "./parse";
export { scrubPathToBaseName, scrubPathsInText } from "./scrub";
export { MAX_HUMAN_EDITS, describeFxChange, diffProjectSnapshots, insertLabel, summarizeEdits } from "./diff";
export { formatPan, formatPlainNumber, formatTempo, formatVolume } from "./format";
export type {
  HumanEdit,
  HumanEditCategory,
  HumanEditsSummary,
  ProjectSnapshot,
  SnapshotChannel,
  SnapshotMixerTrack,
  SnapshotPattern,
} from "./types";
