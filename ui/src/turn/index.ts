export { createSseParser, parseSseStream, type SseEvent, type SseParser } from "./sse";
export { stepKey, withCompletedStep } from "./steps";
export {
  DEFAULT_SERVICE_ORIGIN,
  authHeaders,
  defaultTransport,
  serviceOrigin,
  type HttpTransport,
} from "./gateway";
export {
  GATEWAY_ERROR_FALLBACK,
  RENDER_PREVIEW_NAME,
  postToolResult,
  runCloudTurn,
  type AccessTokenSource,
  turnRequestBody,
  type RunCloudTurnOptions,
  type TurnBridge,
} from "./cloudTurn";
export type {
  ToolResultPost,
  ToolStep,
  ToolStepStatus,
  TurnAudio,
  TurnCallbacks,
  TurnDoneInfo,
  TurnHistoryEntry,
  TurnInput,
  TurnRequest,
  TurnStartInfo,
} from "./types";
