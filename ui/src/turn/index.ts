export { parseSseBuffer, type SseEvent, type SseParseResult } from "./sse";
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
  TurnRequest,
  TurnStartInfo,
} from "./types";
