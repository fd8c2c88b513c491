// Shapes of the collaborators the controller drives. The turn, snapshot and attachment
// records come from their modules; the auth client is declared here until its module
// lands on this branch, then this declaration gives way to an import.
import type { NativeBridge } from "../native/bridge";
import type { HumanEditsSummary, ProjectSnapshot } from "../snapshot/types";
import type { HttpTransport, TurnCallbacks, TurnHistoryEntry, TurnRequest } from "../turn";

export type { HumanEdit, HumanEditsSummary, ProjectSnapshot } from "../snapshot/types";
export type { HttpTransport, ToolStep, TurnCallbacks, TurnRequest } from "../turn";
export type HistoryEntry = TurnHistoryEntry;

export type { AudioAttachment, AudioFilePayload } from "../attachments";

/** Everything one turn needs; `runCloudTurn` accepts exactly this. */
export interface TurnRun {
  accessToken: string;
  request: TurnRequest;
  callbacks: TurnCallbacks;
  bridge: NativeBridge;
  transport: HttpTransport;
  signal: AbortSignal;
}

export type TurnRunner = (run: TurnRun) => Promise<void>;

export interface SnapshotTools {
  script: string;
  parse(output: string): ProjectSnapshot | null;
  diff(before: ProjectSnapshot | null, after: ProjectSnapshot | null): HumanEditsSummary | null;
}

export interface SessionSnapshot {
  userId: string;
  email?: string;
  accessToken: string;
}

export interface AuthClientLike {
  init(): Promise<void>;
  getSession(): SessionSnapshot | null;
  subscribe(listener: () => void): () => void;
  requestEmailOtp(email: string): Promise<void>;
  verifyEmailOtp(email: string, code: string): Promise<void>;
  startExternalGoogleOAuth(opener?: (url: string) => Promise<void> | void): Promise<string>;
  completeOAuthHandoff(text: string): Promise<void>;
  signOut(): Promise<void>;
}
