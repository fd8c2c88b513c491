// Records produced by the native commands; keys are the wire's own (snake_case).

export interface PlaneStatus {
  connected: boolean;
  detail?: string | null;
  fix?: string | null;
  path?: string | null;
  fl_pid?: number | null;
  fl_pid_alive?: boolean | null;
}

export interface BridgeInstallStatus {
  installed: boolean;
  path: string;
  source: string | null;
  sha256?: string | null;
}

export interface DoctorStatus {
  status: string;
  installed: boolean;
  control_plane: PlaneStatus;
  note_plane: PlaneStatus;
  project_file: PlaneStatus;
  bridge?: BridgeInstallStatus | null;
  sound_search?: string | null;
  stem_split?: string | null;
  project_path?: string | null;
}

export interface SetupProgressEvent {
  step: string;
  status: string;
  line: string;
}

export interface SetupStepSummary {
  name: string;
  /** "ok" or "error" */
  status: string;
  detail: string;
}

export interface SetupResult {
  ok: boolean;
  steps: SetupStepSummary[];
  logs: string[];
  agent_project_path: string;
  doctor: DoctorStatus;
}

export interface SampleFolderEntry {
  path: string;
  sample_count: number | null;
  indexed: boolean;
}

export interface SampleFoldersResult {
  action: string;
  folders: SampleFolderEntry[];
  total_samples: number | null;
  message: string | null;
}

export interface McpRunExecutionResult {
  outcome: string;
  stdout: string;
  result: string | null;
  traceback: string | null;
  actions: string[];
  duration_ms: number;
  render_wav_path: string | null;
  render_preview_base64: string | null;
  render_mime_type: string | null;
  /** The whole render's length; older shells leave it out. */
  render_seconds?: number | null;
}

export interface CheckpointInfo {
  checkpoint_id: string;
  path: string;
  project_path: string;
  created_at: string;
}

export interface RevertResult {
  ok: boolean;
  restored_from: string;
  project_path: string;
  reopened: boolean;
}

/** `mcp_cancel_run` answers null: the run it interrupts reports its own outcome. */
export type CancelRunResult = null;

export interface LocalAudioPayload {
  name: string;
  path: string;
  mime_type: string;
  size_bytes: number;
  base64: string;
}

export interface OAuthLoopbackHandle {
  port: number;
  state: string;
}

/** Where the signed-in session is kept: the system keyring, or a private file without one. */
export type SessionStorageKind = "keyring" | "file";

export interface AuthStorageItem {
  value: string | null;
  storage: SessionStorageKind;
}

export interface AuthStorageWrite {
  storage: SessionStorageKind;
}
