import { afterEach, describe, expect, it, vi } from "vitest";
import { blobBase64, previewBlobsOf, releasePreviewUrls } from "../app/previewUrls";
import type { TurnScript } from "../controller/testFakes";
import { answer, FakeAuth, fakeBridge, makeController, OK_DOCTOR, scriptedRunner, studio, until } from "../controller/testFakes";
import type { TurnRecord } from "../controller/state";
import type { ChatPlace, CheckpointEntry, ConversationClient, ConversationSummary } from "./client";
import { ConversationKeeper } from "./keeper";
import { fromSaved, toSaved } from "./record";

const PROJECT = "/music/Track.flp";

/** The native store in memory: saved text per account and project, as the commands keep it. */
function memoryStore(checkpoints: CheckpointEntry[] = []) {
  const files = new Map<string, Map<string, { text: string; updated: number }>>();
  let clock = 0;
  let notice: string | null = null;
  const folder = (p: ChatPlace) => {
    const key = `${p.accountId}\u0000${p.projectPath}`;
    if (!files.has(key)) files.set(key, new Map());
    return files.get(key)!;
  };
  const summaries = (p: ChatPlace): ConversationSummary[] =>
    [...folder(p).entries()]
      .map(([id, f]) => {
        const c = JSON.parse(f.text);
        return { id, first_prompt: c.turns[0]?.user_prompt ?? "", created_at: 0, updated_at: f.updated, turn_count: c.turns.length };
      })
      .sort((a, b) => b.updated_at - a.updated_at);
  const client: ConversationClient = {
    available: () => true,
    list: vi.fn(async (p: ChatPlace) => {
      const n = notice;
      notice = null;
      return { conversations: summaries(p), notice: n };
    }),
    read: vi.fn(async (p: ChatPlace, id: string) => {
      const f = folder(p).get(id);
      return { conversation: f ? JSON.parse(f.text) : null, notice: null };
    }),
    write: vi.fn(async (p: ChatPlace, text: string) => {
      const id = JSON.parse(text).id;
      folder(p).set(id, { text, updated: ++clock });
      return { summary: summaries(p).find((s) => s.id === id)!, previews_dropped: 0, notice: null };
    }),
    listCheckpoints: vi.fn(async () => checkpoints),
    restoreCheckpoint: vi.fn(async (path: string) => ({
      restored: { ok: true, restored_from: path, project_path: PROJECT, reopened: true },
      undo: { checkpoint_id: "1700000000999-000003-before-restore", path: "/music/.tavlo-checkpoints/x.flp", project_path: PROJECT, created_at: "1" },
    })),
  };
  return { client, files, setNotice: (text: string) => (notice = text) };
}

/** Timers the test fires by hand. */
function manualTimers() {
  const due: Array<{ fn: () => void; live: boolean }> = [];
  return {
    setTimer: (fn: () => void, _ms: number) => {
      const t = { fn, live: true };
      due.push(t);
      return () => (t.live = false);
    },
    fireAll: () => {
      for (const t of due.splice(0)) if (t.live) t.fn();
    },
  };
}

function sidebar(client: ConversationClient, auth = new FakeAuth(), runs = scriptedRunner(answer("first answer"), answer("second answer"))) {
  const bridge = fakeBridge({ checkFlDoctor: vi.fn(async () => ({ ...structuredClone(OK_DOCTOR), project_path: PROJECT })) });
  const { controller } = makeController({ bridge, auth, runTurn: runs.runTurn });
  const timers = manualTimers();
  const keeper = new ConversationKeeper({ host: controller, client, setTimer: timers.setTimer });
  const stopController = controller.start();
  const stopKeeper = keeper.start();
  return { controller, keeper, timers, runs, auth, stop: () => (stopKeeper(), stopController()) };
}

async function sendAndSave(s: ReturnType<typeof sidebar>, prompt: string) {
  await s.controller.send(prompt);
  s.timers.fireAll();
  await s.keeper.flush();
}

