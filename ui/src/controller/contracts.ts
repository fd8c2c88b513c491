// Shapes of the turn client, snapshot/diff, attachment reader and auth client that the
// controller drives. They mirror those modules' exported types until the modules land
// on this branch; then these declarations give way to imports.
import type { CheckpointInfo, McpRunExecutionResult } from "../native/types";
import type { NativeBridge } from "../native/bridge";

export interface AudioAttachment {
  id: string;
  name: string;
  mime_type: string;
  base64: string;
  size_bytes: number;
}

export type AudioFileFields = Omit<AudioAttachment, "id">;

export interface ToolStep {
  call_id: string;
  tool: string;
  code: string;
  status: "running" | "ok" | "error" | (string & {});
  stdout: string;
  traceback?: string | null;
  actions?: McpRunExecutionResult["actions"];
  duration_ms?: number;
  render_wav_path?: string | null;
  render_preview_base64?: string | null;
  render_mime_type?: string | null;
}

export interface HumanEdit {
  category: string;
  target: string;
  kind: string;
  detail: string;
}

export interface HumanEditsSummary {
  total_changes: number;
  edits: HumanEdit[];
  summary: string;
}

// The controller only keeps snapshots and hands them back to the diff.
export type ProjectSnapshot = object;

export interface HistoryEntry {
  role: "user" | "assistant";
  content: string;
}

export interface TurnRequest {
  session_id: string;
  prompt: string;
  fl_manual?: string;
  history?: HistoryEntry[];
  audio?: Array<{ name: string; mime_type: string; base64: string }>;
  human_edits?: HumanEditsSummary;
}

export interface TurnCallbacks {
  onTurnStart?: (info: { turn_id: string; model: string }) => void;
  onTextDelta?: (delta: string) => void;
  onCheckpointCreated?: (checkpoint: CheckpointInfo) => void;
  onToolStepStart?: (step: ToolStep) => void;
  onToolStepComplete?: (step: ToolStep) => void;
  onDone?: (info: { turn_id: string; steps?: number }) => void;
  onError?: (message: string) => void;
}

export type HttpTransport = typeof fetch;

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
