// The client side of one turn: post it, read the event stream, run each tool call inside
// FL Studio and post its result before reading on.
import { getNativeBridge, type NativeBridge } from "../native/bridge";
import type { McpRunExecutionResult } from "../native/types";
import { authHeaders, defaultTransport, failureDetail, serviceOrigin, type HttpTransport } from "./gateway";
import { createSseParser, type SseEvent } from "./sse";
import type { ToolResultPost, ToolStep, TurnCallbacks, TurnInput, TurnRequest } from "./types";

export const RENDER_PREVIEW_NAME = "fl-render-preview.wav";
export const GATEWAY_ERROR_FALLBACK = "Cloud gateway reported an error.";
const CHECKPOINT_LABEL_CHARS = 40;

export type TurnBridge = Pick<NativeBridge, "mcpCreateCheckpoint" | "mcpExecuteRun">;

export interface RunCloudTurnOptions {
  /** The token at send; used for every request when there is no getter. */
  accessToken: string;
  /** The session's current token, read for every request: the auth layer renews it during long turns. */
  getAccessToken?: () => string;
  /** Renews the session; asked once when a tool-result post is refused with 401, before one retry. */
  refreshSession?: () => Promise<void>;
  request: TurnInput;
  callbacks?: TurnCallbacks;
  bridge?: TurnBridge;
  transport?: HttpTransport;
  // Attached to the turn request only: a run or a tool-result post in progress finishes.
  signal?: AbortSignal;
}

// Optional keys are left out rather than sent empty, and attachments carry only what the
// gateway reads.
export function turnRequestBody(request: TurnInput): TurnRequest {
  const body: TurnRequest = { session_id: request.session_id, prompt: request.prompt };
  if (request.fl_manual) body.fl_manual = request.fl_manual;
  if (request.history && request.history.length > 0) {
    body.history = request.history.map(({ role, content }) => ({ role, content }));
  }
  if (request.audio && request.audio.length > 0) {
    body.audio = request.audio.map(({ name, mime_type, base64 }) => ({ name, mime_type, base64 }));
  }
  if (request.human_edits && request.human_edits.total_changes > 0) body.human_edits = request.human_edits;
  return body;
}

/** A token, or a getter read again for every request. */
export type AccessTokenSource = string | (() => string);

function tokenOf(source: AccessTokenSource): string {
  return typeof source === "function" ? source() : source;
}

export async function postToolResult(
  accessToken: AccessTokenSource,
  post: ToolResultPost,
  transport: HttpTransport = defaultTransport,
  refreshSession?: () => Promise<void>,
): Promise<void> {
  const body = JSON.stringify(post);
  const send = () =>
    transport(`${serviceOrigin()}/api/tavlo/tool-result`, {
      method: "POST",
      headers: authHeaders(tokenOf(accessToken), { "Content-Type": "application/json" }),
      body,
    });
  let response = await send();
  // A run can outlast the token, or the machine slept through its renewal: renew once and
  // send again, since the gateway holds the stream open for this result.
  if (response.status === 401 && refreshSession) {
    const renewed = await refreshSession().then(
      () => true,
      () => false,
    );
    if (renewed) {
      await response.text().catch(() => "");
      response = await send();
    }
  }
  if (!response.ok) {
    throw new Error(`Failed posting tool-result (${response.status}): ${await failureDetail(response)}`);
  }
}

export async function runCloudTurn(options: RunCloudTurnOptions): Promise<void> {
  const transport = options.transport ?? defaultTransport;
  const response = await transport(`${serviceOrigin()}/api/tavlo/turn`, {
    method: "POST",
    headers: authHeaders(tokenOf(options.getAccessToken ?? options.accessToken), {
      "Content-Type": "application/json",
      Accept: "text/event-stream",
    }),
    body: JSON.stringify(turnRequestBody(options.request)),
    signal: options.signal,
  });
  if (!response.ok) {
    throw new Error(`Turn request failed (${response.status}): ${await failureDetail(response)}`);
  }
  const body = response.body;
  if (!body || typeof body.getReader !== "function") {
    throw new Error("Gateway response did not provide an SSE body stream.");
  }

  const turn = new TurnEvents(options, transport);
  const reader = body.getReader();
  const decoder = new TextDecoder();
  const parser = createSseParser();
  let completed = false;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      for (const event of parser.feed(decoder.decode(value, { stream: true }))) await turn.handle(event);
    }
    for (const event of parser.feed(decoder.decode())) await turn.handle(event);
    for (const event of parser.end()) await turn.handle(event);
    completed = true;
  } finally {
    // A failed turn closes its stream, so the gateway is not left waiting on an open request.
    if (!completed) reader.cancel().catch(() => undefined);
    reader.releaseLock();
  }
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function asText(value: unknown): string {
  if (value === undefined || value === null) return "";
  return typeof value === "string" ? value : String(value);
}

function nonEmptyText(value: unknown): string | undefined {
  return typeof value === "string" && value !== "" ? value : undefined;
}

function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  return asText(error);
}