describe("ConversationKeeper", () => {
  it("brings the latest chat back after a restart and sends its turns as history", async () => {
    const { client } = memoryStore();
    const first = sidebar(client);
    await until(() => first.keeper.getState().place !== null, "the project");
    await sendAndSave(first, "make a beat");
    expect(client.write).toHaveBeenCalledTimes(1);
    first.stop();

    const second = sidebar(client, new FakeAuth(), scriptedRunner(answer("more")));
    await until(() => second.controller.getState().turns.length === 1, "the saved chat");
    const back = second.controller.getState();
    expect(back.turns[0]).toMatchObject({ user_prompt: "make a beat", assistant_text: "first answer", status: "done" });
    // Loading is not a change: nothing is written back.
    second.timers.fireAll();
    await second.keeper.flush();
    expect(client.write).toHaveBeenCalledTimes(1);

    await second.controller.send("add hats");
    expect(second.runs.runs[0].request.session_id).toBe(back.sessionId);
    expect(second.runs.runs[0].request.history).toEqual([
      { role: "user", content: "make a beat" },
      { role: "assistant", content: "first answer" },
    ]);
  });

  it("hides an account's chats on sign-out, never shows them to the next account, and brings them back", async () => {
    const { client } = memoryStore();
    const auth = new FakeAuth({ userId: "u1", accessToken: "t1" });
    const s = sidebar(client, auth);
    await until(() => s.keeper.getState().place !== null, "the project");
    await sendAndSave(s, "u1 secret beat");

    s.controller.signOut();
    await until(() => s.controller.getState().session === null, "sign-out");
    await s.keeper.flush();
    expect(s.controller.getState().turns).toEqual([]);

    auth.change({ userId: "u2", accessToken: "t2" });
    await until(() => s.keeper.getState().place?.accountId === "u2", "the second account");
    await s.keeper.togglePast();
    expect(s.keeper.getState().past).toEqual([]);
    expect(s.controller.getState().turns).toEqual([]);

    auth.change({ userId: "u1", accessToken: "t3" });
    await until(() => s.controller.getState().turns.length === 1, "u1's chat again");
    expect(s.controller.getState().turns[0].user_prompt).toBe("u1 secret beat");
  });

  it("keeps the chat on New, lists it, and Undo brings it back", async () => {
    const { client } = memoryStore();
    const s = sidebar(client);
    await until(() => s.keeper.getState().place !== null, "the project");
    await sendAndSave(s, "long chat");
    const before = s.controller.getState();

    s.keeper.newChat();
    expect(s.controller.getState().turns).toEqual([]);
    expect(s.keeper.getState().undo?.sessionId).toBe(before.sessionId);
    await s.keeper.togglePast();
    expect(s.keeper.getState().past.map((c) => c.first_prompt)).toEqual(["long chat"]);

    s.keeper.undoNewChat();
    expect(s.controller.getState().turns).toEqual(before.turns);
    expect(s.controller.getState().sessionId).toBe(before.sessionId);
    expect(s.keeper.getState().undo).toBeNull();

    // The toast goes by itself.
    s.keeper.newChat();
    s.timers.fireAll();
    expect(s.keeper.getState().undo).toBeNull();
  });

  it("reopens a past chat, which then carries its history", async () => {
    const { client } = memoryStore();
    const s = sidebar(client, new FakeAuth(), scriptedRunner(answer("a1"), answer("b1"), answer("a2")));
    await until(() => s.keeper.getState().place !== null, "the project");
    await sendAndSave(s, "chat A");
    const chatA = s.controller.getState().sessionId;
    s.keeper.newChat();
    await sendAndSave(s, "chat B");

    await s.keeper.togglePast();
    await s.keeper.openPast(chatA);
    expect(s.controller.getState().sessionId).toBe(chatA);
    await s.controller.send("continue A");
    const request = s.runs.runs[2].request;
    expect(request.session_id).toBe(chatA);
    expect(request.history).toEqual([
      { role: "user", content: "chat A" },
      { role: "assistant", content: "a1" },
    ]);
  });

  it("disables Revert of turns whose checkpoint file is gone", async () => {
    const kept = { checkpoint_id: "k", path: "/music/.tavlo-checkpoints/kept.flp", project_path: PROJECT, created_at: "1" };
    const gone = { ...kept, checkpoint_id: "g", path: "/music/.tavlo-checkpoints/gone.flp" };
    const { client, files } = memoryStore([{ checkpoint_id: "k", path: kept.path, created_at: "1", label: "x", size: 3 }]);
    const turn = (id: string, checkpoint: typeof kept): TurnRecord => ({
      id,
      user_prompt: id,
      user_audio: [],
      assistant_text: "ok",
      steps: [],
      status: "done",
      mutated_fl: true,
      created_at: 1,
      checkpoint,
    });
    files.set(`u1\u0000${PROJECT}`, new Map([["session-x", { text: JSON.stringify(toSaved("session-x", [turn("t1", kept), turn("t2", gone)])), updated: 1 }]]));
    const s = sidebar(client);
    await until(() => s.controller.getState().turns.length === 2, "the saved chat");
    const [first, second] = s.controller.getState().turns;
    expect(first.checkpoint_missing).toBeFalsy();
    expect(second.checkpoint_missing).toBe(true);
    await s.controller.revertTurn("t2");
    expect(s.controller.getState().revertPrompt).toBeNull();
    await s.controller.revertTurn("t1");
    expect(s.controller.getState().revertPrompt?.turnId).toBe("t1");
  });

  it("shows the store's notice once", async () => {
    const store = memoryStore();
    store.setNotice("A saved chat could not be read; it was set aside and a fresh start made.");
    const s = sidebar(store.client);
    await until(() => s.keeper.getState().notice !== null, "the notice");
    expect(s.controller.getState().turns).toEqual([]);
    s.keeper.dismissNotice();
    expect(s.keeper.getState().notice).toBeNull();
  });

  it("restores a checkpoint after the confirmation, warning of hand edits, and names its undo", async () => {
    const entry = { checkpoint_id: "c", path: "/music/.tavlo-checkpoints/c.flp", created_at: "1", label: "add drums", size: 10 };
    const { client } = memoryStore([entry]);
    const s = sidebar(client);
    await until(() => s.keeper.getState().place !== null, "the project");
    await sendAndSave(s, "baseline turn");
    studio.tempo = 99;
    try {
      await s.keeper.toggleCheckpoints();
      expect(s.keeper.getState().checkpoints).toEqual([entry]);
      await s.keeper.requestRestore(entry);
      expect(s.keeper.getState().restorePrompt?.handEdits?.total_changes).toBe(1);
      expect(client.restoreCheckpoint).not.toHaveBeenCalled();
      await s.keeper.confirmRestore();
      expect(client.restoreCheckpoint).toHaveBeenCalledWith(entry.path);
      expect(s.keeper.getState().restoredNote).toContain("1700000000999-000003-before-restore");
    } finally {
      studio.tempo = 120;
    }
  });
});

