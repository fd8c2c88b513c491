// The built page in Chromium with a fake desktop shell: how it behaves in a long session
// (what redraws, what it holds), how it scrolls, what it announces, the narrow top bar, the
// sign-in screen's details, a failed app load, and axe's accessibility rules on every screen.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { after, afterEach, before, describe, it } from "node:test";
import { createRequire } from "node:module";
import { chromium } from "playwright-core";
import {
  CHROMIUM_OPTIONS,
  installFakeShell,
  lastSigninCode,
  PLANE_UP,
  tinyWavBase64,
  waitUntil,
} from "./harness.mjs";
import { startPageWorld } from "./world.mjs";

const RENDER_PROMPT = "render 4 bars";
const LOOP_PATH = "/home/producer/Loops/kick-loop.wav";
const PLANE_DOWN = { connected: false, detail: "Bridge inactive" };
const doctor = (status, installed, connected) => ({
  status,
  installed,
  control_plane: connected ? PLANE_UP : PLANE_DOWN,
  note_plane: connected ? PLANE_UP : PLANE_DOWN,
  project_file: { connected, detail: "Ravik Agent.flp" },
  bridge: { installed, path: null, source: null },
  sound_search: null,
  stem_split: null,
  project_path: "/home/producer/Ravik/Ravik Agent.flp",
});
const CONNECTED = doctor("ok", true, true);
const OPEN_PROJECT = doctor("not_ready", true, true);
const NOT_INSTALLED = doctor("not_ready", false, false);

export function shellTable(overrides = {}) {
  const wav = tinyWavBase64();
  return {
    doctor: CONNECTED,
    manual: "fl: the open FL Studio project.",
    snapshot: { tempo: 142, channels: [], patterns: [], mixer: [] },
    run: { stdout: "Tempo 142.0 BPM\n", result: "ok", duration_ms: 1250 },
    renderRun: {
      stdout: "/home/producer/Ravik/Renders/render-001.wav\n",
      result: "Rendered 4 bars",
      duration_ms: 2400,
      render_wav_path: "/home/producer/Ravik/Renders/render-001.wav",
      render_preview_base64: wav,
      render_mime_type: "audio/wav",
    },
    checkpoint: {
      checkpoint_id: "cp-0001",
      path: "/home/producer/Ravik/.tavlo-checkpoints/Ravik Agent-0001.flp",
      project_path: "/home/producer/Ravik/Ravik Agent.flp",
      created_at: "2025-01-01T12:00:00Z",
    },
    audioFiles: {
      [LOOP_PATH]: { name: "kick-loop.wav", path: LOOP_PATH, mime_type: "audio/wav", size_bytes: 1644, base64: wav },
    },
    setup: { progress: [], result: { ok: true, steps: [], logs: [], agent_project_path: null, doctor: CONNECTED } },
    ...overrides,
  };
}

// Counts draws per component and turn, through the page's render probe.
function installRenderProbe() {
  window.__renders = [];
  window.__tavloRenderProbe = (component, key) => window.__renders.push([component, key ?? null]);
}

