import type { CheckpointInfo } from "../native/types";
import type { TurnPart } from "../turn";
import type { AttachmentsState } from "./attachmentsController";
import type { AudioAttachment, HumanEditsSummary, ToolStep } from "./contracts";
import type { FoldersState } from "./foldersController";
import type { SendGateState } from "./sendGate";
import type { SetupState } from "./setupController";
import type { SignInState } from "./signInController";
import type { TurnState } from "./turnController";
import type { WindowState } from "./windowController";

export type { DrawerName } from "./windowController";

export type TurnStatus = "streaming" | "done" | "error";

export interface TurnRecord {
  id: string;
  user_prompt: string;
  user_audio: AudioAttachment[];
  human_edits?: HumanEditsSummary;
  assistant_text: string;
  steps: ToolStep[];
  /** Text and steps in the order they arrived; absent on records made before it was kept. */
  parts?: TurnPart[];
  status: TurnStatus;
  mutated_fl: boolean;
  created_at: number;
  turn_id?: string;
  model?: string;
  checkpoint?: CheckpointInfo;
  reverted?: boolean;
  /** The checkpoint file is no longer on disk (found so when a saved chat was reopened). */
  checkpoint_missing?: boolean;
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

/** What the view draws: every controller's state side by side. */
export type SidebarState = SignInState &
  WindowState &
  SetupState &
  FoldersState &
  AttachmentsState &
  TurnState &
  SendGateState;
