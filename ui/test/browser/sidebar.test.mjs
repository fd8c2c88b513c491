// The built page in Chromium with a fake desktop shell, against the local gateway and
// sign-in stand-ins: sign-in, turns with tool runs, producer edits, Stop, setup, native
// drops and sign-out.
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { after, afterEach, before, describe, it } from "node:test";
import { chromium } from "playwright-core";
import {
  buildPage,
  CHROMIUM_OPTIONS,
  CONNECTED_DOCTOR,
  gatewayRequests,
  installFakeShell,
  lastSigninCode,
  serveStatic,
  sha256,
  startGateway,
  startSignin,
  tinyWavBase64,
  waitUntil,
} from "./harness.mjs";

const STARTERS = [
  "808 trap bounce in F minor at 142 BPM and render 4 bars",
  "Warm Rhodes neo-soul chord progression with swing",
  "Check my mixer levels and tighten the low end",
];
const DEFAULT_AUDIO_PROMPT = "Analyze and work with this attached audio loop in FL Studio.";
const MANUAL = "fl: the open FL Studio project. fl.tempo, fl.channels, fl.patterns, fl.mixer, fl.render(bars).";
const WAV_BASE64 = tinyWavBase64();

const NOT_INSTALLED_DOCTOR = {
  status: "not_ready",
  installed: false,
  control_plane: { connected: false, detail: "ravik-doctor was not found", fix: "Run the 1-click setup." },
  note_plane: { connected: false, detail: "Bridge inactive" },
  project_file: { connected: false, detail: "Ravik Agent.flp" },
  bridge: null,
  sound_search: null,
  stem_split: null,
  project_path: "/home/producer/Ravik/Ravik Agent.flp",
};

const channel = (index, name, fields) => ({
  index,
  name,
  kind_or_source: "FPC",
  volume: 0.78,
  pan: 0,
  muted: false,
  mixer_track: 1,
  ...fields,
});
const SNAPSHOT = {
  tempo: 142,
  channels: [channel(0, "Kick"), channel(1, "808", { kind_or_source: "3x Osc", volume: 0.72, mixer_track: 2 })],
  patterns: [{ number: 1, name: "Beat (4 bars)", length: 16, note_count: 88, pitch_summary: "41 44 60@[0,0.75,2]" }],
  mixer: [{ index: 0, name: "Master", volume: 0.8, pan: 0, muted: false, effects: ["Fruity Limiter"] }],
};
// What the producer does by hand between two turns, and how the page must report it.
const EDITED_SNAPSHOT = {
  ...SNAPSHOT,
  tempo: 140,
  channels: [
    channel(0, "Kick", { muted: true }),
    channel(1, "808", { kind_or_source: "3x Osc", volume: 0.6, mixer_track: 2 }),
  ],
};
const EXPECTED_EDITS = [
  { category: "tempo", target: "Master Tempo", kind: "tempo_changed", detail: "Changed tempo from 142.0 to 140.0 BPM" },
  { category: "channel", target: "Channel 0 (Kick)", kind: "mute_toggled", detail: 'Muted channel "Kick"' },
  {
    category: "channel",
    target: "Channel 1 (808)",
    kind: "volume_changed",
    detail: 'Changed "808" channel volume from 72% to 60%',
  },
];

const CHECKPOINT = {
  checkpoint_id: "cp-0001",
  path: "/home/producer/Ravik/.tavlo-checkpoints/Ravik Agent-0001.flp",
  project_path: "/home/producer/Ravik/Ravik Agent.flp",
  created_at: "2025-01-01T12:00:00Z",
};
const COMPOSE_STDOUT = "Pattern 1 Beat (4 bars): 88 notes\nTempo 142.0 BPM\n";
const RENDER_PATH = "/home/producer/Ravik/Renders/render-001.wav";
const LOOP_PATH = "/home/producer/Loops/kick-loop.wav";
const TEXT_PATH = "/home/producer/notes.txt";
const UNSUPPORTED = `Unsupported audio format for ${TEXT_PATH}. Drop a WAV, MP3, FLAC, or OGG file.`;

