// The conversation's safety rules in Chromium with a fake desktop shell, against the local
// gateway and sign-in stand-ins: when Revert is offered and what it says it undoes, what a
// sign-out stops and clears, and the keyboard (focus, Escape, Tab).
import assert from "node:assert/strict";
import { after, afterEach, before, describe, it } from "node:test";
import { chromium } from "playwright-core";
import {
  CHROMIUM_OPTIONS,
  CONNECTED_DOCTOR,
  gatewayRequests,
  installFakeShell,
  lastSigninCode,
  tinyWavBase64,
  waitUntil,
} from "./harness.mjs";
import { startPageWorld } from "./world.mjs";

const STARTER = "808 trap bounce in F minor at 142 BPM and render 4 bars";
const SNAPSHOT = {
  tempo: 142,
  channels: [{ index: 0, name: "Kick", kind_or_source: "FPC", volume: 0.78, pan: 0, muted: false, mixer_track: 1 }],
  patterns: [{ number: 1, name: "Beat", length: 16, note_count: 88, pitch_summary: "41 44@[0,0.75]" }],
  mixer: [{ index: 0, name: "Master", volume: 0.8, pan: 0, muted: false, effects: [] }],
};
// The producer's hand edits after the last turn: a slower tempo and a muted kick.
const HAND_EDITED = {
  ...SNAPSHOT,
  tempo: 128,
  channels: [{ ...SNAPSHOT.channels[0], muted: true }],
};
const checkpointFor = (n) => ({
  checkpoint_id: `cp-${n}`,
  path: `/home/producer/Ravik/.tavlo-checkpoints/Ravik Agent-000${n}.flp`,
  project_path: "/home/producer/Ravik/Ravik Agent.flp",
  created_at: `${n}`,
});
const LOOP_PATH = "/home/producer/Loops/kick-loop.wav";
const WAV_BASE64 = tinyWavBase64();

function shellTable() {
  return {
    doctor: CONNECTED_DOCTOR,
    manual: "fl: the open FL Studio project.",
    snapshot: SNAPSHOT,
    run: { stdout: "Tempo 120.0 BPM\n", result: "ok", duration_ms: 300 },
    renderRun: { stdout: "/r/render.wav\n", result: "Rendered", duration_ms: 400, render_wav_path: "/r/render.wav" },
    checkpoint: checkpointFor(1),
    audioFiles: {
      [LOOP_PATH]: { name: "kick-loop.wav", path: LOOP_PATH, mime_type: "audio/wav", size_bytes: 1644, base64: WAV_BASE64 },
    },
    setup: { progress: [], result: null },
  };
}

// ---- environment -------------------------------------------------------------------------

let world;
let browser;
let authUrl;
let gatewayOrigin;

before(
  async () => {
    const launching = chromium.launch(CHROMIUM_OPTIONS);
    launching.catch(() => undefined); // awaited below; a failure must not go unhandled meanwhile
    world = await startPageWorld();
    ({ authUrl, gatewayOrigin } = world);
    browser = await launching;
  },
  { timeout: 150_000 },
);

after(async () => {
  await browser?.close().catch(() => undefined);
  await world?.stop();
});

let current;

afterEach(async () => {
  await current?.context.close().catch(() => undefined);
  current = undefined;
});

async function openSidebar() {
  const context = await browser.newContext({ viewport: { width: 430, height: 840 } });
  const page = await context.newPage();
  const pageErrors = [];
  const nativeDialogs = [];
  page.on("pageerror", (err) => pageErrors.push(err.message));
  // A confirmation must be the page's own: a window.confirm would show here.
  page.on("dialog", (dialog) => {
    nativeDialogs.push(dialog.type());
    void dialog.dismiss();
  });
  current = { context, page, pageErrors, nativeDialogs };
  await context.addInitScript(installFakeShell, shellTable());
  await page.goto(`${world.pageOrigin}/`);
  return current;
}

async function assertCleanPage({ page, pageErrors, nativeDialogs }) {
  assert.deepEqual(pageErrors, [], "uncaught errors in the page");
  assert.deepEqual(nativeDialogs, [], "native dialogs");
  assert.deepEqual(await page.evaluate(() => window.__cspViolations), [], "content policy violations");
}

const shellCalls = (page) => page.evaluate(() => window.__shellCalls);
const commandCalls = async (page, command) => (await shellCalls(page)).filter((c) => c.command === command);
const hold = (page, name) => page.evaluate((n) => window.__hold(n), name);
const release = (page, name) => page.evaluate((n) => window.__release(n), name);
const setFake = (page, key, value) => page.evaluate(([k, v]) => (window.__fake[k] = v), [key, value]);
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return el === document.body || !el ? "body" : el.getAttribute("aria-label") || el.textContent.trim();
  });

