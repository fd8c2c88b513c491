// The controller with the real turn client and snapshot diff, against a scripted gateway.
import { describe, expect, it, vi } from "vitest";
import { SNAPSHOT_MARKER } from "../snapshot";
import { runCloudTurn, type HttpTransport } from "../turn";
import { SidebarController } from "./sidebarController";
import { projectSnapshotTools } from "./snapshotTools";
import { FakeAuth, fakeBridge, gate, runResult, until } from "./testFakes";

const encoder = new TextEncoder();
const event = (name: string, data: unknown) => `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`;

interface Posted {
  url: string;
  headers: Record<string, string>;
  body: Record<string, unknown>;
}

// Each turn request is answered by the next script: a list of SSE chunks, and optionally a
// stream that then waits for the abort signal.
function gateway(...turns: Array<{ chunks: string[]; hang?: boolean }>) {
  const posted: Posted[] = [];
  const transport: HttpTransport = async (url, init = {}) => {
    posted.push({ url, headers: init.headers as Record<string, string>, body: JSON.parse(String(init.body)) });
    if (!url.endsWith("/api/tavlo/turn")) return { ok: true, status: 200, statusText: "OK", text: async () => "" } as Response;
    const script = turns.shift()!;
    const chunks = script.chunks.map((c) => encoder.encode(c));
    const signal = init.signal ?? undefined;
    const body = {
      getReader: () => ({
        read: async () => {
          if (signal?.aborted) throw signal.reason;
          const value = chunks.shift();
          if (value) return { done: false, value };
          if (script.hang) {
            await new Promise((_, reject) => signal?.addEventListener("abort", () => reject(signal.reason)));
          }
          return { done: true, value: undefined };
        },
        releaseLock: () => undefined,
        cancel: async () => undefined,
      }),
    };
    return { ok: true, status: 200, statusText: "OK", body, text: async () => "" } as unknown as Response;
  };
  return { transport, posted };
}

function studioBridge() {
  const project = { tempo: 120 };
  const snapshotLine = () =>
    `${SNAPSHOT_MARKER}${JSON.stringify({ tempo: project.tempo, channels: [], patterns: [], mixer: [] })}\n`;
  const bridge = fakeBridge({
    mcpGetManual: vi.fn(async () => "fl.tempo: the project tempo"),
    mcpCreateCheckpoint: vi.fn(async (label: string) => ({
      checkpoint_id: "cp-1",
      path: `/p/.tavlo-checkpoints/${label.length}.flp`,
      project_path: "/p/a.flp",
      created_at: "1",
    })),
    mcpExecuteRun: vi.fn(async (code: string) => {
      if (code === projectSnapshotTools.script) return runResult({ stdout: snapshotLine() });
      const tempo = /fl\.tempo = (\d+)/.exec(code);
      if (tempo) project.tempo = Number(tempo[1]);
      return runResult({
        stdout: `tempo=${project.tempo}\n`,
        duration_ms: 812,
        render_wav_path: "/k/renders/bounce.wav",
        render_preview_base64: "UklGRg==",
        render_mime_type: "",
      });
    }),
  });
  return { bridge, project };
}

function controllerFor(transport: HttpTransport, bridge = studioBridge().bridge, auth = new FakeAuth()) {
  return new SidebarController({
    bridge,
    auth,
    transport,
    runTurn: runCloudTurn,
    snapshot: projectSnapshotTools,
  });
}

