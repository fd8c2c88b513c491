import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BROWSER_PREVIEW_DOCTOR, SHELL_EVENT, createNativeBridge, getNativeBridge } from "./bridge";

type Call = { command: string; args: Record<string, unknown> };

// A fake shell: records calls and answers from a table, or rejects like the real handler.
function installFakeShell(answer: (call: Call) => unknown = () => null) {
  const calls: Call[] = [];
  const postMessage = vi.fn(async (message: Call) => {
    calls.push(message);
    const result = answer(message);
    if (result instanceof Error) throw result;
    return result;
  });
  window.webkit = { messageHandlers: { tavlo: { postMessage } } };
  return calls;
}

function emitShellEvent(event: string, payload: unknown) {
  window.dispatchEvent(new CustomEvent(SHELL_EVENT, { detail: { event, payload } }));
}

afterEach(() => {
  delete window.webkit;
});

describe("inside the shell", () => {
  const bridge = createNativeBridge();

  it("sends each command with exactly its argument keys", async () => {
    const calls = installFakeShell();
    const table: Array<[() => Promise<unknown>, string, Record<string, unknown>]> = [
      [() => bridge.setAlwaysOnTop(true), "set_always_on_top", { pinned: true }],
      [() => bridge.checkFlDoctor(), "check_fl_doctor", {}],
      [() => bridge.runOneClickSetup(), "run_one_click_setup", {}],
      [() => bridge.openAgentProject(), "open_agent_project", {}],
      [() => bridge.manageSampleFolders("list"), "manage_sample_folders", { action: "list", target: null }],
      [() => bridge.manageSampleFolders("add", "/s/Kit"), "manage_sample_folders", { action: "add", target: "/s/Kit" }],
      [() => bridge.mcpGetManual(), "mcp_get_manual", {}],
      [() => bridge.mcpCreateCheckpoint("808 bounce"), "mcp_create_checkpoint", { turnLabel: "808 bounce" }],
      [() => bridge.mcpRevertCheckpoint("/p/.tavlo-checkpoints/a.flp"), "mcp_revert_checkpoint", { checkpointPath: "/p/.tavlo-checkpoints/a.flp" }],
      [() => bridge.mcpExecuteRun("print(1)"), "mcp_execute_run", { code: "print(1)" }],
      [() => bridge.mcpCancelRun(), "mcp_cancel_run", {}],
      [() => bridge.readLocalAudioBase64("/a/kick.wav"), "read_local_audio_base64", { path: "/a/kick.wav" }],
      [() => bridge.openExternalUrl("https://x.example/"), "open_external_url", { url: "https://x.example/" }],
      [() => bridge.startOAuthLoopback(), "start_oauth_loopback", {}],
      [() => bridge.awaitOAuthLoopback(5123, "ab12"), "await_oauth_loopback", { port: 5123, state: "ab12" }],
    ];
    for (const [call, command, args] of table) {
      calls.length = 0;
      await call();
      expect(calls).toEqual([{ command, args }]);
    }
    expect(bridge.isDesktopShell()).toBe(true);
  });

  it("parses results the shell hands over as JSON text, and takes plain values as they are", async () => {
    const record = { status: "ok", installed: true, note: null, lines: ["a", "b"] };
    const table: Array<[unknown, unknown]> = [
      [{ tavloReplyJson: JSON.stringify(record) }, record],
      [{ tavloReplyJson: '"the manual"' }, "the manual"],
      [{ tavloReplyJson: "null" }, null],
      [record, record],
      ["plain text", "plain text"],
      [null, null],
      // Not the shell's form: another member beside it, or text that is not a string.
      [{ tavloReplyJson: "1", other: 2 }, { tavloReplyJson: "1", other: 2 }],
      [{ tavloReplyJson: 5 }, { tavloReplyJson: 5 }],
    ];
    for (const [reply, expected] of table) {
      installFakeShell(() => reply);
      await expect(bridge.mcpGetManual()).resolves.toEqual(expected);
    }
  });

  it("takes a large result the shell holds in pieces, in order, and parses them as one", async () => {
    const payload = { name: "loop é.wav", base64: "QUJD".repeat(50) };
    const text = JSON.stringify(payload);
    const cuts = [0, 9, 10, 77, text.length];
    const pieces = cuts.slice(1).map((end, i) => text.slice(cuts[i], end));
    const calls = installFakeShell(({ command, args }) =>
      command === "reply_part" ? pieces[args.index as number] : { tavloReplyParts: JSON.stringify({ id: 7, count: pieces.length }) },
    );
    await expect(bridge.readLocalAudioBase64("/a/loop.wav")).resolves.toEqual(payload);
    expect(calls.slice(1)).toEqual(pieces.map((_, index) => ({ command: "reply_part", args: { id: 7, index } })));

    // A long member comes as text of its own beside the rest.
    const base64 = "UklGRg==".repeat(40);
    const memberPieces = [base64.slice(0, 100), base64.slice(100)];
    installFakeShell(({ command, args }) =>
      command === "reply_part"
        ? memberPieces[args.index as number]
        : { tavloReplyParts: JSON.stringify({ members: [{ name: "base64", id: 3, count: 2 }], rest: { name: "a.wav", base64: "" } }) },
    );
    await expect(bridge.readLocalAudioBase64("/a/a.wav")).resolves.toEqual({ name: "a.wav", base64 });

    // A piece that did not come: the call fails with what the shell said.
    installFakeShell(({ command }) =>
      command === "reply_part" ? new Error("reply 7 is no longer held") : { tavloReplyParts: '{"id":7,"count":2}' },
    );
    await expect(bridge.readLocalAudioBase64("/a/loop.wav")).rejects.toThrow("reply 7 is no longer held");
  });

  it("passes results and native error strings through unchanged", async () => {
    installFakeShell(({ command }) =>
      command === "mcp_execute_run" ? new Error("MCP run task failed: boom") : { status: "ok", installed: true },
    );
    await expect(bridge.checkFlDoctor()).resolves.toEqual({ status: "ok", installed: true });
    await expect(bridge.mcpExecuteRun("x")).rejects.toThrow(new Error("MCP run task failed: boom"));
  });

  it("subscribes to setup progress before invoking and unsubscribes whether or not setup fails", async () => {
    for (const fails of [false, true]) {
      const seen: string[] = [];
      installFakeShell(({ command }) => {
        // Progress emitted while the command runs must reach the callback.
        emitShellEvent("setup-progress", { step: "install", status: "running", line: `during ${command}` });
        return fails ? new Error("Setup task failed: x") : { ok: true };
      });
      const run = bridge.runOneClickSetup((e) => seen.push(e.line));
      if (fails) await expect(run).rejects.toThrow("Setup task failed: x");
      else await expect(run).resolves.toEqual({ ok: true });
      emitShellEvent("setup-progress", { step: "complete", status: "ok", line: "after" });
      expect(seen).toEqual(["during run_one_click_setup"]);
    }
  });

  it("reports drag state and dropped paths, and an empty drop only clears the drag state", async () => {
    installFakeShell();
    const states: boolean[] = [];
    const drops: string[][] = [];
    const unsubscribe = await bridge.onNativeFileDrop((s) => states.push(s), (p) => drops.push(p));
    emitShellEvent("drag-enter", {});
    emitShellEvent("drag-leave", {});
    emitShellEvent("drag-enter", {});
    emitShellEvent("drag-drop", { paths: ["/a/kick.wav", "/b/snare.aif"] });
    emitShellEvent("drag-drop", { paths: [] });
    expect(states).toEqual([true, false, true, false, false]);
    expect(drops).toEqual([["/a/kick.wav", "/b/snare.aif"]]);
    unsubscribe();
    emitShellEvent("drag-enter", {});
    emitShellEvent("drag-drop", { paths: ["/c.wav"] });
    expect(states).toHaveLength(5);
    expect(drops).toHaveLength(1);
  });
});

