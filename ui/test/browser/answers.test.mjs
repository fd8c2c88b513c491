// Answers in Chromium with a fake shell, against the gateway stand-in: Markdown with hostile
// markup kept inert, text and steps in arrival order, a running step's elapsed time, the
// render player's label, folder and A/B switch, and Retry, Edit and recall after a failure.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, it } from "node:test";
import { chromium } from "playwright-core";
import { CHROMIUM_OPTIONS, gatewayRequests, installFakeShell, lastSigninCode, waitUntil } from "./harness.mjs";
import { startPageWorld } from "./world.mjs";

const PROMPT = "808 trap bounce in F minor at 142 BPM and render 4 bars";
const RENDER_PATH = "/home/producer/Ravik/renders/render-001.wav";
// Engine output the gateway quotes back into its answer: none of it may become markup.
const HOSTILE_STDOUT = [
  "<script>window.__pwned = 'script'</script>",
  '<img src="x" onerror="window.__pwned = \'img\'">',
  "[tap here](javascript:window.__pwned='link') and [docs](https://docs.example/tavlo)",
].join("\n");

/** `seconds` of a quiet tone, 8 kHz mono 16-bit, as Base64: long enough to seek in. */
function wavBase64(seconds, freq = 220) {
  const rate = 8000;
  const n = rate * seconds;
  const data = Buffer.alloc(n * 2);
  for (let i = 0; i < n; i++) data.writeInt16LE(Math.round(3000 * Math.sin((2 * Math.PI * freq * i) / rate)), i * 2);
  const h = Buffer.alloc(44);
  h.write("RIFF", 0);
  h.writeUInt32LE(36 + data.length, 4);
  h.write("WAVE", 8);
  h.write("fmt ", 12);
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20);
  h.writeUInt16LE(1, 22);
  h.writeUInt32LE(rate, 24);
  h.writeUInt32LE(rate * 2, 28);
  h.writeUInt16LE(2, 32);
  h.writeUInt16LE(16, 34);
  h.write("data", 36);
  h.writeUInt32LE(data.length, 40);
  return Buffer.concat([h, data]).toString("base64");
}

const UP = { connected: true, detail: "Connected", fix: null, path: null };
function shellTable() {
  return {
    doctor: { status: "ok", installed: true, control_plane: UP, note_plane: UP, project_file: UP, bridge: null, project_path: "/p/a.flp" },
    manual: "fl: the open project",
    snapshot: { tempo: 120, channels: [], patterns: [], mixer: [] },
    run: { stdout: HOSTILE_STDOUT, duration_ms: 900, actions: ["Tempo 142.0 BPM", "Added channel Kick", "Added channel 808", "Added pattern Beat"] },
    renderRun: {
      stdout: `${RENDER_PATH}\n`,
      duration_ms: 2400,
      actions: [`Rendered 4 bars to ${RENDER_PATH}`],
      render_wav_path: RENDER_PATH,
      render_preview_base64: wavBase64(3),
      render_mime_type: "audio/wav",
      render_seconds: 43.2,
    },
    checkpoint: { checkpoint_id: "c1", path: "/p/.tavlo-checkpoints/c1.flp", project_path: "/p/a.flp", created_at: "1" },
    audioFiles: {},
  };
}

let world;
let browser;
let current;

before(
  async () => {
    const launching = chromium.launch(CHROMIUM_OPTIONS);
    launching.catch(() => undefined);
    world = await startPageWorld().catch(async (err) => {
      await (await launching.catch(() => null))?.close();
      throw err;
    });
    browser = await launching;
  },
  { timeout: 150_000 },
);

after(async () => {
  await browser?.close().catch(() => undefined);
  await world?.stop();
});

afterEach(async () => {
  await current?.context.close().catch(() => undefined);
  current = undefined;
});

async function openSignedIn(email, { clock = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 430, height: 840 } });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: world.pageOrigin });
  const page = await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (err) => pageErrors.push(err.message));
  current = { context, page, pageErrors };
  if (clock) await page.clock.install();
  await context.addInitScript(installFakeShell, shellTable());
  await page.goto(`${world.pageOrigin}/`);
  await page.getByLabel("Email address").fill(email);
  await page.getByRole("button", { name: "Send Sign-In Code" }).click();
  await page.getByLabel("6-digit verification code").waitFor();
  const code = await waitUntil(`the code for ${email}`, () => lastSigninCode(world.authUrl, email));
  await page.getByLabel("6-digit verification code").fill(code);
  await page.getByRole("button", { name: "Verify Code" }).click();
  await page.getByRole("heading", { name: "What are we cooking in FL Studio?" }).waitFor();
  return current;
}

const cards = (page) => page.locator("article.turn-card");

async function send(page, text) {
  await page.getByLabel("Studio prompt").fill(text);
  await page.getByLabel("Studio prompt").press("Enter");
}

