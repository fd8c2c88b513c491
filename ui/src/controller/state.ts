import type { CheckpointInfo, DoctorStatus, SampleFolderEntry } from "../native/types";
import type { AudioAttachment, HumanEditsSummary, SessionSnapshot, ToolStep } from "./contracts";

export type TurnStatus = "streaming" | "done" | "error";

export interface TurnRecord {
  id: string;
  user_prompt: string;
  user_audio: AudioAttachment[];
  human_edits?: HumanEditsSummary;
  assistant_text: string;
  steps: ToolStep[];
  status: TurnStatus;
  mutated_fl: boolean;
  created_at: number;
  turn_id?: string;
  model?: string;
  checkpoint?: CheckpointInfo;
  reverted?: boolean;
  error_message?: string;
  /** Set when the producer stopped the turn, so the card can say so beside a partial answer. */
  stopped?: boolean;
}

/** The in-page confirmation shown before a revert, with what the revert will undo. */
export interface RevertPrompt {
  turnId: string;
  /** Later turns whose changes to FL Studio go as well. */
  laterTurns: number;
  /** What the producer changed by hand since the last turn, which goes as well. */
  handEdits: HumanEditsSummary | null;
  /** The project snapshot for `handEdits` is still being taken. */
  checking: boolean;
}

/** A send held back because FL Studio was not ready; `promptText` as `send` takes it. */
export interface NotReadyPrompt {
  promptText?: string;
}

export type DrawerName = "none" | "setup" | "kits";

export interface SidebarState {
  session: SessionSnapshot | null;
  authReady: boolean;
  email: string;
  codeSent: boolean;
  code: string;
  handoffShown: boolean;
  handoffText: string;
  authBusy: boolean;
  authError: string | null;

  pinned: boolean;
  doctor: DoctorStatus | null;
  drawer: DrawerName;
  accountOpen: boolean;

  setupRunning: boolean;
  setupLogs: string[];
  setupError: string | null;

  folders: SampleFolderEntry[];
  totalSamples: number | null;
  folderPath: string;
  foldersBusy: boolean;
  foldersError: string | null;

  sessionId: string;
  manual: string | null;
  turns: TurnRecord[];
  composerText: string;
  pending: AudioAttachment[];
  busy: boolean;
  revertingId: string | null;
  revertPrompt: RevertPrompt | null;
  composerError: string | null;
  notReadyPrompt: NotReadyPrompt | null;
  dragActive: boolean;
}

export function initialSidebarState(session: SessionSnapshot | null, sessionId: string): SidebarState {
  return {
    session,
    authReady: false,
    email: "",
    codeSent: false,
    code: "",
    handoffShown: false,
    handoffText: "",
    authBusy: false,
    authError: null,
    pinned: false,
    doctor: null,
    drawer: "none",
    accountOpen: false,
    setupRunning: false,
    setupLogs: [],
    setupError: null,
    folders: [],
    totalSamples: null,
    folderPath: "",
    foldersBusy: false,
    foldersError: null,
    sessionId,
    manual: null,
    turns: [],
    composerText: "",
    pending: [],
    busy: false,
    revertingId: null,
    revertPrompt: null,
    composerError: null,
    notReadyPrompt: null,
    dragActive: false,
  };
}
