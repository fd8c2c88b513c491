import { afterEach, describe, expect, it, vi } from "vitest";
import type { CheckpointInfo, McpRunExecutionResult } from "../native/types";
import { postToolResult, runCloudTurn, turnRequestBody, type TurnBridge } from "./cloudTurn";
import { DEFAULT_SERVICE_ORIGIN, authHeaders, serviceOrigin, type HttpTransport } from "./gateway";
import { stepKey, withCompletedStep } from "./steps";
import type { ToolStep, TurnCallbacks, TurnRequest } from "./types";

const ORIGIN = serviceOrigin();
const encoder = new TextEncoder();

type Log = Array<[string, ...unknown[]]>;

interface FakeReply {
  status?: number;
  statusText?: string;
  text?: string | (() => Promise<string>);
  chunks?: Uint8Array[];
  noBody?: boolean;
}

interface Sent {
  url: string;
  init: RequestInit;
  body: unknown;
}

// A fake transport whose turn body is read chunk by chunk and logged, and which fails a
// read once the request's abort signal has fired, as a real fetch does.
function fakeGateway(turn: FakeReply, post: (sent: Sent) => FakeReply = () => ({}), log: Log = []) {
  const sent: Sent[] = [];
  const reader = { released: 0, cancelled: 0 };
  const transport: HttpTransport = async (url, init = {}) => {
    const entry = { url, init, body: JSON.parse(String(init.body)) };
    sent.push(entry);
    const isTurn = url.endsWith("/api/tavlo/turn");
    if (!isTurn) log.push(["post", entry.body]);
    const reply = isTurn ? turn : post(entry);
    const status = reply.status ?? 200;
    const chunks = [...(reply.chunks ?? [])];
    const signal = init.signal ?? undefined;
    const body = reply.noBody
      ? null
      : {
          getReader: () => ({
            read: async () => {
              if (signal?.aborted) throw signal.reason;
              const value = chunks.shift();
              log.push(["read"]);
              return value === undefined ? { done: true, value: undefined } : { done: false, value };
            },
            releaseLock: () => void reader.released++,
            cancel: async () => void reader.cancelled++,
          }),
        };
    return {
      ok: status >= 200 && status < 300,
      status,
      statusText: reply.statusText ?? "",
      body,
      text: typeof reply.text === "function" ? reply.text : async () => reply.text ?? "",
    } as unknown as Response;
  };
  return { transport, sent, reader, log };
}

function sse(...events: Array<[string, unknown] | string>): string {
  return events
    .map((e) => (typeof e === "string" ? e : `event: ${e[0]}\ndata: ${JSON.stringify(e[1])}\n\n`))
    .join("");
}

function recorder(log: Log): TurnCallbacks {
  return {
    onTurnStart: (info) => log.push(["turnStart", info]),
    onTextDelta: (text) => log.push(["text", text]),
    onCheckpointCreated: (cp) => log.push(["checkpoint", cp]),
    onToolStepStart: (step) => log.push(["stepStart", step]),
    onToolStepComplete: (step) => log.push(["stepComplete", step]),
    onDone: (info) => log.push(["done", info]),
    onError: (message) => log.push(["error", message]),
  };
}

function run(overrides: Partial<McpRunExecutionResult> = {}): McpRunExecutionResult {
  return {
    outcome: "ok",
    stdout: "",
    result: null,
    traceback: null,
    actions: [],
    duration_ms: 12,
    render_wav_path: null,
    render_preview_base64: null,
    render_mime_type: null,
    ...overrides,
  };
}

const CHECKPOINT: CheckpointInfo = {
  checkpoint_id: "cp-1",
  path: "/p/.tavlo-checkpoints/cp-1.flp",
  project_path: "/p/Beat.flp",
  created_at: "2024-01-01T00:00:00Z",
};

function fakeBridge(log: Log, runs: Array<McpRunExecutionResult | Error | (() => Promise<McpRunExecutionResult>)>, checkpoint: CheckpointInfo | Error = CHECKPOINT) {
  const bridge: TurnBridge = {
    mcpCreateCheckpoint: async (label) => {
      log.push(["createCheckpoint", label]);
      if (checkpoint instanceof Error) throw checkpoint;
      return checkpoint;
    },
    mcpExecuteRun: async (code) => {
      log.push(["execute", code]);
      const next = runs.shift();
      if (next === undefined) throw new Error("unexpected run");
      if (next instanceof Error) throw next;
      return typeof next === "function" ? next() : next;
    },
  };
  return bridge;
}