async function waitForTurns(page, count) {
  await waitUntil(`turn ${count} to end`, async () => {
    const [n, idle] = await Promise.all([cards(page).count(), page.getByRole("button", { name: "Send prompt" }).isVisible()]);
    return n === count && idle;
  });
}

const TIMEOUT = { timeout: 90_000 };

describe("answers in Chromium", () => {
  it("formats the answer in arrival order, keeps hostile markup inert, and shows renders and progress", TIMEOUT, async () => {
    const { page, pageErrors } = await openSignedIn("answers@tavlo.example", { clock: true });
    await page.evaluate(() => window.__hold("run"));
    await send(page, PROMPT);

    // A running step counts up on the page's clock, a second at a time.
    const elapsed = page.locator(".tool-step.running .step-elapsed");
    await elapsed.waitFor();
    assert.equal(await page.locator(".tool-step.running .tool-step-title").innerText(), "Executing Python in FL Studio...");
    const before = await elapsed.innerText();
    await page.clock.fastForward(5000);
    await waitUntil("the elapsed time to move on", async () => (await elapsed.innerText()) !== before);
    assert.match(await elapsed.innerText(), /^0:0[5-6]$/);
    await page.evaluate(() => window.__release("run"));
    await waitForTurns(page, 1);

    const card = cards(page).first();
    // Text, step, text, render step and its player, text: as the events arrived.
    const order = await card.locator(".assistant-card > *").evaluateAll((nodes) =>
      nodes.map((n) => n.className.split(" ")[0]).filter((c) => c !== "turn-foot"),
    );
    assert.deepEqual(order, ["assistant-prose", "tool-step-wrap", "assistant-prose", "tool-step-wrap", "render-player", "assistant-prose"]);
    const prose = card.locator(".assistant-prose");
    assert.match(await prose.nth(0).innerText(), /^On it — F minor at 142 BPM/);
    assert.equal(await prose.nth(0).locator("strong").innerText(), "F minor at 142 BPM");
    assert.equal(await prose.nth(2).locator("code").first().innerText(), "render-001.wav");
    assert.equal(await prose.nth(2).locator("em").count(), 1);

    // Nothing the engine printed became markup, and the script link is plain text.
    assert.equal(await card.locator(".assistant-card script, .assistant-card img, .assistant-card [onerror]").count(), 0);
    assert.match(await prose.nth(1).innerText(), /<script>window\.__pwned = 'script'<\/script>/);
    const inert = card.locator(".md-link-inert");
    assert.equal(await inert.innerText(), "tap here");
    await inert.click();
    await card.locator("a.md-link", { hasText: "docs" }).click();
    await waitUntil("the docs link to open", () => page.evaluate(() => (window.__fake.opened ?? []).length === 1));
    assert.deepEqual(await page.evaluate(() => window.__fake.opened), ["https://docs.example/tavlo"]);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);

    // A finished step shows its first actions; its title stays.
    assert.deepEqual(await card.locator(".tool-step-wrap").first().locator(".step-actions li").allInnerTexts(), [
      "Tempo 142.0 BPM",
      "Added channel Kick",
      "Added channel 808",
    ]);
    assert.deepEqual(await card.locator(".tool-step-title").allInnerTexts(), [
      "Executed Python in FL Studio · 0.9s",
      "Executed Python in FL Studio · 2.4s",
    ]);

    // The player says what it plays, and shows the full render in its folder.
    const player = card.locator(".render-player");
    assert.equal(await player.locator(".render-kind").innerText(), "3 s preview of 0:43");
    assert.equal(await player.locator(".ab-switch").count(), 0);
    await player.getByRole("button", { name: "Show in folder" }).click();
    await waitUntil("the reveal", () => page.evaluate(() => (window.__fake.revealed ?? []).length === 1));
    assert.deepEqual(await page.evaluate(() => window.__fake.revealed), [RENDER_PATH]);

    // Copy: the answer as written, and the step's code.
    await card.getByRole("button", { name: "Copy answer" }).click();
    await card.getByRole("button", { name: "Copy answer" }).filter({ hasText: "Copied" }).waitFor();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.match(copied, /^On it — \*\*F minor at 142 BPM\*\*/);
    assert.deepEqual(pageErrors, []);
  });

  it("A/B plays the previous render from the same position", TIMEOUT, async () => {
    const { page, pageErrors } = await openSignedIn("ab@tavlo.example");
    await send(page, "render 4 bars");
    await waitForTurns(page, 1);
    await page.evaluate((b64) => (window.__fake.renderRun.render_preview_base64 = b64), wavBase64(3, 660));
    await send(page, "render 4 bars again");
    await waitForTurns(page, 2);
    assert.equal(await cards(page).first().locator(".ab-switch").count(), 0);
    const player = cards(page).nth(1).locator(".render-player");
    const audio = player.locator("audio");
    assert.equal(await player.locator(".render-time").innerText(), "0:00 / 0:03");
    await player.getByRole("button", { name: "Play preview" }).click();
    await waitUntil("the new take to play", () => audio.evaluate((a) => a.readyState >= 1 && !a.paused));
    await player.getByRole("button", { name: "Pause preview" }).click();
    await player.getByLabel("Preview position").fill("1.5");
    await waitUntil("the seek", () => audio.evaluate((a) => Math.abs(a.currentTime - 1.5) < 0.05));
    const takeA = await audio.getAttribute("src");

    const ab = player.locator(".ab-switch");
    assert.equal(await ab.getAttribute("aria-pressed"), "false");
    await ab.click();
    assert.equal(await ab.getAttribute("aria-pressed"), "true");
    const takeB = await audio.getAttribute("src");
    assert.notEqual(takeB, takeA);
    assert.equal(takeB, await cards(page).first().locator("audio").getAttribute("src"));
    assert.equal(await player.getByLabel("Preview position").inputValue(), "1.5");
    await player.getByRole("button", { name: "Play preview" }).click();
    await waitUntil("take B playing from the same position", () =>
      audio.evaluate((a) => !a.paused && a.currentTime >= 1.45 && a.currentTime < 2.9),
    );
    // Switching while playing keeps playing, from where the take was.
    await ab.click();
    assert.equal(await audio.getAttribute("src"), takeA);
    await waitUntil("take A playing on", () => audio.evaluate((a) => !a.paused && a.currentTime >= 1.45));
    await player.getByRole("button", { name: "Pause preview" }).click();
    assert.deepEqual(pageErrors, []);
  });

  it("plays one preview at a time and lets go of the one before", TIMEOUT, async () => {
    const { page, pageErrors } = await openSignedIn("one-at-a-time@tavlo.example");
    await send(page, "render 4 bars");
    await waitForTurns(page, 1);
    await send(page, "render 4 bars again");
    await waitForTurns(page, 2);
    const [first, second] = [0, 1].map((i) => cards(page).nth(i).locator(".render-player"));
    const state = (player) =>
      player.locator("audio").evaluate((a) => ({ ready: a.readyState, paused: a.paused, at: a.currentTime }));

    await first.getByRole("button", { name: "Play preview" }).click();
    await waitUntil("the first preview to play", async () => (await state(first)).at > 0.3);
    await second.getByRole("button", { name: "Play preview" }).click();
    await waitUntil("the second preview to play", async () => !(await state(second)).paused);
    // The first stopped (and gave its media back: the app's own tests count that in WebKit,
    // which unlike Chromium loads nothing again), and its slider keeps where it was.
    assert.equal((await state(first)).paused, true);
    const kept = Number(await first.getByLabel("Preview position").inputValue());
    assert.ok(kept > 0.3, `kept position ${kept}`);
    assert.equal(await first.getByRole("button", { name: "Play preview" }).count(), 1);

    // Played again, it starts from there, and the second lets go in turn.
    await first.getByRole("button", { name: "Play preview" }).click();
    await waitUntil("the first preview to resume", async () => {
      const s = await state(first);
      return !s.paused && s.ready >= 1 && s.at >= kept - 0.05;
    });
    assert.equal((await state(second)).paused, true);
    await first.getByRole("button", { name: "Pause preview" }).click();
    assert.deepEqual(pageErrors, []);
  });

  it("a failed turn offers Retry and Edit, and ↑ recalls the last prompt", TIMEOUT, async () => {
    const email = "retry@tavlo.example";
    const { page, pageErrors } = await openSignedIn(email);
    const failing = "simulate a gateway error please";
    await send(page, failing);
    await waitForTurns(page, 1);
    const card = cards(page).first();
    await card.getByRole("alert").waitFor();
    await card.getByRole("button", { name: "Retry" }).click();
    await waitForTurns(page, 2);
    assert.equal(await cards(page).nth(1).locator(".user-bubble").innerText(), failing);
    const turns = (await gatewayRequests(world.gatewayOrigin, email)).filter((r) => r.path === "/api/tavlo/turn");
    assert.deepEqual(turns.map((r) => r.body.prompt), [failing, failing]);

    const prompt = page.getByLabel("Studio prompt");
    await card.getByRole("button", { name: "Edit" }).click();
    assert.equal(await prompt.inputValue(), failing);
    await waitUntil("the prompt box to take focus", () => prompt.evaluate((el) => document.activeElement === el));

    await prompt.fill("");
    await prompt.press("ArrowUp");
    assert.equal(await prompt.inputValue(), failing);
    assert.deepEqual(pageErrors, []);
  });
});
