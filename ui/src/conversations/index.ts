export { shellConversationClient, type ConversationClient } from "./client";
export { ConversationKeeper, type ChatHost } from "./keeper";
export * from "./ChatsView";
