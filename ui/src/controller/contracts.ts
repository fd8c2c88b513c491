// The collaborators the controller drives, in the shapes it uses them.
import type { HumanEditsSummary, ProjectSnapshot } from "../snapshot/types";
import type { HttpTransport, TurnBridge, TurnCallbacks, TurnHistoryEntry, TurnInput } from "../turn";

export type { HumanEdit, HumanEditsSummary, ProjectSnapshot } from "../snapshot/types";
export type { HttpTransport, ToolStep, TurnCallbacks, TurnInput, TurnRequest } from "../turn";
export type HistoryEntry = TurnHistoryEntry;

export type { AudioAttachment, AudioFilePayload } from "../attachments";
export type { AuthClientLike, SessionSnapshot } from "../auth";

/** Everything one turn needs; `runCloudTurn` accepts exactly this. */
export interface TurnRun {
  accessToken: string;
  getAccessToken?: () => string;
  refreshSession?: () => Promise<void>;
  request: TurnInput;
  callbacks: TurnCallbacks;
  bridge: TurnBridge;
  transport: HttpTransport;
  signal: AbortSignal;
}

export type TurnRunner = (run: TurnRun) => Promise<void>;

export interface SnapshotTools {
  script: string;
  parse(output: string): ProjectSnapshot | null;
  diff(before: ProjectSnapshot | null, after: ProjectSnapshot | null): HumanEditsSummary | null;
}
