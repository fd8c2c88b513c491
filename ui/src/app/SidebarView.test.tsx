import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { DoctorStatus } from "../native/types";
import { FakeAuth, OK_DOCTOR, answer, fakeBridge, makeController, scriptedRunner, studio, until, waitForAbort } from "../controller/testFakes";
import type { TurnRun } from "../controller/contracts";
import type { SidebarDeps } from "../controller/sidebarController";
import { SidebarView } from "./SidebarView";

const stops: Array<() => void> = [];
afterEach(() => {
  cleanup();
  for (const stop of stops.splice(0)) stop();
});
beforeEach(() => {
  studio.tempo = 120;
});

async function mount(deps: Partial<SidebarDeps> = {}) {
  const made = makeController(deps);
  const stop = made.controller.start();
  stops.push(stop);
  const view = render(<SidebarView controller={made.controller} />);
  await act(() => until(() => made.controller.getState().authReady, "auth ready"));
  return { ...made, view, stop };
}

const button = (name: string | RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;

describe("top bar", () => {
  it("the status pill follows the doctor and toggles the setup drawer", async () => {
    let answerDoctor!: (d: DoctorStatus) => void;
    const checkFlDoctor = vi.fn(() => new Promise<DoctorStatus>((r) => (answerDoctor = r)));
    const { controller } = await mount({ bridge: fakeBridge({ checkFlDoctor }) });
    const pill = screen.getByTitle("FL Studio connection & 1-click setup");
    expect(pill.className).toBe("status-pill setup");
    expect(pill.textContent).toBe("Setup Required");
    await act(async () => answerDoctor({ ...OK_DOCTOR, status: "not_ready" }));
    expect(pill.className).toBe("status-pill warn");
    expect(pill.textContent).toBe("Open Ravik Agent.flp");
    expect(pill.getAttribute("aria-expanded")).toBe("false");

    fireEvent.click(pill);
    expect(screen.getByRole("region", { name: "FL Studio Setup" })).toBeTruthy();
    expect(pill.getAttribute("aria-expanded")).toBe("true");
    await act(async () => answerDoctor(OK_DOCTOR));
    expect(pill.className).toBe("status-pill ok");
    expect(pill.textContent).toBe("Connected");
    fireEvent.click(button("Close setup drawer"));
    expect(screen.queryByRole("region", { name: "FL Studio Setup" })).toBeNull();
    expect(controller.getState().drawer).toBe("none");
  });

  it("New appears with the first turn and is disabled while a turn runs; pin reports its state", async () => {
    const { runTurn } = scriptedRunner(answer("ok"), async ({ signal }) => waitForAbort(signal));
    const { controller } = await mount({ runTurn });
    expect(screen.queryByRole("button", { name: "New" })).toBeNull();
    await act(() => controller.send("one"));
    expect(button("New").disabled).toBe(false);
    expect(button("New").title).toBe("Start a fresh chat session");
    let second!: Promise<void>;
    await act(async () => {
      second = controller.send("two");
    });
    expect(button("New").disabled).toBe(true);
    await act(async () => {
      controller.stop();
      await second;
    });
    fireEvent.click(button("New"));
    expect(screen.queryByRole("button", { name: "New" })).toBeNull();

    const pin = button("Pin on Top");
    expect(pin.getAttribute("aria-pressed")).toBe("false");
    expect(pin.title).toBe("Pin sidebar above FL Studio");
    await act(async () => void fireEvent.click(pin));
    await act(() => until(() => controller.getState().pinned, "pinned"));
    expect(pin.getAttribute("aria-pressed")).toBe("true");
    expect(pin.title).toBe("Unpin sidebar");
  });

  it("signed out: no account control, no composer; the loading line shows before auth is ready", async () => {
    const auth = new FakeAuth(null);
    let settle!: () => void;
    auth.init.mockImplementation(() => new Promise<void>((r) => (settle = r)));
    const { controller } = makeController({ auth });
    stops.push(controller.start());
    render(<SidebarView controller={controller} />);
    expect(screen.getByText("Loading studio session...")).toBeTruthy();
    await act(async () => settle());
    await act(() => until(() => controller.getState().authReady, "ready"));
    expect(screen.queryByText("Loading studio session...")).toBeNull();
    expect(screen.getByRole("heading", { name: "Sign in to Tavlo" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Account" })).toBeNull();
    expect(screen.queryByLabelText("Studio prompt")).toBeNull();
    expect(button(/My Kits/).title).toBe("Manage indexed Splice & Drum Kit sample folders");
  });
});

describe("setup drawer", () => {
  it("shows the checklist, runs setup with a spinner and shows the log and error", async () => {
    let finish!: () => void;
    const runOneClickSetup = vi.fn(async (onProgress?: (e: { step: string; status: string; line: string }) => void) => {
      onProgress?.({ step: "bootstrap", status: "running", line: "Starting Tavlo 1-click setup..." });
      await new Promise<void>((r) => (finish = r));
      return { ok: false, steps: [], logs: [], agent_project_path: "", doctor: { ...OK_DOCTOR, status: "not_ready" } };
    });
    const { controller } = await mount({ bridge: fakeBridge({ runOneClickSetup }) });
    act(() => controller.toggleDrawer("setup"));
    const drawer = screen.getByRole("region", { name: "FL Studio Setup" });
    expect(within(drawer).getByRole("heading").textContent).toBe("FL Studio Connection & Setup");
    await act(() => until(() => controller.getState().doctor !== null, "doctor"));
    expect([...drawer.querySelectorAll(".check-row")].map((r) => r.className)).toEqual([
      "check-row done",
      "check-row done",
      "check-row done",
    ]);

    const setupButton = within(drawer).getByRole("button", { name: /Set Up FL Studio Automatically/ }) as HTMLButtonElement;
    await act(async () => void fireEvent.click(setupButton));
    expect(setupButton.disabled).toBe(true);
    expect(setupButton.querySelector(".spin")).not.toBeNull();
    expect(screen.getByRole("log", { name: "Setup logs" }).textContent).toBe("Starting Tavlo 1-click setup...");
    await act(async () => finish());
    await act(() => until(() => !controller.getState().setupRunning, "setup end"));
    expect(setupButton.disabled).toBe(false);
    expect(within(drawer).getByRole("alert").textContent).toBe(
      "Setup reported an issue. Make sure FL Studio is closed during initial install.",
    );
    expect([...drawer.querySelectorAll(".check-row")].map((r) => r.className)).toEqual([
      "check-row done",
      "check-row done",
      "check-row",
    ]);
  });
});

describe("sample folders drawer", () => {
  it("title with the count, add enabling, rows and remove labels", async () => {
    let releaseAdd!: () => void;
    const addGate = new Promise<void>((r) => (releaseAdd = r));
    const added = [
      { path: "/Users/p/Splice/Samples", sample_count: 412, indexed: true },
      { path: "/k", sample_count: null, indexed: false },
    ];
    const manageSampleFolders = vi.fn(async (action: string) => {
      if (action === "add") await addGate;
      const listing = action === "list";
      return { action, folders: listing ? [] : added, total_samples: listing ? 0 : 412, message: null };
    });
    const { controller } = await mount({ bridge: fakeBridge({ manageSampleFolders }) });
    fireEvent.click(button(/My Kits/));
    expect(button(/My Kits/).getAttribute("aria-pressed")).toBe("true");
    await act(() => until(() => !controller.getState().foldersBusy, "list"));
    const drawer = screen.getByRole("region", { name: "My Sample Folders" });
    expect(within(drawer).getByRole("heading").textContent).toBe("My Sample Folders (0 sounds)");
    expect(drawer.textContent).toContain("Add your Splice, Drum Kits, or one-shot folders");

    const add = within(drawer).getByRole("button", { name: /Add Folder/ }) as HTMLButtonElement;
    const input = within(drawer).getByLabelText("Sample folder path") as HTMLInputElement;
    expect(input.placeholder).toBe("Paste Splice or Drum Kits folder path...");
    expect(add.disabled).toBe(true);
    fireEvent.input(input, { target: { value: "  " } });
    expect(add.disabled).toBe(true);
    fireEvent.input(input, { target: { value: "/Users/p/Splice/Samples" } });
    expect(add.disabled).toBe(false);
    await act(async () => void fireEvent.submit(input.closest("form")!));
    expect(add.disabled).toBe(true);
    expect((within(drawer).getByRole("button", { name: /Re-sync/ }) as HTMLButtonElement).disabled).toBe(true);
    releaseAdd();
    await act(() => until(() => !controller.getState().foldersBusy, "add"));
    expect(manageSampleFolders).toHaveBeenLastCalledWith("add", "/Users/p/Splice/Samples");
    expect(input.value).toBe("");
    expect(within(drawer).getByRole("heading").textContent).toBe("My Sample Folders (412 sounds)");
    const rows = [...drawer.querySelectorAll(".folder-row")];
    expect(rows.map((r) => r.querySelector(".folder-count")?.textContent ?? null)).toEqual(["412", null]);
    expect((rows[0].querySelector(".folder-path") as HTMLElement).title).toBe("/Users/p/Splice/Samples");
    await act(async () => void fireEvent.click(button("Remove /k")));
    expect(manageSampleFolders).toHaveBeenLastCalledWith("remove", "/k");
  });
});

describe("conversation and composer", () => {
  it("starter chips send their own text; the empty screen then gives way to the card", async () => {
    const { runTurn, runs } = scriptedRunner(answer("Bounce ready."));
    const made = await mount({ runTurn });
    expect(screen.getByRole("heading", { name: "What are we cooking in FL Studio?" })).toBeTruthy();
    const chips = [...document.querySelectorAll(".starter-chip")].map((c) => c.textContent);
    expect(chips).toEqual([
      "808 trap bounce in F minor at 142 BPM and render 4 bars",
      "Warm Rhodes neo-soul chord progression with swing",
      "Check my mixer levels and tighten the low end",
    ]);
    await act(async () => void fireEvent.click(screen.getByText("Warm Rhodes neo-soul chord progression with swing")));
    const { controller } = made;
    await act(() => until(() => controller.getState().turns[0]?.status === "done", "answer"));
    expect(runs[0].request.prompt).toBe("Warm Rhodes neo-soul chord progression with swing");
    expect(document.querySelector(".starter-chip")).toBeNull();
    expect(document.querySelector(".assistant-prose")!.textContent).toBe("Bounce ready.");
  });

  it("send is enabled by text or an attachment; Enter sends, Shift+Enter does not; Stop replaces Send while busy", async () => {
    const { runTurn, runs } = scriptedRunner(async ({ signal }) => waitForAbort(signal));
    const { controller } = await mount({ runTurn });
    const textarea = screen.getByLabelText("Studio prompt") as HTMLTextAreaElement;
    expect(textarea.placeholder).toBe("Write a beat, mix tracks, or drop a WAV/MP3 sample...");
    expect(button("Send prompt").disabled).toBe(true);
    act(() => controller.addAttachments([{ name: "loop.wav", mime_type: "audio/wav", base64: "AA==", size_bytes: 1 }]));
    expect(button("Send prompt").disabled).toBe(false);
    fireEvent.click(button("Remove loop.wav"));
    expect(button("Send prompt").disabled).toBe(true);
    fireEvent.input(textarea, { target: { value: "kick" } });
    expect(button("Send prompt").disabled).toBe(false);

    const shiftEnter = fireEvent.keyDown(textarea, { key: "Enter", shiftKey: true });
    expect(shiftEnter).toBe(true);
    expect(runs).toHaveLength(0);
    await act(async () => {
      const notCancelled = fireEvent.keyDown(textarea, { key: "Enter" });
      expect(notCancelled).toBe(false);
    });
    await act(() => until(() => runs.length === 1, "turn"));
    expect(runs[0].request.prompt).toBe("kick");
    expect(textarea.value).toBe("");
    // The prompt box stays usable for the next prompt; Enter does not send it yet.
    expect(textarea.disabled).toBe(false);
    fireEvent.input(textarea, { target: { value: "snare next" } });
    await act(async () => void fireEvent.keyDown(textarea, { key: "Enter" }));
    expect(runs).toHaveLength(1);
    expect(textarea.value).toBe("snare next");
    expect(screen.queryByRole("button", { name: "Send prompt" })).toBeNull();
    expect(button(/Audio/).disabled).toBe(true);
    const stop = button("Stop turn");
    expect(stop.title).toBe("Stop the current Tavlo turn");
    await act(async () => void fireEvent.click(stop));
    await act(() => until(() => !controller.getState().busy, "stopped"));
    expect(document.querySelector(".assistant-prose")!.textContent).toBe("Stopped.");
    expect(textarea.disabled).toBe(false);
  });

  it("composer errors show in a dismissable banner", async () => {
    const { controller } = await mount({
      bridge: fakeBridge({ setAlwaysOnTop: vi.fn(async () => Promise.reject(new Error("Window is gone"))) }),
    });
    await act(() => controller.togglePin());
    const banner = screen.getByRole("alert");
    expect(banner.textContent).toBe("Window is gone");
    fireEvent.click(within(banner).getByRole("button", { name: "Dismiss error" }));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("the picker takes several audio files and is reset after each pick", async () => {
    const { controller } = await mount();
    const input = document.querySelector('input[type="file"]') as HTMLInputElement;
    expect(input.accept).toBe("audio/*,.wav,.mp3,.flac,.ogg,.m4a,.aiff");
    expect(input.multiple).toBe(true);
    const files = [new File(["a"], "a.wav"), new File(["b"], "b.wav")];
    Object.defineProperty(input, "files", { value: files, configurable: true });
    await act(async () => void fireEvent.change(input));
    await act(() => until(() => controller.getState().pending.length === 2, "two chips"));
    expect([...document.querySelectorAll(".audio-chips .audio-chip-name")].map((n) => n.textContent)).toEqual(["a.wav", "b.wav"]);
    expect(input.value).toBe("");

    // The same file picked again is attached again: the input was reset in between.
    Object.defineProperty(input, "files", { value: [files[0]], configurable: true });
    await act(async () => void fireEvent.change(input));
    await act(() => until(() => controller.getState().pending.length === 3, "the same file again"));
  });
});

describe("page drag and drop", () => {
  it("the overlay shows while dragging, survives leaving a child, and a drop attaches the files", async () => {
    const { controller, view } = await mount();
    const shell = view.container.querySelector(".sidebar-shell")!;
    expect(screen.queryByRole("status")).toBeNull();
    fireEvent.dragOver(shell);
    const overlay = screen.getByRole("status");
    expect(overlay.textContent).toContain("Drop WAV/MP3 loop to sample, split stems, or match");
    fireEvent.dragLeave(screen.getByLabelText("Studio prompt"));
    expect(screen.queryByRole("status")).not.toBeNull();
    fireEvent.dragLeave(shell);
    expect(screen.queryByRole("status")).toBeNull();

    fireEvent.dragOver(shell);
    const files = [new File(["RIFF"], "drums.wav"), new File(["x"], "readme.md")];
    await act(async () => void fireEvent.drop(shell, { dataTransfer: { files } }));
    await act(() => until(() => controller.getState().pending.length === 1, "attachment"));
    expect(screen.queryByRole("status")).toBeNull();
    expect(screen.getByRole("button", { name: "Remove drums.wav" })).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toBe('Unsupported file "readme.md". Drop a WAV, MP3, FLAC, or OGG sample.');
    expect(button(/Audio/).title).toBe("Attach WAV/MP3/FLAC/OGG loop (up to 6 MB)");
  });
});

describe("account dialog", () => {
  it.each([
    ["with an e-mail", "p@x.example", "p@x.example"],
    ["without an e-mail", undefined, "Signed in"],
  ])("%s", async (_, email, shown) => {
    const auth = new FakeAuth({ userId: "u", email, accessToken: "t" });
    await mount({ auth });
    fireEvent.click(button("Account"));
    const dialog = screen.getByRole("dialog");
    expect(dialog.textContent).toContain(shown);
    fireEvent.click(within(dialog).getByRole("button", { name: "Sign Out" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(auth.signOut).toHaveBeenCalledTimes(1);
    await act(() => until(() => screen.queryByLabelText("Studio prompt") === null, "signed out"));
  });
});

describe("revert confirmation and layers", () => {
  const checkpoint = { checkpoint_id: "c", path: "/p/.tavlo-checkpoints/c.flp", project_path: "/p/a.flp", created_at: "1" };
  const changing = async ({ callbacks }: TurnRun) => {
    callbacks.onCheckpointCreated?.(checkpoint);
    callbacks.onToolStepStart?.({ call_id: "a", tool: "run", code: "", status: "running", stdout: "" });
    callbacks.onDone?.({ turn_id: "t" });
  };

  it("asks before reverting, saying what else goes; Escape cancels and focus returns to the prompt", async () => {
    const { runTurn } = scriptedRunner(changing, changing, changing);
    const { controller, bridge } = await mount({ runTurn });
    for (const prompt of ["one", "two", "three"]) await act(() => controller.send(prompt));
    studio.tempo = 90;
    const reverts = () => screen.getAllByRole("button", { name: "Revert Turn" }) as HTMLButtonElement[];
    await act(async () => void fireEvent.click(reverts()[0]));
    await act(() => until(() => controller.getState().revertPrompt?.checking === false, "the hand-edit check"));
    const dialog = screen.getByRole("alertdialog", { name: "Revert this turn?" });
    expect([...dialog.querySelectorAll("p")].map((p) => p.textContent)).toEqual([
      "FL Studio reopens the project as it was before this turn.",
      "This also undoes 2 later turns.",
      "Your 1 hand edit in FL Studio since the last turn will be undone too: Changed tempo from 120 to 90 BPM",
    ]);
    expect(document.activeElement).toBe(within(dialog).getByRole("button", { name: "Cancel" }));
    await act(async () => void fireEvent.keyDown(window, { key: "Escape" }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(document.activeElement).toBe(screen.getByLabelText("Studio prompt"));

    await act(async () => void fireEvent.click(reverts()[1]));
    await act(() => until(() => controller.getState().revertPrompt?.checking === false, "the hand-edit check"));
    const second = screen.getByRole("alertdialog");
    expect(second.textContent).toContain("This also undoes 1 later turn.");
    await act(async () => void fireEvent.click(within(second).getByRole("button", { name: "Revert" })));
    await act(() => until(() => controller.getState().revertingId === null, "the revert"));
    expect([...document.querySelectorAll(".turn-foot button")].map((b) => b.textContent)).toEqual([
      "Revert Turn",
      "Reverted",
      "Reverted",
    ]);
    expect(bridge.mcpRevertCheckpoint).toHaveBeenCalledTimes(1);
  });

  it("Revert Turn is disabled on every card while a turn runs", async () => {
    const { runTurn } = scriptedRunner(changing, async ({ signal }) => waitForAbort(signal));
    const { controller } = await mount({ runTurn });
    await act(() => controller.send("one"));
    const revert = () => button("Revert Turn");
    expect(revert().disabled).toBe(false);
    const sending = controller.send("two");
    await act(() => until(() => controller.getState().turns.length === 2, "second turn"));
    expect(revert().disabled).toBe(true);
    await act(async () => controller.stop());
    await act(() => sending);
    expect(revert().disabled).toBe(false);
  });

  it("Escape closes the account dialog before a drawer, then the drawer", async () => {
    await mount();
    fireEvent.click(button("My Kits"));
    fireEvent.click(button("Account"));
    expect(screen.getByRole("dialog")).toBeTruthy();
    await act(async () => void fireEvent.keyDown(window, { key: "Escape" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByRole("region", { name: "My Sample Folders" })).toBeTruthy();
    await act(async () => void fireEvent.keyDown(window, { key: "Escape" }));
    expect(screen.queryByRole("region", { name: "My Sample Folders" })).toBeNull();
    expect(document.activeElement).toBe(screen.getByLabelText("Studio prompt"));
  });
});
