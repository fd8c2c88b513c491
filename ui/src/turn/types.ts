// Records of one turn as the gateway and the conversation see them; wire keys are snake_case.
import type { CheckpointInfo, McpRunExecutionResult } from "../native/types";
import type { HumanEditsSummary } from "../snapshot/types";

export interface TurnHistoryEntry {
  role: "user" | "assistant";
  content: string;
}

export interface TurnAudio {
  name: string;
  mime_type: string;
  base64: string;
}

export interface TurnRequest {
  session_id: string;
  prompt: string;
  fl_manual?: string;
  history?: TurnHistoryEntry[];
  audio?: TurnAudio[];
  human_edits?: HumanEditsSummary;
}

/**
 * What the conversation hands a turn, as it has it: `turnRequestBody` alone decides what of it
 * the gateway is sent.
 */
export interface TurnInput {
  session_id: string;
  prompt: string;
  fl_manual?: string | null;
  history?: readonly TurnHistoryEntry[];
  audio?: readonly TurnAudio[];
  human_edits?: HumanEditsSummary | null;
}

export type ToolStepStatus = "running" | "ok" | "error";

export interface ToolStep {
  call_id: string;
  /** Which tool call of its turn this is, from 0; call ids may be empty or repeat. */
  position?: number;
  tool: string;
  code: string;
  status: ToolStepStatus;
  stdout: string;
  traceback?: string;
  actions?: McpRunExecutionResult["actions"];
  duration_ms?: number;
  render_wav_path?: string;
  /** As the run returned it; the conversation keeps render_preview_url instead. */
  render_preview_base64?: string;
  /** An object URL of the preview's bytes, made once the step completed. */
  render_preview_url?: string;
  render_mime_type?: string;
}

export interface ToolResultPost {
  turn_id: string;
  call_id: string;
  outcome: "ok" | "error";
  stdout: string;
  traceback?: string;
  render_audio?: TurnAudio;
}

export interface TurnStartInfo {
  turn_id: string;
  model: string;
}

export interface TurnDoneInfo {
  turn_id: string;
  steps?: number;
}

export interface TurnCallbacks {
  onTurnStart?: (info: TurnStartInfo) => void;
  onTextDelta?: (text: string) => void;
  onCheckpointCreated?: (checkpoint: CheckpointInfo) => void;
  onToolStepStart?: (step: ToolStep) => void;
  onToolStepComplete?: (step: ToolStep) => void;
  onDone?: (info: TurnDoneInfo) => void;
  onError?: (message: string) => void;
}