const SETUP_LINES = ["Starting Tavlo 1-click setup...", "Installing uv", "Installing Ravik Bridge plugin"];
const SETUP_LOGS = [...SETUP_LINES, "Verifying FL Studio connection state...", "FL Studio is connected and ready!"];

function shellTable(overrides = {}) {
  return {
    doctor: CONNECTED_DOCTOR,
    manual: MANUAL,
    snapshot: SNAPSHOT,
    run: { stdout: COMPOSE_STDOUT, result: "Wrote 4 bars in F minor", duration_ms: 1250 },
    renderRun: {
      stdout: `${RENDER_PATH}\n`,
      result: "Rendered 4 bars",
      duration_ms: 2400,
      render_wav_path: RENDER_PATH,
      render_preview_base64: WAV_BASE64,
      render_mime_type: "audio/wav",
    },
    checkpoint: CHECKPOINT,
    audioFiles: {
      [LOOP_PATH]: {
        name: "kick-loop.wav",
        path: LOOP_PATH,
        mime_type: "audio/wav",
        size_bytes: 1644,
        base64: WAV_BASE64,
      },
      [TEXT_PATH]: { error: UNSUPPORTED },
    },
    setup: {
      progress: SETUP_LINES.map((line, i) => ({ step: i === 0 ? "bootstrap" : "install", status: "running", line })),
      result: {
        ok: true,
        steps: [{ name: "Install Tavlo Engine & Bridge", status: "ok", detail: "Engine scripts configured." }],
        logs: SETUP_LOGS,
        agent_project_path: CONNECTED_DOCTOR.project_path,
        doctor: CONNECTED_DOCTOR,
      },
    },
    ...overrides,
  };
}

// ---- environment -------------------------------------------------------------------------

const cleanups = [];
let browser;
let pageOrigin;
let gatewayOrigin;
let authUrl;

before(
  async () => {
    const outDir = await mkdtemp(path.join(os.tmpdir(), "tavlo-browser-"));
    cleanups.push(() => rm(outDir, { recursive: true, force: true }));
    // An interrupted run skips the after hooks; the build output still goes.
    process.once("exit", () => rmSync(outDir, { recursive: true, force: true }));
    const launching = chromium.launch(CHROMIUM_OPTIONS);
    launching.catch(() => undefined); // awaited below; a failure must not go unhandled meanwhile
    cleanups.push(async () => (await launching.catch(() => null))?.close());
    const signin = await startSignin();
    cleanups.push(signin.stop);
    authUrl = signin.origin;
    const gateway = await startGateway(authUrl);
    cleanups.push(gateway.stop);
    gatewayOrigin = gateway.origin;
    await buildPage(outDir, { serviceOrigin: gatewayOrigin, authUrl });
    browser = await launching;
    const server = await serveStatic(path.resolve(outDir), { connectOrigins: [gatewayOrigin, authUrl] });
    cleanups.push(server.close);
    pageOrigin = server.origin;
  },
  { timeout: 150_000 },
);

after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup().catch(() => undefined);
});

// ---- one sidebar per test --------------------------------------------------------------

let current;

afterEach(async () => {
  await current?.context.close().catch(() => undefined);
  current = undefined;
});

async function openSidebar(table = shellTable()) {
  const context = await browser.newContext({ viewport: { width: 430, height: 840 } });
  const page = await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (err) => pageErrors.push(err.message));
  current = { context, page, pageErrors };
  await context.addInitScript(installFakeShell, table);
  await page.goto(`${pageOrigin}/`);
  return current;
}

async function assertCleanPage({ page, pageErrors }) {
  assert.deepEqual(pageErrors, [], "uncaught errors in the page");
  assert.deepEqual(await page.evaluate(() => window.__cspViolations), [], "content policy violations");
}