const REQUEST: TurnRequest = { session_id: "session-1", prompt: "808 trap bounce in F minor at 142 BPM" };

afterEach(() => {
  vi.restoreAllMocks();
});

describe("service origin and headers", () => {
  it.each([
    ["https://app.tavlo.example", "https://app.tavlo.example"],
    ["  http://127.0.0.1:8787//  ", "http://127.0.0.1:8787"],
    ["", DEFAULT_SERVICE_ORIGIN],
    ["   ", DEFAULT_SERVICE_ORIGIN],
  ])("origin %j reads %j", (setting, origin) => {
    expect(serviceOrigin(setting)).toBe(origin);
  });

  it("adds the bearer token to the request's own headers", () => {
    expect(authHeaders("tok", { Accept: "text/event-stream" })).toEqual({
      Accept: "text/event-stream",
      Authorization: "Bearer tok",
    });
  });
});

describe("the turn request", () => {
  it("posts the request with its headers, the abort signal and only non-empty optional keys", async () => {
    const gateway = fakeGateway({ chunks: [] });
    const controller = new AbortController();
    const audio = { id: "aud-1", name: "loop.wav", mime_type: "audio/wav", base64: "UklGRg==", size_bytes: 4 };
    await runCloudTurn({
      accessToken: "tok",
      request: { ...REQUEST, fl_manual: "MANUAL", audio: [audio], history: [] },
      transport: gateway.transport,
      bridge: fakeBridge([], []),
      signal: controller.signal,
    });
    const [{ url, init, body }] = gateway.sent;
    expect(url).toBe(`${ORIGIN}/api/tavlo/turn`);
    expect(init.method).toBe("POST");
    expect(init.headers).toEqual({
      "Content-Type": "application/json",
      Accept: "text/event-stream",
      Authorization: "Bearer tok",
    });
    expect(init.signal).toBe(controller.signal);
    expect(Object.keys(body as object)).toEqual(["session_id", "prompt", "fl_manual", "audio"]);
    expect((body as TurnRequest).audio).toEqual([{ name: "loop.wav", mime_type: "audio/wav", base64: "UklGRg==" }]);
  });

  it("keeps the key order of a full request and leaves out empty optional keys", () => {
    const edits = { total_changes: 1, edits: [{ category: "tempo" as const, target: "Master Tempo", kind: "tempo_changed", detail: "d" }], summary: "d" };
    const full = turnRequestBody({
      human_edits: edits,
      audio: [{ name: "a.wav", mime_type: "audio/wav", base64: "AA==" }],
      history: [{ role: "user", content: "hi" }, { role: "assistant", content: "yo" }],
      fl_manual: "M",
      prompt: "p",
      session_id: "s",
    });
    expect(Object.keys(full)).toEqual(["session_id", "prompt", "fl_manual", "history", "audio", "human_edits"]);
    const empty = turnRequestBody({
      session_id: "s",
      prompt: "p",
      fl_manual: "",
      history: [],
      audio: [],
      human_edits: { total_changes: 0, edits: [], summary: "" },
    });
    expect(empty).toEqual({ session_id: "s", prompt: "p" });
  });
});