describe("a turn end to end", () => {
  it("streams, runs the tool call, posts its result and reports producer edits next time", async () => {
    const { bridge, project } = studioBridge();
    const { transport, posted } = gateway(
      {
        chunks: [
          event("turn_start", { turn_id: "gw-1", model: "tavlo-studio-1" }),
          event("text_delta", { delta: "Setting tempo" }) + event("tool_call", { call_id: "c1", code: "fl.tempo = 142" }),
          event("text_delta", { delta: " to 142." }),
          event("done", { turn_id: "gw-1" }),
        ],
      },
      { chunks: [event("turn_start", { turn_id: "gw-2", model: "tavlo-studio-1" }), event("done", {})] },
    );
    const controller = controllerFor(transport, bridge);
    await controller.send("142 BPM please");

    const first = posted[0];
    expect(first.headers.Authorization).toBe("Bearer tok-1");
    expect(Object.keys(first.body)).toEqual(["session_id", "prompt", "fl_manual"]);
    expect(posted[1].body).toMatchObject({
      turn_id: "gw-1",
      call_id: "c1",
      outcome: "ok",
      stdout: "tempo=142\n",
      render_audio: { base64: "UklGRg==" },
    });
    const turn = controller.getState().turns[0];
    expect(turn).toMatchObject({
      status: "done",
      model: "tavlo-studio-1",
      assistant_text: "Setting tempo to 142.",
      mutated_fl: true,
      checkpoint: { path: "/p/.tavlo-checkpoints/14.flp" },
      steps: [{ call_id: "c1", status: "ok", duration_ms: 812, render_mime_type: "audio/wav" }],
    });
    // The card keeps the preview as an object URL only: its Base64 went to the gateway and no further.
    expect(turn.steps[0].render_preview_url).toMatch(/^blob:/);
    expect(turn.steps[0]).not.toHaveProperty("render_preview_base64");

    project.tempo = 150;
    await controller.send("now mix it");
    const second = posted[2].body;
    expect(second.human_edits).toMatchObject({ total_changes: 1, summary: "Changed tempo from 142.0 to 150.0 BPM" });
    expect(second.history).toEqual([
      { role: "user", content: "142 BPM please" },
      { role: "assistant", content: "Setting tempo to 142." },
    ]);
    expect(controller.getState().turns[1].human_edits?.edits[0].kind).toBe("tempo_changed");
  });

  it("stopping a streaming turn ends it as Stopped. and keeps it in the history", async () => {
    const { transport, posted } = gateway(
      { chunks: [event("turn_start", { turn_id: "gw-1", model: "m" })], hang: true },
      { chunks: [event("done", {})] },
    );
    const controller = controllerFor(transport);
    const sending = controller.send("long one");
    await until(() => controller.getState().turns[0]?.model === "m", "turn start");
    controller.stop();
    await sending;
    expect(controller.getState().turns[0]).toMatchObject({ status: "done", assistant_text: "Stopped." });
    await controller.send("again");
    expect(posted.at(-1)!.body.history).toEqual([
      { role: "user", content: "long one" },
      { role: "assistant", content: "Stopped." },
    ]);
  });

  it("a failed turn request shows the gateway's message on the card", async () => {
    const transport: HttpTransport = async () =>
      ({ ok: false, status: 401, statusText: "Unauthorized", text: async () => "invalid token" }) as Response;
    const controller = controllerFor(transport);
    await controller.send("hi");
    expect(controller.getState().turns[0]).toMatchObject({
      status: "error",
      error_message: "Turn request failed (401): invalid token",
    });
  });

  it("signing out while a tool call runs: the run is cancelled and its result never reaches the gateway", async () => {
    const { bridge } = studioBridge();
    const studioRun = bridge.mcpExecuteRun;
    const held = gate();
    bridge.mcpExecuteRun = vi.fn(async (code: string) => {
      if (code !== projectSnapshotTools.script) await held.promise;
      return studioRun(code);
    });
    const { transport, posted } = gateway({
      chunks: [
        event("turn_start", { turn_id: "gw-1", model: "m" }),
        event("tool_call", { call_id: "c1", code: "fl.tempo = 90" }),
        event("done", {}),
      ],
    });
    const auth = new FakeAuth();
    const controller = controllerFor(transport, bridge, auth);
    const stop = controller.start();
    await until(() => controller.getState().authReady, "auth ready");
    const sending = controller.send("slow down");
    await until(() => controller.getState().turns[0]?.steps.length === 1, "the tool call");
    controller.signOut();
    expect(bridge.mcpCancelRun).toHaveBeenCalledTimes(1);
    held.release();
    await sending;
    expect(posted.map((p) => p.url.replace(/^.*\/api/, "/api"))).toEqual(["/api/tavlo/turn"]);
    expect(controller.getState().turns).toEqual([]);
    stop();
  });
});