describe("outside the shell", () => {
  const bridge = createNativeBridge();
  let open: ReturnType<typeof vi.fn>;
  beforeEach(() => {
    open = vi.fn(() => null);
    vi.stubGlobal("open", open);
  });
  afterEach(() => vi.unstubAllGlobals());

  it("answers with the preview fallbacks", async () => {
    expect(bridge.isDesktopShell()).toBe(false);
    await expect(bridge.setAlwaysOnTop(true)).resolves.toBe(true);
    await expect(bridge.checkFlDoctor()).resolves.toEqual(BROWSER_PREVIEW_DOCTOR);
    await expect(bridge.manageSampleFolders("list")).resolves.toEqual({
      action: "list",
      folders: [],
      total_samples: 0,
      message: null,
    });
    await expect(bridge.mcpGetManual()).resolves.toBe("");
    await expect(bridge.mcpCancelRun()).resolves.toBeNull();
    await expect(bridge.awaitOAuthLoopback(1, "s")).resolves.toBeNull();
    await expect(bridge.startOAuthLoopback()).rejects.toThrow(/only available inside the Tavlo desktop runtime/);
    const unsubscribe = await bridge.onNativeFileDrop(() => {}, () => {});
    expect(() => unsubscribe()).not.toThrow();
  });

  it("rejects the commands that need the shell", async () => {
    const calls: Array<() => Promise<unknown>> = [
      () => bridge.runOneClickSetup(() => {}),
      () => bridge.openAgentProject(),
      () => bridge.mcpCreateCheckpoint("x"),
      () => bridge.mcpRevertCheckpoint("x"),
      () => bridge.mcpExecuteRun("x"),
      () => bridge.readLocalAudioBase64("x"),
    ];
    for (const call of calls) await expect(call()).rejects.toBeInstanceOf(Error);
  });

  it("opens external links in a new browsing context, ignoring failures", async () => {
    await bridge.openExternalUrl("https://x.example/a");
    expect(open).toHaveBeenCalledWith("https://x.example/a", "_blank", "noopener,noreferrer");
    open.mockImplementation(() => {
      throw new Error("blocked");
    });
    await expect(bridge.openExternalUrl("https://x.example/b")).resolves.toBeUndefined();
  });

  it("decides shell presence on every call", async () => {
    expect(bridge.isDesktopShell()).toBe(false);
    installFakeShell(() => false);
    expect(bridge.isDesktopShell()).toBe(true);
    await expect(bridge.setAlwaysOnTop(false)).resolves.toBe(false);
  });
});

it("shares one facade instance", () => {
  expect(getNativeBridge()).toBe(getNativeBridge());
});