describe("reading the stream", () => {
  // Multi-byte characters, CR LF, comments, a two-line data field, an unknown event, a
  // non-JSON event, an event without data and a last event without its blank line.
  const STREAM = [
    ": keep-alive\r\n\r\n",
    'event: turn_start\r\ndata: {"turn_id":"t-1","model":"m-1"}\r\n\r\n',
    'event: text_delta\ndata:    {"delta":"Café 🎹 "}\n\n',
    'event: text_delta\r\ndata: {"delta":\r\ndata: "F♯ minor"}\r\n\r\n',
    "event: mystery\ndata: {}\n\n",
    "event: text_delta\ndata: not json\n\n",
    "event: text_delta\n\n",
    'event: text_delta\ndata: {"delta":""}\n\n',
    'event: done\ndata: {"steps":0}',
  ].join("");
  const EXPECTED: Log = [
    ["turnStart", { turn_id: "t-1", model: "m-1" }],
    ["text", "Café 🎹 "],
    ["text", "F♯ minor"],
    ["done", { turn_id: "t-1", steps: 0 }],
  ];

  async function feed(chunks: Uint8Array[]): Promise<Log> {
    const log: Log = [];
    const gateway = fakeGateway({ chunks });
    await runCloudTurn({ accessToken: "t", request: REQUEST, callbacks: recorder(log), transport: gateway.transport, bridge: fakeBridge(log, []) });
    expect(gateway.reader).toEqual({ released: 1, cancelled: 0 });
    return log;
  }

  it("yields the same events wherever the byte stream is split", async () => {
    const bytes = encoder.encode(STREAM);
    expect(await feed([bytes])).toEqual(EXPECTED);
    for (let cut = 1; cut < bytes.length; cut++) {
      expect(await feed([bytes.slice(0, cut), bytes.slice(cut)])).toEqual(EXPECTED);
    }
    expect(await feed(Array.from(bytes, (b) => Uint8Array.of(b)))).toEqual(EXPECTED);
  });

  it.each([
    [{ error: "Quota exceeded" }, "Quota exceeded"],
    [{ message: "Model overloaded" }, "Model overloaded"],
    [{ error: 42, message: "Model overloaded" }, "Model overloaded"],
    [{}, "Cloud gateway reported an error."],
  ])("an error event %j reports %j and the stream is read to its end", async (data, message) => {
    const log: Log = [];
    const gateway = fakeGateway({ chunks: [encoder.encode(sse(["error", data], ["text_delta", { delta: "after" }], ["done", { turn_id: "t-2", steps: "x" }]))] });
    await runCloudTurn({ accessToken: "t", request: REQUEST, callbacks: recorder(log), transport: gateway.transport, bridge: fakeBridge(log, []) });
    expect(log.filter(([name]) => name !== "read")).toEqual([
      ["error", message],
      ["text", "after"],
      ["done", { turn_id: "t-2" }],
    ]);
  });

  it("reads absent or null turn_start fields as empty text", async () => {
    const log: Log = [];
    const gateway = fakeGateway({ chunks: [encoder.encode(sse(["turn_start", { turn_id: null }], ["done", {}]))] });
    await runCloudTurn({ accessToken: "t", request: REQUEST, callbacks: recorder(log), transport: gateway.transport, bridge: fakeBridge(log, []) });
    expect(log.filter(([name]) => name !== "read")).toEqual([
      ["turnStart", { turn_id: "", model: "" }],
      ["done", { turn_id: "" }],
    ]);
  });
});