const shellCalls = (page) => page.evaluate(() => window.__shellCalls);
const emitShellEvent = (page, event, payload) =>
  page.evaluate(([e, p]) => window.__emitShellEvent(e, p), [event, payload]);
const hold = (page, name) => page.evaluate((n) => window.__hold(n), name);
const release = (page, name) => page.evaluate((n) => window.__release(n), name);

async function requestCode(page, email) {
  await page.getByLabel("Email address").fill(email);
  await page.getByRole("button", { name: "Send Sign-In Code" }).click();
  await page.getByLabel("6-digit verification code").waitFor();
  return waitUntil(`the code mailed to ${email}`, () => lastSigninCode(authUrl, email));
}

async function signIn(page, email) {
  const code = await requestCode(page, email);
  await page.getByLabel("6-digit verification code").fill(code);
  await page.getByRole("button", { name: "Verify Code" }).click();
  await page.getByRole("heading", { name: "What are we cooking in FL Studio?" }).waitFor();
}

const cards = (page) => page.locator("article.turn-card");
// The answer's text as read, across the runs of text between its steps.
const answerText = async (card) => (await card.locator(".assistant-prose").allInnerTexts()).join(" ");

/** A turn has ended once `count` cards exist and the composer offers Send again. */
async function waitForTurns(page, count) {
  await waitUntil(`turn ${count} to end`, async () => {
    const [n, idle] = await Promise.all([
      cards(page).count(),
      page.getByRole("button", { name: "Send prompt" }).isVisible(),
    ]);
    return n === count && idle;
  });
}

async function sendFromComposer(page, text) {
  await page.getByLabel("Studio prompt").fill(text);
  await page.getByLabel("Studio prompt").press("Enter");
}

const isSnapshotRun = (call) => call.command === "mcp_execute_run" && call.args.code.includes("__TAVLO_SNAP__");
const studioRuns = (calls) => calls.filter((c) => c.command === "mcp_execute_run" && !isSnapshotRun(c));

const TIMEOUT = { timeout: 60_000 };

// ---- tests -----------------------------------------------------------------------------------

