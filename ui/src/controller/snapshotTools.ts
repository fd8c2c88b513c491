import { PROJECT_SNAPSHOT_SCRIPT, diffProjectSnapshots, parseProjectSnapshot } from "../snapshot";
import type { SnapshotTools } from "./contracts";

export const projectSnapshotTools: SnapshotTools = {
  script: PROJECT_SNAPSHOT_SCRIPT,
  parse: parseProjectSnapshot,
  diff: diffProjectSnapshots,
};