describe("tool calls", () => {
  it("runs calls one at a time, checkpoints once, and posts each result before reading on", async () => {
    const log: Log = [];
    const engineDied = new Error("MCP run task failed: engine exited");
    const bridge = fakeBridge(
      log,
      [
        engineDied,
        run({
          outcome: "error",
          stdout: "half done",
          traceback: "Traceback (most recent call last):\nNameError: x",
          actions: ["set tempo"],
          duration_ms: 0,
          render_wav_path: "/k/renders/render-1.wav",
          render_preview_base64: "UklGRg==",
          render_mime_type: "",
        }),
      ],
      new Error("Failed to save project: locked"),
    );
    // Each event arrives in its own chunk, so the log shows which read delivered it.
    const chunks = [
      sse(["tool_call", { call_id: "c1", code: "print(1)" }]),
      sse(["turn_start", { turn_id: "t-9", model: "m" }]),
      sse(["tool_call", { call_id: "c2", tool: "run", code: "fl.tempo = 142" }]),
      sse(["done", { turn_id: "t-9", steps: 2 }]),
    ].map((text) => encoder.encode(text));
    const gateway = fakeGateway({ chunks }, () => ({}), log);

    await runCloudTurn({ accessToken: "tok", request: REQUEST, callbacks: recorder(log), transport: gateway.transport, bridge });

    const step1 = { call_id: "c1", position: 0, tool: "run", code: "print(1)" };
    const step2 = { call_id: "c2", position: 1, tool: "run", code: "fl.tempo = 142" };
    expect(log).toEqual([
      ["read"],
      ["createCheckpoint", "808 trap bounce in F minor at 142 BPM"],
      ["stepStart", { ...step1, status: "running", stdout: "" }],
      ["execute", "print(1)"],
      ["stepComplete", { ...step1, status: "error", stdout: "", traceback: engineDied.message }],
      ["post", { turn_id: "", call_id: "c1", outcome: "error", stdout: "", traceback: engineDied.message }],
      ["read"],
      ["turnStart", { turn_id: "t-9", model: "m" }],
      ["read"],
      ["stepStart", { ...step2, status: "running", stdout: "" }],
      ["execute", "fl.tempo = 142"],
      [
        "stepComplete",
        {
          ...step2,
          status: "error",
          stdout: "half done",
          traceback: "Traceback (most recent call last):\nNameError: x",
          actions: ["set tempo"],
          duration_ms: 0,
          render_wav_path: "/k/renders/render-1.wav",
          render_preview_base64: "UklGRg==",
          render_mime_type: "audio/wav",
        },
      ],
      [
        "post",
        {
          turn_id: "t-9",
          call_id: "c2",
          outcome: "error",
          stdout: "half done",
          traceback: "Traceback (most recent call last):\nNameError: x",
          render_audio: { name: "fl-render-preview.wav", mime_type: "audio/wav", base64: "UklGRg==" },
        },
      ],
      ["read"],
      ["done", { turn_id: "t-9", steps: 2 }],
      ["read"],
    ]);
    const posts = gateway.sent.filter((s) => s.url.endsWith("/api/tavlo/tool-result"));
    expect(posts.map((p) => Object.keys(p.body as object))).toEqual([
      ["turn_id", "call_id", "outcome", "stdout", "traceback"],
      ["turn_id", "call_id", "outcome", "stdout", "traceback", "render_audio"],
    ]);
    for (const post of posts) {
      expect(post.url).toBe(`${ORIGIN}/api/tavlo/tool-result`);
      expect(post.init.method).toBe("POST");
      expect(post.init.headers).toEqual({ "Content-Type": "application/json", Authorization: "Bearer tok" });
      // Stopping the turn must not cut off a result the gateway is waiting for.
      expect(post.init.signal).toBeUndefined();
    }
  });

  it("reports a created checkpoint before the first step and an ok run without a traceback", async () => {
    const log: Log = [];
    let clock = 10_000;
    vi.spyOn(Date, "now").mockImplementation(() => clock);
    const bridge = fakeBridge(log, [
      // No duration from the engine, returning within the same millisecond.
      () => Promise.resolve({ ...run({ stdout: "ok\n", render_preview_base64: "AAAA", render_mime_type: "audio/x-wav" }), duration_ms: undefined as unknown as number }),
      () => {
        clock += 250;
        return Promise.resolve({ ...run(), duration_ms: null as unknown as number });
      },
    ]);
    const gateway = fakeGateway(
      { chunks: [encoder.encode(sse(["tool_call", { turn_id: "t-1", call_id: "a", tool: "render", code: "x" }], ["tool_call", { call_id: "b", code: "y" }]))] },
      () => ({}),
      log,
    );
    await runCloudTurn({ accessToken: "t", request: REQUEST, callbacks: recorder(log), transport: gateway.transport, bridge });
    const names = log.map(([name]) => name).filter((name) => name !== "read");
    expect(names).toEqual([
      "createCheckpoint",
      "checkpoint",
      "stepStart",
      "execute",
      "stepComplete",
      "post",
      "stepStart",
      "execute",
      "stepComplete",
      "post",
    ]);
    expect(log.find(([name]) => name === "checkpoint")?.[1]).toEqual(CHECKPOINT);
    const completed = log.filter(([name]) => name === "stepComplete").map(([, step]) => step);
    expect(completed[0]).toMatchObject({ tool: "render", status: "ok", stdout: "ok\n", duration_ms: 1, render_mime_type: "audio/x-wav" });
    expect(completed[0]).not.toHaveProperty("traceback");
    expect(completed[1]).toMatchObject({ status: "ok", duration_ms: 250 });
    const posts = log.filter(([name]) => name === "post").map(([, body]) => body);
    expect(posts).toEqual([
      { turn_id: "t-1", call_id: "a", outcome: "ok", stdout: "ok\n", render_audio: { name: "fl-render-preview.wav", mime_type: "audio/x-wav", base64: "AAAA" } },
      // No turn_id on the event and no turn_start yet: empty.
      { turn_id: "", call_id: "b", outcome: "ok", stdout: "" },
    ]);
  });

  it.each([
    ["808 trap bounce in F minor at 142 BPM and render 4 bars", "808 trap bounce in F minor at 142 BPM an"],
    ["🎹".repeat(45), "🎹".repeat(40)],
    ["", "turn"],
  ])("labels the checkpoint of prompt %j as %j", async (prompt, label) => {
    const log: Log = [];
    const gateway = fakeGateway({ chunks: [encoder.encode(sse(["tool_call", { call_id: "c", code: "x" }]))] });
    await runCloudTurn({ accessToken: "t", request: { session_id: "s", prompt }, transport: gateway.transport, bridge: fakeBridge(log, [run()]) });
    expect(log[0]).toEqual(["createCheckpoint", label]);
  });

  it("lets a run in progress and its post finish when the turn is stopped, then fails the next read", async () => {
    const log: Log = [];
    const controller = new AbortController();
    let finishRun: (result: McpRunExecutionResult) => void = () => {};
    const bridge = fakeBridge(log, [() => new Promise((resolve) => (finishRun = resolve))]);
    const gateway = fakeGateway(
      { chunks: [encoder.encode(sse(["tool_call", { call_id: "c", code: "x" }], ["text_delta", { delta: "same chunk" }])), encoder.encode(sse(["text_delta", { delta: "never" }]))] },
      () => ({}),
      log,
    );
    const turn = runCloudTurn({ accessToken: "t", request: REQUEST, callbacks: recorder(log), transport: gateway.transport, bridge, signal: controller.signal });
    await vi.waitFor(() => expect(log.some(([name]) => name === "execute")).toBe(true));
    controller.abort();
    finishRun(run({ stdout: "done anyway" }));
    await expect(turn).rejects.toMatchObject({ name: "AbortError" });
    expect(log.filter(([name]) => name !== "read").map(([name, arg]) => (name === "text" ? `text:${arg}` : name))).toEqual([
      "createCheckpoint",
      "checkpoint",
      "stepStart",
      "execute",
      "stepComplete",
      "post",
      "text:same chunk",
    ]);
    expect(gateway.reader.released).toBe(1);
  });
});