async function signIn(page, email) {
  // After a sign-out the pane comes back at the code step it was left in.
  const back = page.getByRole("button", { name: "Back", exact: true });
  if (await back.isVisible()) await back.click();
  await page.getByLabel("Email address").fill(email);
  await page.getByRole("button", { name: "Send Sign-In Code" }).click();
  await page.getByLabel("6-digit verification code").waitFor();
  const code = await waitUntil(`the code mailed to ${email}`, () => lastSigninCode(authUrl, email));
  await page.getByLabel("6-digit verification code").fill(code);
  await page.getByRole("button", { name: "Verify Code" }).click();
  await page.getByRole("heading", { name: "What are we cooking in FL Studio?" }).waitFor();
}

async function signOut(page) {
  await page.getByRole("button", { name: "Account", exact: true }).click();
  await page.getByRole("dialog").getByRole("button", { name: "Sign Out" }).click();
  await page.getByRole("heading", { name: "Sign in to Tavlo" }).waitFor();
}

const cards = (page) => page.locator("article.turn-card");
const prompt = (page) => page.getByLabel("Studio prompt");
const turnRequests = async (email) =>
  (await gatewayRequests(gatewayOrigin, email)).filter((r) => r.path === "/api/tavlo/turn").map((r) => r.body);

async function waitForTurns(page, count) {
  await waitUntil(`turn ${count} to end`, async () => {
    const [n, idle] = await Promise.all([
      cards(page).count(),
      page.getByRole("button", { name: "Send prompt" }).isVisible(),
    ]);
    return n === count && idle;
  });
}

async function send(page, text) {
  await prompt(page).fill(text);
  await prompt(page).press("Enter");
}

// The Revert buttons of the cards, beside their copy buttons.
const footButtons = (page) => page.locator(".turn-foot button:not(.copy-btn)");
const TIMEOUT = { timeout: 60_000 };

// ---- tests -----------------------------------------------------------------------------------

