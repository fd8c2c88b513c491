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
export {
  INITIAL_AUTH_PANE_STATE,
  useAuthPane,
  useAuthSession,
  type AuthPaneActions,
  type AuthPaneState,
  type AuthSessionState,
  type SubmitLike,
} from "./hooks";
export { AuthPane, type AuthPaneProps } from "./AuthPane";