// One second of 8 kHz mono 8-bit PCM: a 44-byte header and four samples.
const WAV = btoa(
  "RIFF" + "\x28\x00\x00\x00" + "WAVEfmt " + "\x10\x00\x00\x00\x01\x00\x01\x00" + "\x40\x1f\x00\x00\x40\x1f\x00\x00" +
    "\x01\x00\x08\x00" + "data" + "\x40\x1f\x00\x00" + "\x80\x81\x82\x83",
);

function render(text: string): TurnScript {
  return async ({ callbacks }) => {
    const step = { call_id: "r", tool: "run", code: "fl.render()", status: "running" as const, stdout: "" };
    callbacks.onToolStepStart?.(step);
    callbacks.onToolStepComplete?.({ ...step, status: "ok", render_preview_base64: WAV, render_mime_type: "audio/wav" });
    callbacks.onTextDelta?.(text);
    callbacks.onDone?.({ turn_id: "t1" });
  };
}

const previewOf = (turns: readonly TurnRecord[]) => turns[0]?.steps[0]?.render_preview_url;

describe("render previews of saved chats", () => {
  afterEach(() => {
    releasePreviewUrls();
    vi.restoreAllMocks();
  });

  it("stay while New can be undone and go once no chat can show them", async () => {
    const { client } = memoryStore();
    const s = sidebar(client, new FakeAuth(), scriptedRunner(render("rendered")));
    await until(() => s.keeper.getState().place !== null, "the project");
    await sendAndSave(s, "render 4 bars");
    const url = previewOf(s.controller.getState().turns)!;
    expect(url).toMatch(/^blob:/);
    const revoked = vi.spyOn(URL, "revokeObjectURL");

    s.keeper.newChat();
    s.keeper.undoNewChat();
    expect(previewOf(s.controller.getState().turns)).toBe(url);
    expect(revoked).not.toHaveBeenCalled();

    s.keeper.newChat();
    expect(revoked).not.toHaveBeenCalled();
    s.timers.fireAll();
    expect(s.keeper.getState().undo).toBeNull();
    expect(revoked.mock.calls).toEqual([[url]]);
  });

  it("are saved with their bytes, also when the chat goes before the save, and come back playable", async () => {
    const { client, files } = memoryStore();
    const auth = new FakeAuth({ userId: "u1", accessToken: "t1" });
    const first = sidebar(client, auth, scriptedRunner(render("rendered")));
    await until(() => first.keeper.getState().place !== null, "the project");
    await first.controller.send("render 4 bars");
    const url = previewOf(first.controller.getState().turns)!;
    // Signing out saves at once and drops the chat, and with it the preview's URL.
    first.controller.signOut();
    await until(() => first.controller.getState().session === null, "sign-out");
    await first.keeper.flush();
    first.stop();
    const [saved] = [...files.get(`u1\u0000${PROJECT}`)!.values()];
    expect(JSON.parse(saved!.text).turns[0].steps[0].render_preview_base64).toBe(WAV);

    const second = sidebar(client, new FakeAuth({ userId: "u1", accessToken: "t2" }));
    await until(() => second.controller.getState().turns.length === 1, "the saved chat");
    const back = second.controller.getState().turns;
    expect(previewOf(back)).toMatch(/^blob:/);
    expect(previewOf(back)).not.toBe(url);
    expect(back[0]!.steps[0]!.render_preview_seconds).toBe(1);
    expect(await Promise.all([...previewBlobsOf(back).values()].map(blobBase64))).toEqual([WAV]);
    second.stop();
  });
});

describe("saved records", () => {
  it("round-trip without attachment contents and read an interrupted turn as stopped", () => {
    const turn: TurnRecord = {
      id: "t",
      user_prompt: "p",
      user_audio: [{ id: "a", name: "loop.wav", mime_type: "audio/wav", base64: "AAAA", size_bytes: 3 }],
      assistant_text: "",
      steps: [{ call_id: "c", tool: "run", code: "x", status: "running", stdout: "" }],
      status: "streaming",
      mutated_fl: true,
      created_at: 5,
    };
    const saved = JSON.parse(JSON.stringify(toSaved("session-1", [turn])));
    expect(saved.turns[0].user_audio[0].base64).toBe("");
    const back = fromSaved(saved)!;
    expect(back.id).toBe("session-1");
    expect(back.turns[0]).toMatchObject({ status: "done", stopped: true, assistant_text: "Stopped." });
    expect(back.turns[0].steps[0].status).toBe("error");
  });

  it.each([[null], [[]], [{ id: 3, turns: [] }], [{ id: "s", turns: [{ id: "t" }] }], [{ id: "s" }]])("refuse %j", (value) => {
    expect(fromSaved(value)).toBeNull();
  });
});