describe("conversation safety in Chromium", () => {
  it("Revert waits for the running turn, asks first, and undoes the later turns with it", TIMEOUT, async () => {
    const s = await openSidebar();
    const { page } = s;
    await signIn(page, "revert@tavlo.example");
    for (const [n, text] of [
      [1, "Set the tempo to 120"],
      [2, "Set the tempo to 124"],
    ]) {
      await setFake(page, "checkpoint", checkpointFor(n));
      await send(page, text);
      await waitForTurns(page, n);
    }
    assert.deepEqual(await footButtons(page).allInnerTexts(), ["Revert Turn", "Revert Turn"]);

    // While a turn runs its tool call, no card offers Revert.
    await setFake(page, "checkpoint", checkpointFor(3));
    await hold(page, "run");
    await send(page, "Set the tempo to 126");
    await page.locator(".tool-step.running").waitFor();
    await waitUntil("three revert buttons", async () => (await footButtons(page).count()) === 3);
    for (const button of await footButtons(page).all()) assert.equal(await button.isDisabled(), true);
    await footButtons(page).first().click({ force: true });
    assert.equal(await page.getByRole("alertdialog").count(), 0);
    await release(page, "run");
    await waitForTurns(page, 3);
    for (const button of await footButtons(page).all()) assert.equal(await button.isDisabled(), false);

    // The producer edits by hand; reverting turn 1 says what else goes, inside the page.
    await setFake(page, "snapshot", HAND_EDITED);
    await footButtons(page).first().click();
    const dialog = page.getByRole("alertdialog", { name: "Revert this turn?" });
    const confirm = dialog.getByRole("button", { name: "Revert", exact: true });
    await waitUntil("the hand-edit check", async () => !(await confirm.isDisabled()));
    assert.deepEqual(await dialog.locator("p").allInnerTexts(), [
      "FL Studio reopens the project as it was before this turn.",
      "This also undoes 2 later turns.",
      'Your 2 hand edits in FL Studio since the last turn will be undone too: Changed tempo from 142.0 to 128.0 BPM; Muted channel "Kick"',
    ]);
    assert.deepEqual(await commandCalls(page, "mcp_revert_checkpoint"), []);
    await confirm.click();
    await waitUntil("every turn reverted", async () =>
      (await footButtons(page).allInnerTexts()).every((t) => t === "Reverted"),
    );
    for (const button of await footButtons(page).all()) assert.equal(await button.isDisabled(), true);
    assert.deepEqual(
      (await commandCalls(page, "mcp_revert_checkpoint")).map((c) => c.args),
      [{ checkpointPath: checkpointFor(1).path }],
    );
    await assertCleanPage(s);
  });

  it("sign-out mid tool call stops the turn, posts nothing more, and the next account starts empty", TIMEOUT, async () => {
    const first = "leaving@tavlo.example";
    const next = "arriving@tavlo.example";
    const s = await openSidebar();
    const { page } = s;
    await signIn(page, first);
    await send(page, "Set the tempo to 100");
    await waitForTurns(page, 1);

    await hold(page, "run");
    await page.evaluate((p) => window.__emitShellEvent("drag-drop", { paths: [p] }), LOOP_PATH);
    await page.getByRole("button", { name: "Remove kick-loop.wav" }).waitFor();
    await send(page, "Set the tempo to 90");
    await page.locator(".tool-step.running").waitFor();
    await prompt(page).fill("half-written idea");
    await signOut(page);
    assert.equal((await commandCalls(page, "mcp_cancel_run")).length, 1);
    await release(page, "run");
    await waitUntil("the held run to answer", () => page.evaluate(() => window.__fake.runsAnswered === 2));

    await signIn(page, next);
    assert.equal(await cards(page).count(), 0);
    assert.equal(await prompt(page).inputValue(), "");
    assert.equal(await page.locator(".composer-box .audio-chip").count(), 0);
    await send(page, "Set the tempo to 110");
    await waitForTurns(page, 1);

    // The gateway heard nothing of the first account after its sign-out: the running call's
    // result was never posted, though the next account's whole turn came after it.
    const leaving = await gatewayRequests(gatewayOrigin, first);
    assert.deepEqual(
      leaving.map((r) => [r.path, r.body.call_id ?? null]),
      [
        ["/api/tavlo/turn", null],
        ["/api/tavlo/tool-result", "call_1"],
        ["/api/tavlo/turn", null],
      ],
    );
    const [arriving] = await turnRequests(next);
    for (const key of ["history", "human_edits", "audio"]) assert.equal(key in arriving, false, `${key} sent`);
    const sessions = (await turnRequests(first)).map((b) => b.session_id);
    assert.equal(sessions[0], sessions[1]);
    assert.notEqual(arriving.session_id, sessions[0]);
    await assertCleanPage(s);
  });

  it("a second send while the manual is still loading sends nothing", TIMEOUT, async () => {
    const email = "twice@tavlo.example";
    const s = await openSidebar();
    const { page } = s;
    await signIn(page, email);
    await hold(page, "manual");
    await send(page, "Set the tempo to 101");
    await waitUntil("the manual request", async () => (await commandCalls(page, "mcp_get_manual")).length === 1);
    await send(page, "Set the tempo to 102");
    await page.getByRole("button", { name: STARTER }).click();
    await release(page, "manual");
    await waitForTurns(page, 1);
    assert.deepEqual(
      (await turnRequests(email)).map((b) => b.prompt),
      ["Set the tempo to 101"],
    );
    assert.equal((await commandCalls(page, "mcp_get_manual")).length, 1);
    await assertCleanPage(s);
  });

  it("keyboard: the prompt keeps focus through a turn; Escape and Tab work in drawers and dialogs", TIMEOUT, async () => {
    const email = "keys@tavlo.example";
    const s = await openSidebar();
    const { page } = s;
    await signIn(page, email);
    await prompt(page).focus();

    // The next prompt can be written while a turn runs; Enter does not send it then.
    await hold(page, "run");
    await send(page, "Set the tempo to 118");
    await page.locator(".tool-step.running").waitFor();
    assert.equal(await focused(page), "Studio prompt");
    await page.keyboard.type("then add swing");
    await page.keyboard.press("Enter");
    assert.equal(await prompt(page).inputValue(), "then add swing");
    await release(page, "run");
    await waitForTurns(page, 1);
    assert.equal(await focused(page), "Studio prompt");
    assert.equal((await turnRequests(email)).length, 1);

    // Stop takes focus when pressed and goes away with the turn: focus comes back.
    await hold(page, "run");
    await page.keyboard.press("Enter");
    await page.locator(".tool-step.running").waitFor();
    await page.getByRole("button", { name: "Stop turn" }).click();
    await release(page, "run");
    await waitForTurns(page, 2);
    await waitUntil("focus back on the prompt", async () => (await focused(page)) === "Studio prompt");

    for (const [opener, region] of [
      [() => page.locator(".status-pill").click(), "FL Studio Setup"],
      [() => page.getByRole("button", { name: "My Kits" }).click(), "My Sample Folders"],
    ]) {
      await opener();
      await page.getByRole("region", { name: region }).waitFor();
      await page.keyboard.press("Escape");
      await page.getByRole("region", { name: region }).waitFor({ state: "detached" });
      // The prompt takes focus in an effect that runs after the drawer has gone.
      await waitUntil(`focus back on the prompt after closing ${region}`, async () => (await focused(page)) === "Studio prompt");
    }

    // The account dialog keeps Tab inside itself, both ways round.
    await page.getByRole("button", { name: "Account", exact: true }).click();
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    const inDialog = () => dialog.evaluate((d) => d.contains(document.activeElement));
    const seen = new Set();
    for (const key of ["Tab", "Tab", "Tab", "Shift+Tab", "Shift+Tab", "Shift+Tab"]) {
      await page.keyboard.press(key);
      assert.equal(await inDialog(), true, `focus left the dialog after ${key}`);
      seen.add(await focused(page));
    }
    assert.deepEqual([...seen].sort(), ["Close account dialog", "Sign Out"]);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await waitUntil("focus back on the prompt after the dialog", async () => (await focused(page)) === "Studio prompt");
    await assertCleanPage(s);
  });
});