let world;
let browser;
before(
  async () => {
    const launching = chromium.launch(CHROMIUM_OPTIONS);
    launching.catch(() => undefined);
    world = await startPageWorld();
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

async function openSidebar(table = shellTable(), { width = 430, height = 840, route } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  const page = await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (err) => pageErrors.push(err.message));
  current = { context, page, pageErrors };
  await context.addInitScript(installFakeShell, table);
  await context.addInitScript(installRenderProbe);
  if (route) await page.route(route.pattern, route.handler);
  await page.goto(`${world.pageOrigin}/`);
  return current;
}

async function signIn(page, email) {
  await page.getByLabel("Email address").fill(email);
  await page.getByRole("button", { name: "Send Sign-In Code" }).click();
  await page.getByLabel("6-digit verification code").waitFor();
  const code = await waitUntil(`the code for ${email}`, () => lastSigninCode(world.authUrl, email));
  await page.getByLabel("6-digit verification code").fill(code);
  await page.getByRole("button", { name: "Verify Code" }).click();
  await page.getByRole("heading", { name: "What are we cooking in FL Studio?" }).waitFor();
}

const cards = (page) => page.locator("article.turn-card");

async function waitForTurns(page, count) {
  await waitUntil(`turn ${count} to end`, async () => {
    const [n, idle] = await Promise.all([cards(page).count(), page.getByRole("button", { name: "Send prompt" }).isVisible()]);
    return n === count && idle;
  });
}

async function send(page, text) {
  await page.getByLabel("Studio prompt").fill(text);
  await page.getByLabel("Studio prompt").press("Enter");
}

// While FL Studio is not ready, Send asks first; the producer sends anyway.
async function sendAnyway(page, text) {
  await send(page, text);
  await page.getByText("FL Studio isn't connected yet.").waitFor();
  await page.getByRole("button", { name: "Send anyway" }).click();
}

async function renderTurns(page, count) {
  for (let i = 1; i <= count; i++) {
    await send(page, `${RENDER_PROMPT} take ${i}`);
    await waitForTurns(page, i);
  }
}

const renders = (page) => page.evaluate(() => window.__renders.splice(0));
const hold = (page, name) => page.evaluate((n) => window.__hold(n), name);
const release = (page, name) => page.evaluate((n) => window.__release(n), name);

function scrollState(page) {
  return page.locator("section.turn-stream").evaluate((el) => ({
    top: el.scrollTop,
    gap: el.scrollHeight - el.scrollTop - el.clientHeight,
    height: el.clientHeight,
  }));
}

const TIMEOUT = { timeout: 90_000 };

describe("a long session in Chromium", () => {
  it("redraws no finished card while the producer types or another turn streams, and keeps its preview URL", TIMEOUT, async () => {
    const { page, pageErrors } = await openSidebar();
    await signIn(page, "redraw@tavlo.example");
    await renderTurns(page, 3);
    const firstAudio = cards(page).first().locator("audio");
    const src = await firstAudio.getAttribute("src");
    await page.evaluate(() => {
      window.__firstCard = document.querySelector("article.turn-card");
    });
    await renders(page);

    await page.getByLabel("Studio prompt").pressSequentially("Tighten the low end a little");
    assert.deepEqual(await renders(page), [], "draws while typing");
    assert.match(src, /^blob:/);

    // A fourth turn streams: only its own card draws.
    await page.getByLabel("Studio prompt").fill("");
    await send(page, `${RENDER_PROMPT} take 4`);
    await waitForTurns(page, 4);
    const drawn = await renders(page);
    const keys = new Set(drawn.filter(([c]) => c === "turn-card").map(([, key]) => key));
    assert.equal(keys.size, 1, `cards drawn during the fourth turn: ${[...keys].join(", ")}`);
    assert.equal(drawn.filter(([c]) => c === "render-player").length > 0, true, JSON.stringify(drawn));

    assert.equal(await firstAudio.getAttribute("src"), src);
    assert.equal(await page.evaluate(() => window.__firstCard === document.querySelector("article.turn-card")), true);
    // Played, not fetched: the content policy lets blob: URLs into media only.
    const fetchable = (url) =>
      page.evaluate(
        (u) =>
          new Promise((resolve) => {
            const audio = new Audio();
            audio.onloadedmetadata = () => resolve(true);
            audio.onerror = () => resolve(false);
            audio.src = u;
          }),
        url,
      );
    assert.equal(await fetchable(src), true);
    // A new chat keeps the previews while Undo can bring it back, and lets them go after.
    const newChat = async () => {
      await page.getByRole("button", { name: "New", exact: true }).click();
      await page.getByRole("heading", { name: "What are we cooking in FL Studio?" }).waitFor();
    };
    await newChat();
    assert.equal(await fetchable(src), true);
    await page.locator(".undo-toast").getByRole("button", { name: "Undo" }).click();
    await waitForTurns(page, 4);
    assert.equal(await firstAudio.getAttribute("src"), src);
    assert.equal(await fetchable(src), true);
    await newChat();
    await page.locator(".undo-toast").waitFor({ state: "detached", timeout: 30_000 });
    await waitUntil("the previews to be let go", async () => (await fetchable(src)) === false);
    assert.deepEqual(pageErrors, []);
  });

  it("follows the stream only while the reader is at the bottom, and offers a jump back", TIMEOUT, async () => {
    const { page } = await openSidebar(shellTable(), { height: 560 });
    await signIn(page, "scroll@tavlo.example");
    await renderTurns(page, 3);
    assert.ok((await scrollState(page)).gap <= 32, "at the bottom after the turns");

    // At the bottom, the running step of a new turn is brought into view.
    await hold(page, "run");
    await send(page, `${RENDER_PROMPT} take 4`);
    const running = cards(page).nth(3).locator("details.tool-step.running");
    await running.waitFor();
    await waitUntil("the running step in view", async () => (await scrollState(page)).gap <= 32);
    const box = await running.boundingBox();
    const stream = await page.locator("section.turn-stream").boundingBox();
    assert.ok(box.y + box.height <= stream.y + stream.height + 1, "running step below the visible area");

    // The reader scrolls up: the rest of the answer and the end of the turn leave them there.
    await page.locator("section.turn-stream").evaluate((el) => {
      el.scrollTop = 0;
    });
    const jump = page.getByRole("button", { name: "Jump to latest" });
    await jump.waitFor();
    await release(page, "run");
    await waitForTurns(page, 4);
    assert.equal((await scrollState(page)).top, 0, "thrown away from where the reader was");
    assert.equal(await jump.isVisible(), true);

    await jump.click();
    await waitUntil("the bottom after the jump", async () => (await scrollState(page)).gap <= 32);
    await jump.waitFor({ state: "detached" });
  });

  it("announces the answer politely once, when its turn ends", TIMEOUT, async () => {
    const { page } = await openSidebar();
    await signIn(page, "live@tavlo.example");
    const region = page.locator('[aria-live="polite"]');
    assert.equal(await region.count(), 1);
    await page.evaluate(() => {
      const live = document.querySelector('[aria-live="polite"]');
      window.__announced = [];
      new MutationObserver(() => window.__announced.push(live.textContent)).observe(live, {
        subtree: true,
        childList: true,
        characterData: true,
      });
    });
    await send(page, RENDER_PROMPT);
    await waitForTurns(page, 1);
    const parts = await cards(page).first().locator(".assistant-prose").allTextContents();
    assert.ok(parts.join("").length > 20);
    await waitUntil("the announcement", () => page.evaluate(() => window.__announced.length > 0));
    const announced = await page.evaluate(() => window.__announced);
    assert.equal(announced.length, 1);
    // The answer as read, without its Markdown marks.
    const squeeze = (text) => text.replace(/\s+/g, "");
    for (const part of parts) assert.ok(squeeze(announced[0]).includes(squeeze(part)), `${part} is announced`);
    assert.doesNotMatch(announced[0], /\*\*|`/);
  });

  it("marks a stopped turn that had text as stopped", TIMEOUT, async () => {
    const { page } = await openSidebar();
    await signIn(page, "stop@tavlo.example");
    await hold(page, "run");
    await send(page, RENDER_PROMPT);
    await cards(page).first().locator("details.tool-step.running").waitFor();
    const partial = (await cards(page).first().locator(".assistant-prose").allTextContents()).join("");
    assert.ok(partial.length > 0);
    await page.getByRole("button", { name: "Stop turn" }).click();
    // A run inside the studio is not interrupted; the turn ends once it is back.
    await release(page, "run");
    await waitForTurns(page, 1);
    const card = cards(page).first();
    assert.equal((await card.locator(".assistant-prose").allTextContents()).join(""), partial);
    assert.equal(await card.locator(".turn-stopped").textContent(), "Stopped.");
  });
});

describe("top bar at the default width", () => {
  const cases = [
    ["Open Ravik Agent.flp", OPEN_PROJECT],
    ["Setup Required", NOT_INSTALLED],
    ["Connected", CONNECTED],
  ];
  for (const [label, status] of cases) {
    it(`shows "${label}" whole while signed in with turns; the buttons keep their names`, TIMEOUT, async () => {
      const { page } = await openSidebar(shellTable({ doctor: status }));
      await signIn(page, `bar-${status.status}-${status.installed}@tavlo.example`);
      await (status.status === "ok" ? send : sendAnyway)(page, "hello");
      await waitForTurns(page, 1);
      const pill = page.locator(".status-pill .status-label");
      assert.equal(await pill.textContent(), label);
      const clipped = await pill.evaluate((el) => el.scrollWidth > el.clientWidth);
      assert.equal(clipped, false, "the pill's label is cut");
      for (const name of ["New", "My Kits", "Pin on Top", "Account"]) {
        assert.equal(await page.getByRole("button", { name, exact: true }).isVisible(), true, name);
      }
      const overflow = await page.locator("header.studio-bar").evaluate((el) => el.scrollWidth > el.clientWidth);
      assert.equal(overflow, false, "the bar overflows");
    });
  }
});

describe("sign-in screen", () => {
  it("leaves the address to the service and shows its message with the alert icon", TIMEOUT, async () => {
    const { page } = await openSidebar();
    const email = page.getByLabel("Email address");
    await email.fill("producer at studio");
    await page.getByRole("button", { name: "Send Sign-In Code" }).click();
    const banner = page.getByRole("alert").filter({ hasText: "Unable to validate email address: invalid format" });
    await banner.waitFor();
    assert.equal(await banner.locator("svg").count(), 1);
    // Still an address field to the keyboard and to autofill.
    assert.equal(await email.getAttribute("inputmode"), "email");
    assert.equal(await email.getAttribute("autocomplete"), "email");
  });
});

describe("a failed app load", () => {
  it("replaces the skeleton with a message", TIMEOUT, async () => {
    const { page } = await openSidebar(shellTable(), {
      route: { pattern: /\/assets\/main-[^/]*\.js$/, handler: (r) => r.abort() },
    });
    const banner = page.getByRole("alert").filter({ hasText: "Could not load the Tavlo sidebar:" });
    await banner.waitFor();
    assert.equal(await page.locator("header.studio-bar").count(), 0);
  });
});

// ---- accessibility ---------------------------------------------------------------------------

const require = createRequire(import.meta.url);
let axeSource;
async function axeViolations(page, what) {
  axeSource ??= await readFile(require.resolve("axe-core/axe.min.js"), "utf8");
  // Evaluated, not a script tag: the page's content policy forbids inline scripts.
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(axeSource);
  const found = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ["violations"] });
    if (result.passes.length < 10) return [`axe checked only ${result.passes.length} rules`];
    return result.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  });
  return found.map((line) => `${what}: ${line}`);
}

describe("accessibility", () => {
  it("has no serious or critical axe violations in any state", TIMEOUT, async () => {
    const { page } = await openSidebar(shellTable({ doctor: OPEN_PROJECT }));
    const found = [];
    await page.getByRole("heading", { name: "Sign in to Tavlo" }).waitFor();
    found.push(...(await axeViolations(page, "signed out")));

    await page.getByLabel("Email address").fill("axe@tavlo.example");
    await page.getByRole("button", { name: "Send Sign-In Code" }).click();
    await page.getByLabel("6-digit verification code").waitFor();
    found.push(...(await axeViolations(page, "code step")));
    const code = await waitUntil("the code", () => lastSigninCode(world.authUrl, "axe@tavlo.example"));
    await page.getByLabel("6-digit verification code").fill(code);
    await page.getByRole("button", { name: "Verify Code" }).click();
    await page.getByRole("heading", { name: "What are we cooking in FL Studio?" }).waitFor();
    found.push(...(await axeViolations(page, "empty chat")));

    await page.evaluate((p) => window.__emitShellEvent("drag-drop", { paths: [p] }), LOOP_PATH);
    await page.locator(".audio-chips .audio-chip").waitFor();
    await send(page, RENDER_PROMPT);
    await page.getByText("FL Studio isn't connected yet.").waitFor();
    found.push(...(await axeViolations(page, "not connected line")));
    await page.getByRole("button", { name: "Send anyway" }).click();
    await waitForTurns(page, 1);
    await cards(page).first().locator("details.tool-step").first().evaluate((d) => (d.open = true));
    found.push(...(await axeViolations(page, "conversation")));

    await page.locator(".status-pill").click();
    await page.getByRole("heading", { name: "FL Studio Connection & Setup" }).or(page.getByText("FL Studio Connection & Setup")).first().waitFor();
    found.push(...(await axeViolations(page, "setup drawer")));
    await page.getByRole("button", { name: "My Kits", exact: true }).click();
    await page.getByLabel("Sample folder path").waitFor();
    found.push(...(await axeViolations(page, "folders drawer")));
    await page.getByRole("button", { name: "My Kits", exact: true }).click();

    await page.getByRole("button", { name: "Account", exact: true }).click();
    await page.getByRole("dialog").waitFor();
    found.push(...(await axeViolations(page, "account dialog")));

    assert.deepEqual(found, []);
  });
});