describe("sidebar in Chromium", () => {
  it("signs in with an e-mailed code and keeps the session across a reload", TIMEOUT, async () => {
    const email = "signin@tavlo.example";
    const s = await openSidebar();
    const { page } = s;
    await page.getByRole("heading", { name: "Sign in to Tavlo" }).waitFor();
    const pillLabel = page.locator(".status-pill .status-label");
    await waitUntil("the connected pill", async () => (await pillLabel.textContent()) === "Connected");
    assert.equal(await page.getByRole("button", { name: "Send Sign-In Code" }).isDisabled(), true);

    const code = await requestCode(page, email);
    assert.match(code, /^\d{6}$/);
    // A wrong code shows the service's message and keeps what was typed.
    const wrong = String((Number(code) + 1) % 1_000_000).padStart(6, "0");
    await page.getByLabel("6-digit verification code").fill(wrong);
    await page.getByRole("button", { name: "Verify Code" }).click();
    await page.getByRole("alert").filter({ hasText: "Token has expired or is invalid" }).waitFor();
    assert.equal(await page.getByLabel("6-digit verification code").inputValue(), wrong);

    await page.getByLabel("6-digit verification code").fill(code);
    await page.getByRole("button", { name: "Verify Code" }).click();
    await page.getByRole("heading", { name: "What are we cooking in FL Studio?" }).waitFor();
    assert.deepEqual(await page.locator(".starter-chip").allInnerTexts(), STARTERS);
    assert.equal(await page.getByRole("button", { name: "Account", exact: true }).isVisible(), true);
    assert.equal(await page.getByRole("button", { name: "New", exact: true }).count(), 0);

    await page.reload();
    await page.getByRole("heading", { name: "What are we cooking in FL Studio?" }).waitFor();
    assert.equal(await page.getByRole("heading", { name: "Sign in to Tavlo" }).count(), 0);
    await assertCleanPage(s);
  });

  it("runs a starter turn: streaming, tool steps, one checkpoint, render, gateway log", TIMEOUT, async () => {
    const email = "starter@tavlo.example";
    const s = await openSidebar();
    const { page } = s;
    await signIn(page, email);
    // Every state the answer text passes through, to see it grow while it streams.
    await page.evaluate(() => {
      window.__proseSeen = [];
      new MutationObserver(() => {
        const prose = document.querySelector(".assistant-prose")?.textContent ?? "";
        if (prose && prose !== window.__proseSeen.at(-1)) window.__proseSeen.push(prose);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await hold(page, "run");
    await page.getByRole("button", { name: STARTERS[0] }).click();

    const running = page.locator(".tool-step.running");
    await running.waitFor();
    assert.equal(await running.locator(".tool-step-title").innerText(), "Executing Python in FL Studio...");
    assert.equal(await page.getByRole("button", { name: "Stop turn" }).isVisible(), true);
    // The opening is on screen while the studio still works on the first step.
    const opening = await answerText(page);
    assert.match(opening, /^On it — F minor at 142 BPM ♪ Writing drums and an 808 line over 4 bars\.$/);
    await release(page, "run");
    await waitForTurns(page, 1);

    const card = cards(page).first();
    assert.equal(await card.locator(".user-bubble").innerText(), STARTERS[0]);
    assert.deepEqual(await card.locator(".tool-step-title").allInnerTexts(), [
      "Executed Python in FL Studio · 1.3s",
      "Executed Python in FL Studio · 2.4s",
    ]);
    assert.equal(await card.locator(".tool-step.running").count(), 0);
    const prose = await answerText(card);
    assert.match(prose, /^On it — F minor at 142 BPM/);
    assert.match(prose, /Done: Pattern 1 Beat \(4 bars\): 88 notes; Tempo 142\.0 BPM\./);
    assert.match(prose, /Rendered 4 bars to render-001\.wav \(preview attached\) — have a listen\./);
    const seen = await page.evaluate(() => window.__proseSeen);
    assert.ok(seen.length >= 3, `answer arrived in ${seen.length} pieces`);
    // Markdown marks show as typed until their closing half arrives.
    const bare = (text) => text.replace(/[*`\s]/g, "");
    assert.ok(seen.every((text) => bare(prose).startsWith(bare(text))), "each streamed state is a prefix of the answer");
    assert.equal(await card.locator(".turn-meta").innerText(), "tavlo-dev-script");

    // The render player plays the preview the studio returned.
    const player = page.getByLabel("Rendered audio render-001.wav");
    // An object URL made once from the preview; its length shows it holds the preview.
    assert.match(await player.getAttribute("src"), /^blob:/);
    assert.equal(await card.locator(".render-player").count(), 1);
    const duration = await waitUntil("the preview's metadata", () =>
      player.evaluate((audio) => (audio.readyState >= 1 ? audio.duration : 0)),
    );
    assert.ok(Math.abs(duration - 0.1) < 0.01, `preview lasts ${duration} s`);

    // The shell was asked in the turn's order: manual, snapshot, one checkpoint, the two runs,
    // then the snapshot that becomes the next turn's baseline.
    const calls = await shellCalls(page);
    const sequence = calls
      .filter((c) => c.command.startsWith("mcp_"))
      .map((c) => (isSnapshotRun(c) ? "snapshot" : c.command));
    assert.deepEqual(sequence, [
      "mcp_get_manual",
      "snapshot",
      "mcp_create_checkpoint",
      "mcp_execute_run",
      "mcp_execute_run",
      "snapshot",
    ]);
    assert.deepEqual(calls.find((c) => c.command === "mcp_create_checkpoint").args, {
      turnLabel: "808 trap bounce in F minor at 142 BPM an",
    });
    const runs = studioRuns(calls);
    assert.equal(await card.locator(".code-pre").first().textContent(), runs[0].args.code);
    assert.match(runs[1].args.code, /fl\.render\(bars=4\)/);

    const log = await gatewayRequests(gatewayOrigin, email);
    assert.deepEqual(
      log.map((r) => [r.path, r.body.call_id ?? null]),
      [
        ["/api/tavlo/turn", null],
        ["/api/tavlo/tool-result", "call_1"],
        ["/api/tavlo/tool-result", "call_2"],
      ],
    );
    const [turn, first, second] = log.map((r) => r.body);
    assert.match(turn.session_id, /^session-/);
    assert.equal(turn.prompt, STARTERS[0]);
    assert.equal(turn.fl_manual, MANUAL);
    for (const key of ["history", "audio", "human_edits"]) assert.equal(key in turn, false, `${key} sent`);
    assert.match(first.turn_id, /^turn_/);
    assert.equal(second.turn_id, first.turn_id);
    assert.deepEqual(
      { outcome: first.outcome, stdout: first.stdout, render_audio: first.render_audio },
      { outcome: "ok", stdout: COMPOSE_STDOUT, render_audio: undefined },
    );
    assert.deepEqual(second.render_audio, {
      name: "fl-render-preview.wav",
      mime_type: "audio/wav",
      base64: "<omitted>",
      base64_length: WAV_BASE64.length,
      base64_sha256: sha256(WAV_BASE64),
    });

    // For a look at the finished turn: TAVLO_BROWSER_SCREENSHOT=turn.png npm run test:browser
    if (process.env.TAVLO_BROWSER_SCREENSHOT) await page.screenshot({ path: process.env.TAVLO_BROWSER_SCREENSHOT });

    // The turn's checkpoint is what Revert restores.
    await card.getByRole("button", { name: "Revert Turn" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Revert", exact: true }).click();
    const reverted = card.getByRole("button", { name: "Reverted" });
    await reverted.waitFor();
    assert.equal(await reverted.isDisabled(), true);
    const reverts = (await shellCalls(page)).filter((c) => c.command === "mcp_revert_checkpoint");
    assert.deepEqual(reverts.map((c) => c.args), [{ checkpointPath: CHECKPOINT.path }]);
    await assertCleanPage(s);
  });

  it("reports hand edits between turns on the card and to the gateway", TIMEOUT, async () => {
    const email = "edits@tavlo.example";
    const s = await openSidebar();
    const { page } = s;
    await signIn(page, email);
    await page.evaluate(() => {
      window.__fake.run = { stdout: "Tempo 142.0 BPM, 2 channels, 1 patterns, 88 notes\n", duration_ms: 300 };
    });
    await sendFromComposer(page, "What's in my project?");
    await waitForTurns(page, 1);
    const firstAnswer = await answerText(cards(page).nth(0));
    assert.match(firstAnswer, /Tempo 142\.0 BPM, 2 channels, 1 patterns, 88 notes\./);

    await page.evaluate((snapshot) => (window.__fake.snapshot = snapshot), EDITED_SNAPSHOT);
    await sendFromComposer(page, STARTERS[2]);
    await waitForTurns(page, 2);

    assert.equal(await cards(page).nth(0).locator(".human-edits-pill").count(), 0);
    const badge = cards(page).nth(1).locator(".human-edits-pill");
    assert.equal(await badge.locator("summary").innerText(), "Synced 3 producer edits from FL Studio");
    await badge.locator("summary").click();
    assert.deepEqual(
      await badge.locator("li").evaluateAll((items) =>
        items.map((li) => [".edit-category", ".edit-detail"].map((part) => li.querySelector(part).textContent)),
      ),
      EXPECTED_EDITS.map((e) => [e.category, e.detail]),
    );
    assert.match(
      await answerText(cards(page).nth(1)),
      /^I see you changed tempo from 142\.0 to 140\.0 BPM; muted channel "Kick"; changed "808" channel volume/,
    );

    const turns = (await gatewayRequests(gatewayOrigin, email)).filter((r) => r.path === "/api/tavlo/turn");
    assert.equal(turns.length, 2);
    assert.equal("human_edits" in turns[0].body, false);
    assert.deepEqual(turns[1].body.human_edits, {
      total_changes: 3,
      edits: EXPECTED_EDITS,
      summary: EXPECTED_EDITS.map((e) => e.detail).join("; "),
    });
    assert.deepEqual(turns[1].body.history, [
      { role: "user", content: "What's in my project?" },
      { role: "assistant", content: firstAnswer },
    ]);
    assert.equal(turns[1].body.session_id, turns[0].body.session_id);
    await assertCleanPage(s);
  });

  it("stops a turn mid-stream, and before it is sent", TIMEOUT, async () => {
    const email = "stop@tavlo.example";
    const s = await openSidebar();
    const { page } = s;
    await signIn(page, email);

    // Stopped while the first tool run is in the studio: the run finishes and is reported,
    // then the stream is dropped and the render never runs.
    await hold(page, "run");
    await page.getByRole("button", { name: STARTERS[0] }).click();
    await page.locator(".tool-step.running").waitFor();
    await page.getByRole("button", { name: "Stop turn" }).click();
    // The studio is asked to interrupt the run in progress.
    await waitUntil("the run to be cancelled", async () =>
      (await shellCalls(page)).some((c) => c.command === "mcp_cancel_run"),
    );
    await release(page, "run");
    await waitForTurns(page, 1);
    const card = cards(page).first();
    const prose = await answerText(card);
    assert.match(prose, /^On it — F minor at 142 BPM/);
    assert.doesNotMatch(prose, /Stopped\.|Rendered/);
    assert.deepEqual(await card.locator(".tool-step-title").allInnerTexts(), ["Executed Python in FL Studio · 1.3s"]);
    assert.equal(await card.locator(".render-player").count(), 0);
    assert.equal(studioRuns(await shellCalls(page)).length, 1);
    assert.deepEqual(
      (await gatewayRequests(gatewayOrigin, email)).map((r) => [r.path, r.body.call_id ?? null]),
      [
        ["/api/tavlo/turn", null],
        ["/api/tavlo/tool-result", "call_1"],
      ],
    );

    // Stopped while the pre-turn snapshot runs: the turn reads "Stopped." and never leaves.
    await hold(page, "snapshot");
    await sendFromComposer(page, "Set the tempo to 90 BPM");
    await page.getByRole("button", { name: "Stop turn" }).click();
    await release(page, "snapshot");
    await waitForTurns(page, 2);
    // Only a tool call is interrupted; the snapshot is the page's own.
    assert.equal((await shellCalls(page)).filter((c) => c.command === "mcp_cancel_run").length, 1);
    assert.equal(await answerText(cards(page).nth(1)), "Stopped.");
    assert.equal(await cards(page).nth(1).locator(".user-bubble").innerText(), "Set the tempo to 90 BPM");
    const turns = (await gatewayRequests(gatewayOrigin, email)).filter((r) => r.path === "/api/tavlo/turn");
    assert.equal(turns.length, 1);
    await assertCleanPage(s);
  });

  it("shows setup progress lines while setup runs, then the connected status", TIMEOUT, async () => {
    const s = await openSidebar(shellTable({ doctor: NOT_INSTALLED_DOCTOR }));
    const { page } = s;
    await page.getByRole("heading", { name: "Sign in to Tavlo" }).waitFor();
    const pill = page.locator(".status-pill");
    const pillLabel = pill.locator(".status-label");
    await waitUntil("the doctor's answer", async () => (await pillLabel.textContent()) === "Setup Required");
    await pill.click();
    const drawer = page.getByRole("region", { name: "FL Studio Setup" });
    await drawer.waitFor();
    assert.equal(await pill.getAttribute("aria-expanded"), "true");
    assert.match(await drawer.locator(".check-row").first().getAttribute("class"), /\bactive\b/);

    await hold(page, "setup");
    const setupButton = page.getByRole("button", { name: "Set Up FL Studio Automatically" });
    await setupButton.click();
    const logBox = page.getByLabel("Setup logs");
    await waitUntil("the streamed setup lines", async () => (await logBox.textContent()) === SETUP_LINES.join("\n"));
    assert.equal(await setupButton.isDisabled(), true);
    assert.equal(await pillLabel.textContent(), "Setup Required");

    await release(page, "setup");
    await waitUntil("the connected pill", async () => (await pillLabel.textContent()) === "Connected");
    assert.match(await pill.getAttribute("class"), /\bok\b/);
    assert.equal(await logBox.textContent(), SETUP_LOGS.join("\n"));
    assert.equal(await setupButton.isDisabled(), false);
    const rows = drawer.locator(".check-row");
    for (let i = 0; i < 3; i++) assert.match(await rows.nth(i).getAttribute("class"), /\bdone\b/);
    assert.equal(
      await rows.nth(2).locator(".check-detail").innerText(),
      "Live control, piano roll notes, and mix rendering active.",
    );
    await assertCleanPage(s);
  });

  it("attaches audio from a native drop, shows a failed read, sends the attachment", TIMEOUT, async () => {
    const email = "drop@tavlo.example";
    const s = await openSidebar();
    const { page } = s;
    await signIn(page, email);
    const overlay = page.getByRole("status").filter({ hasText: "Drop WAV/MP3 loop to sample, split stems, or match" });

    await emitShellEvent(page, "drag-enter", null);
    await overlay.waitFor();
    await emitShellEvent(page, "drag-leave", null);
    await overlay.waitFor({ state: "detached" });

    await emitShellEvent(page, "drag-enter", null);
    await overlay.waitFor();
    await emitShellEvent(page, "drag-drop", { paths: [LOOP_PATH] });
    await overlay.waitFor({ state: "detached" });
    const chips = page.locator(".composer-box .audio-chip");
    await page.getByRole("button", { name: "Remove kick-loop.wav" }).waitFor();
    assert.deepEqual(await chips.allInnerTexts(), ["kick-loop.wav"]);

    await emitShellEvent(page, "drag-drop", { paths: [TEXT_PATH] });
    const error = page.locator(".composer-error");
    await error.waitFor();
    assert.equal(await error.innerText(), UNSUPPORTED);
    assert.deepEqual(await chips.allInnerTexts(), ["kick-loop.wav"]);
    const reads = (await shellCalls(page)).filter((c) => c.command === "read_local_audio_base64");
    assert.deepEqual(reads.map((c) => c.args), [{ path: LOOP_PATH }, { path: TEXT_PATH }]);
    await page.getByRole("button", { name: "Dismiss error" }).click();
    await error.waitFor({ state: "detached" });

    // An attachment alone is enough to send; it travels with the turn and stays on its card.
    await page.getByRole("button", { name: "Send prompt" }).click();
    await waitForTurns(page, 1);
    const card = cards(page).first();
    assert.equal(await card.locator(".user-bubble").innerText(), DEFAULT_AUDIO_PROMPT);
    assert.deepEqual(await card.locator(".audio-chip").allInnerTexts(), ["kick-loop.wav"]);
    assert.equal(await chips.count(), 0);
    assert.match(
      await answerText(card),
      /^Got your reference audio: kick-loop\.wav \(audio\/wav/,
    );
    const [turn] = (await gatewayRequests(gatewayOrigin, email)).filter((r) => r.path === "/api/tavlo/turn");
    assert.equal(turn.body.prompt, DEFAULT_AUDIO_PROMPT);
    assert.deepEqual(turn.body.audio, [
      {
        name: "kick-loop.wav",
        mime_type: "audio/wav",
        base64: "<omitted>",
        base64_length: WAV_BASE64.length,
        base64_sha256: sha256(WAV_BASE64),
      },
    ]);
    await assertCleanPage(s);
  });

  it("without a loopback receiver, signs in via the service's Google page and a pasted callback", TIMEOUT, async () => {
    const email = "google@tavlo.example";
    const s = await openSidebar();
    const { page } = s;
    await page.getByRole("button", { name: "Continue with Google" }).click();
    const handoff = page.getByLabel("OAuth callback token");
    await handoff.waitFor();
    const calls = await shellCalls(page);
    assert.equal(calls.filter((c) => c.command === "start_oauth_loopback").length, 1);
    assert.equal(calls.filter((c) => c.command === "await_oauth_loopback").length, 0);
    const opened = calls.filter((c) => c.command === "open_external_url").map((c) => new URL(c.args.url));
    assert.equal(opened.length, 1);
    assert.equal(`${opened[0].origin}${opened[0].pathname}`, `${authUrl}/auth/v1/authorize`);
    assert.equal(opened[0].searchParams.get("provider"), "google");
    assert.equal(opened[0].searchParams.get("redirect_to"), `${gatewayOrigin}/`);

    // The producer's browser: the provider's redirect, then the service's sign-in page.
    const toSigninPage = await fetch(opened[0], { redirect: "manual" });
    assert.equal(toSigninPage.status, 302);
    const signinPage = new URL(toSigninPage.headers.get("location"), authUrl);
    signinPage.searchParams.set("auto", "1");
    signinPage.searchParams.set("email", email);
    const toCallback = await fetch(signinPage, { redirect: "manual" });
    assert.equal(toCallback.status, 303);
    const callback = toCallback.headers.get("location");
    assert.ok(callback.startsWith(`${gatewayOrigin}/`), callback);

    await handoff.fill(`  ${callback}  `);
    await page.getByRole("button", { name: "Connect", exact: true }).click();
    await page.getByRole("heading", { name: "What are we cooking in FL Studio?" }).waitFor();
    await page.getByRole("button", { name: "Account", exact: true }).click();
    assert.equal(await page.getByRole("dialog").locator(".account-email").innerText(), email);
    await assertCleanPage(s);
  });

  it("signs out from the account dialog, ending the session at the service", TIMEOUT, async () => {
    const email = "signout@tavlo.example";
    const s = await openSidebar();
    const { page } = s;
    await signIn(page, email);
    const storedToken = () =>
      page.evaluate(() => {
        for (const key of Object.keys(sessionStorage)) {
          if (!key.startsWith("fake-keyring:")) continue;
          try {
            const token = JSON.parse(sessionStorage.getItem(key))?.access_token;
            if (token) return token;
          } catch {
            // not a stored session
          }
        }
        return null;
      });
    const token = await storedToken();
    assert.ok(token, "session kept by the shell");
    assert.deepEqual(await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith("tavlo.auth"))), []);
    const turnWith = (bearer) =>
      fetch(`${gatewayOrigin}/api/tavlo/turn`, {
        method: "POST",
        headers: { Authorization: `Bearer ${bearer}`, "Content-Type": "application/json" },
        body: "{}",
      }).then((r) => r.status);
    // Accepted token, refused body: proves the token was good before signing out.
    assert.equal(await turnWith(token), 400);

    await page.getByRole("button", { name: "Account", exact: true }).click();
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    assert.equal(await dialog.locator(".account-email").innerText(), email);
    await dialog.getByRole("button", { name: "Sign Out" }).click();
    await page.getByRole("heading", { name: "Sign in to Tavlo" }).waitFor();
    assert.equal(await dialog.count(), 0);
    assert.equal(await page.getByRole("button", { name: "Account", exact: true }).count(), 0);
    await waitUntil("the stored session to go", async () => (await storedToken()) === null);
    await waitUntil("the gateway to refuse the old token", async () => (await turnWith(token)) === 401);

    await page.reload();
    await page.getByRole("heading", { name: "Sign in to Tavlo" }).waitFor();
    assert.equal(await page.getByRole("heading", { name: "What are we cooking in FL Studio?" }).count(), 0);
    await assertCleanPage(s);
  });
});