function checkpointLabel(prompt: string): string {
  // Whole code points, so that the label never ends in half a surrogate pair.
  const label = Array.from(prompt).slice(0, CHECKPOINT_LABEL_CHARS).join("");
  return label === "" ? "turn" : label;
}

// The state one turn owns besides its buffer: the gateway's turn id and whether the
// checkpoint was attempted.
class TurnEvents {
  private turnId = "";
  private checkpointAttempted = false;
  private toolCalls = 0;
  private readonly callbacks: TurnCallbacks;
  private readonly bridge: TurnBridge;

  constructor(
    private readonly options: RunCloudTurnOptions,
    private readonly transport: HttpTransport,
  ) {
    this.callbacks = options.callbacks ?? {};
    this.bridge = options.bridge ?? getNativeBridge();
  }

  async handle(event: SseEvent): Promise<void> {
    let parsed: unknown;
    try {
      parsed = JSON.parse(event.data);
    } catch {
      return;
    }
    const data = isRecord(parsed) ? parsed : {};
    switch (event.event) {
      case "turn_start": {
        this.turnId = asText(data.turn_id);
        this.callbacks.onTurnStart?.({ turn_id: this.turnId, model: asText(data.model) });
        return;
      }
      case "text_delta": {
        const delta = nonEmptyText(data.delta);
        if (delta !== undefined) this.callbacks.onTextDelta?.(delta);
        return;
      }
      case "tool_call":
        await this.toolCall(data);
        return;
      case "done": {
        const info = { turn_id: data.turn_id == null ? this.turnId : asText(data.turn_id) };
        this.callbacks.onDone?.(typeof data.steps === "number" ? { ...info, steps: data.steps } : info);
        return;
      }
      case "error":
        this.callbacks.onError?.(nonEmptyText(data.error) ?? nonEmptyText(data.message) ?? GATEWAY_ERROR_FALLBACK);
        return;
    }
  }

  private async toolCall(data: Record<string, unknown>): Promise<void> {
    const turnId = data.turn_id == null ? this.turnId : asText(data.turn_id);
    const callId = asText(data.call_id);
    const tool = data.tool == null ? "run" : asText(data.tool);
    const code = asText(data.code);

    if (!this.checkpointAttempted) {
      this.checkpointAttempted = true;
      const checkpoint = await this.bridge
        .mcpCreateCheckpoint(checkpointLabel(this.options.request.prompt))
        .catch(() => undefined);
      if (checkpoint !== undefined) this.callbacks.onCheckpointCreated?.(checkpoint);
    }

    const base = { call_id: callId, position: this.toolCalls++, tool, code };
    this.callbacks.onToolStepStart?.({ ...base, status: "running", stdout: "" });

    const started = Date.now();
    let step: ToolStep;
    let post: ToolResultPost;
    try {
      const result = await this.bridge.mcpExecuteRun(code);
      step = completedStep(base, result, Date.now() - started);
      post = resultPost(turnId, step);
    } catch (error) {
      const message = errorMessage(error);
      step = { ...base, status: "error", stdout: "", traceback: message };
      post = resultPost(turnId, step);
    }
    this.callbacks.onToolStepComplete?.(step);
    const { getAccessToken, accessToken, refreshSession } = this.options;
    await postToolResult(getAccessToken ?? accessToken, post, this.transport, refreshSession);
  }
}

function completedStep(
  base: Pick<ToolStep, "call_id" | "position" | "tool" | "code">,
  result: McpRunExecutionResult,
  elapsedMs: number,
): ToolStep {
  const step: ToolStep = {
    ...base,
    status: result.outcome === "ok" ? "ok" : "error",
    stdout: asText(result.stdout),
    duration_ms: typeof result.duration_ms === "number" ? result.duration_ms : Math.max(1, elapsedMs),
  };
  const traceback = nonEmptyText(result.traceback);
  if (traceback !== undefined) step.traceback = traceback;
  if (result.actions !== undefined && result.actions !== null) step.actions = result.actions;
  const wavPath = nonEmptyText(result.render_wav_path);
  if (wavPath !== undefined) step.render_wav_path = wavPath;
  const preview = nonEmptyText(result.render_preview_base64);
  if (preview !== undefined) {
    step.render_preview_base64 = preview;
    step.render_mime_type = nonEmptyText(result.render_mime_type) ?? "audio/wav";
  } else {
    const mime = nonEmptyText(result.render_mime_type);
    if (mime !== undefined) step.render_mime_type = mime;
  }
  return step;
}

function resultPost(turnId: string, step: ToolStep): ToolResultPost {
  const post: ToolResultPost = {
    turn_id: turnId,
    call_id: step.call_id,
    outcome: step.status === "ok" ? "ok" : "error",
    stdout: step.stdout,
  };
  if (step.traceback) post.traceback = step.traceback;
  if (step.render_preview_base64) {
    post.render_audio = {
      name: RENDER_PREVIEW_NAME,
      mime_type: step.render_mime_type || "audio/wav",
      base64: step.render_preview_base64,
    };
  }
  return post;
}