describe("the access token", () => {
  const bearer = (sent: Sent) => (sent.init.headers as Record<string, string>).Authorization;
  const twoCalls = encoder.encode(sse(["tool_call", { call_id: "c1", code: "x" }], ["tool_call", { call_id: "c2", code: "y" }]));

  it("is read again for every request, so a token renewed during a run is the one posted", async () => {
    let token = "tok-1";
    const bridge = fakeBridge([], [
      () => {
        token = "tok-2";
        return Promise.resolve(run());
      },
      () => {
        token = "tok-3";
        return Promise.resolve(run());
      },
    ]);
    const gateway = fakeGateway({ chunks: [twoCalls] });
    await runCloudTurn({ accessToken: "tok-0", getAccessToken: () => token, request: REQUEST, transport: gateway.transport, bridge });
    expect(gateway.sent.map(bearer)).toEqual(["Bearer tok-1", "Bearer tok-2", "Bearer tok-3"]);
  });

  // Each post is answered by the next status; the session is renewed to a new token.
  const cases: Array<[string, number[], "renews" | "fails" | "none", string[], string | null]> = [
    ["a refused post is sent once more with the renewed token", [401, 200], "renews", ["Bearer old", "Bearer new"], null],
    ["a second refusal fails the turn, with no second renewal", [401, 401], "renews", ["Bearer old", "Bearer new"], "Failed posting tool-result (401): expired"],
    ["a failed renewal fails the turn without a retry", [401], "fails", ["Bearer old"], "Failed posting tool-result (401): expired"],
    ["without a way to renew there is no retry", [401], "none", ["Bearer old"], "Failed posting tool-result (401): expired"],
    ["other refusals are not retried", [403], "renews", ["Bearer old"], "Failed posting tool-result (403): expired"],
  ];

  it.each(cases)("%s", async (_, statuses, renewal, tokens, failure) => {
    let token = "old";
    let renewals = 0;
    const refreshSession =
      renewal === "none"
        ? undefined
        : async () => {
            renewals++;
            if (renewal === "fails") throw new Error("Invalid Refresh Token");
            token = "new";
          };
    const replies = [...statuses];
    const gateway = fakeGateway({ chunks: [encoder.encode(sse(["tool_call", { call_id: "c", code: "x" }]))] }, () => ({
      status: replies.shift() ?? 500,
      text: "expired",
    }));
    const turn = runCloudTurn({ accessToken: "old", getAccessToken: () => token, refreshSession, request: REQUEST, transport: gateway.transport, bridge: fakeBridge([], [run()]) });
    if (failure === null) await turn;
    else await expect(turn).rejects.toThrow(new Error(failure));
    expect(gateway.sent.slice(1).map(bearer)).toEqual(tokens);
    expect(renewals).toBe(renewal === "none" || statuses[0] !== 401 ? 0 : 1);
  });

  it("is renewed at most once per post, so every post of a long turn may renew it", async () => {
    let token = "t0";
    let renewals = 0;
    const statuses = [401, 200, 401, 200];
    const gateway = fakeGateway({ chunks: [twoCalls] }, () => ({ status: statuses.shift() ?? 500 }));
    await runCloudTurn({
      accessToken: "t0",
      getAccessToken: () => token,
      refreshSession: async () => {
        token = `t${++renewals}`;
      },
      request: REQUEST,
      transport: gateway.transport,
      bridge: fakeBridge([], [run(), run()]),
    });
    expect(gateway.sent.slice(1).map(bearer)).toEqual(["Bearer t0", "Bearer t1", "Bearer t1", "Bearer t2"]);
  });
});

