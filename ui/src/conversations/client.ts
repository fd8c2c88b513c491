// The native commands behind saved chats and the checkpoint browser.
import { invokeCommand, isInsideShell } from "../native/bridge";
import type { CheckpointInfo, RevertResult } from "../native/types";

export interface ConversationSummary {
  id: string;
  first_prompt: string;
  created_at: number;
  updated_at: number;
  turn_count: number;
}

export interface ConversationListing {
  conversations: ConversationSummary[];
  notice: string | null;
}

export interface ConversationRead {
  conversation: unknown;
  notice: string | null;
}

export interface ConversationWrite {
  summary: ConversationSummary;
  previews_dropped: number;
  notice: string | null;
}

export interface CheckpointEntry {
  checkpoint_id: string;
  path: string;
  created_at: string;
  label: string;
  size: number;
}

export interface RestoreResult {
  restored: RevertResult;
  undo: CheckpointInfo;
}

/** Where saved chats are kept: one account's chats of one project. */
export interface ChatPlace {
  accountId: string;
  projectPath: string;
}

export interface ConversationClient {
  available(): boolean;
  list(place: ChatPlace): Promise<ConversationListing>;
  read(place: ChatPlace, conversationId: string): Promise<ConversationRead>;
  write(place: ChatPlace, conversation: string): Promise<ConversationWrite>;
  listCheckpoints(projectPath: string): Promise<CheckpointEntry[]>;
  restoreCheckpoint(checkpointPath: string): Promise<RestoreResult>;
}

export const shellConversationClient: ConversationClient = {
  available: isInsideShell,
  list: (place) => invokeCommand<ConversationListing>("list_conversations", { ...place }),
  read: (place, conversationId) => invokeCommand<ConversationRead>("read_conversation", { ...place, conversationId }),
  write: (place, conversation) => invokeCommand<ConversationWrite>("write_conversation", { ...place, conversation }),
  listCheckpoints: (projectPath) => invokeCommand<CheckpointEntry[]>("list_checkpoints", { projectPath }),
  restoreCheckpoint: (checkpointPath) => invokeCommand<RestoreResult>("restore_checkpoint", { checkpointPath }),
};
