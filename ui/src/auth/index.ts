export {
  AUTH_STORAGE_KEY,
  AuthClient,
  HANDOFF_USER_ID,
  MESSAGES as AUTH_MESSAGES,
  type AuthClientLike,
  type AuthClientOptions,
  type AuthServiceClient,
  type SessionSnapshot,
  type UrlOpener,
} from "./authClient";
export {
  parseAuthorizationCode,
  parseBareAccessToken,
  parseSessionHandoffToken,
  parseTokenPair,
  percentDecode,
  type SessionHandoff,
  type TokenPair,
} from "./handoff";
export type { AuthPaneActions, AuthPaneState, SubmitLike } from "./pane";
export { AuthPane, type AuthPaneProps } from "./AuthPane";