describe("steps", () => {
  it("numbers the calls of a turn, so calls without an id stay apart", async () => {
    const log: Log = [];
    const calls = sse(["tool_call", { code: "a" }], ["tool_call", { call_id: "", code: "b" }], ["tool_call", { call_id: "", code: "c" }]);
    const gateway = fakeGateway({ chunks: [encoder.encode(calls)] });
    await runCloudTurn({ accessToken: "t", request: REQUEST, callbacks: recorder(log), transport: gateway.transport, bridge: fakeBridge(log, [run(), run(), run()]) });
    let steps: ToolStep[] = [];
    for (const [name, step] of log) {
      if (name === "stepStart") steps = [...steps, step as ToolStep];
      if (name === "stepComplete") steps = withCompletedStep(steps, step as ToolStep);
    }
    expect(steps.map((s) => [s.call_id, s.position, s.code, s.status])).toEqual([
      ["", 0, "a", "ok"],
      ["", 1, "b", "ok"],
      ["", 2, "c", "ok"],
    ]);
    expect(new Set(steps.map(stepKey)).size).toBe(3);
    expect(gateway.sent.slice(1).map((s) => (s.body as { call_id: string }).call_id)).toEqual(["", "", ""]);
  });
});

describe("failures", () => {
  const toolCall = encoder.encode(sse(["tool_call", { call_id: "c", code: "x" }]));
  const cases: Array<[string, FakeReply, FakeReply, string]> = [
    ["turn refused with a body", { status: 401, statusText: "Unauthorized", text: "invalid token\n" }, {}, "Turn request failed (401): invalid token"],
    ["turn refused with an empty body", { status: 502, statusText: "Bad Gateway", text: "" }, {}, "Turn request failed (502): Bad Gateway"],
    ["turn refused with an unreadable body", { status: 500, statusText: "Internal Server Error", text: () => Promise.reject(new Error("x")) }, {}, "Turn request failed (500): Internal Server Error"],
    ["no body stream", { noBody: true }, {}, "Gateway response did not provide an SSE body stream."],
    ["tool result refused", { chunks: [toolCall] }, { status: 409, statusText: "Conflict", text: "no such call" }, "Failed posting tool-result (409): no such call"],
    ["tool result refused with an empty body", { chunks: [toolCall] }, { status: 503, statusText: "Service Unavailable" }, "Failed posting tool-result (503): Service Unavailable"],
  ];

  it.each(cases)("%s", async (_, turn, post, message) => {
    const gateway = fakeGateway(turn, () => post);
    await expect(
      runCloudTurn({ accessToken: "t", request: REQUEST, transport: gateway.transport, bridge: fakeBridge([], [run()]) }),
    ).rejects.toThrow(new Error(message));
  });

  it("closes and releases the stream when a tool result cannot be posted", async () => {
    const gateway = fakeGateway({ chunks: [toolCall, encoder.encode(sse(["text_delta", { delta: "later" }]))] }, () => ({ status: 500 }));
    await expect(runCloudTurn({ accessToken: "t", request: REQUEST, transport: gateway.transport, bridge: fakeBridge([], [run()]) })).rejects.toThrow(
      "Failed posting tool-result (500): ",
    );
    expect(gateway.reader).toEqual({ released: 1, cancelled: 1 });
  });

  it("passes the transport's own error on", async () => {
    const offline = new TypeError("Load failed");
    const transport: HttpTransport = () => Promise.reject(offline);
    await expect(runCloudTurn({ accessToken: "t", request: REQUEST, transport, bridge: fakeBridge([], []) })).rejects.toBe(offline);
    await expect(postToolResult("t", { turn_id: "", call_id: "c", outcome: "ok", stdout: "" }, transport)).rejects.toBe(offline);
  });
});
