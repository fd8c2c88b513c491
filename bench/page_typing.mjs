// Typing in a long conversation: the built page in Chromium with a fake desktop shell, after
// 40 turns that each rendered a 12 s preview, beside the same page with an empty conversation.
// Measured per keystroke: the longest input handler (from the window's first capturing listener
// to its last bubbling one, which includes the redraw the handler queues), how many took longer
// than a frame, and the script heap after a full collection.
//   node bench/page_typing.mjs [RUNS]
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const require = createRequire(path.join(ROOT, "ui", "package.json"));
const { chromium } = require("playwright-core");
const { CHROMIUM_OPTIONS, installFakeShell, lastSigninCode, waitUntil } = await import(
  path.join(ROOT, "ui/test/browser/harness.mjs")
);
const { startPageWorld } = await import(path.join(ROOT, "ui/test/browser/world.mjs"));

const TURNS = 40;
const SENTENCE = "Make the hats swing a little more and bring the 808 down 2 dB";
const FRAME_MS = 16;
const HEAP_GOAL_MIB = 64;
const runs = Number(process.argv[2] ?? 5);

/** A preview as the shell makes one: 12 s of 16 kHz mono 16-bit PCM in a WAV, as Base64. */
function previewBase64(seconds = 12, rate = 16000) {
  const samples = seconds * rate;
  const data = Buffer.alloc(samples * 2);
  for (let i = 0; i < samples; i++) {
    data.writeInt16LE(Math.round(6000 * Math.sin((2 * Math.PI * 110 * i) / rate) + 2000 * Math.sin(i * 0.37)), i * 2);
  }
  const header = Buffer.alloc(44);
  header.write("RIFF", 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write("WAVE", 8);
  header.write("fmt ", 12);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write("data", 36);
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]).toString("base64");
}

const PLANE_UP = { connected: true, detail: "Connected", fix: null, path: null };
function shellTable() {
  const renderPath = "/home/producer/Ravik/Renders/render.wav";
  return {
    doctor: { status: "ok", installed: true, control_plane: PLANE_UP, note_plane: PLANE_UP, project_file: PLANE_UP },
    manual: "fl: the open FL Studio project.",
    snapshot: { tempo: 142, channels: [], patterns: [], mixer: [] },
    run: { stdout: "ok\n", result: "ok", duration_ms: 40 },
    renderRun: {
      stdout: `${renderPath}\n`,
      result: "Rendered 4 bars",
      duration_ms: 2400,
      render_wav_path: renderPath,
      render_preview_base64: previewBase64(),
      render_mime_type: "audio/wav",
    },
    checkpoint: { checkpoint_id: "cp", path: "/home/producer/Ravik/.tavlo-checkpoints/cp.flp", project_path: "/p.flp", created_at: "" },
    audioFiles: {},
    setup: { progress: [], result: { ok: true, steps: [], logs: [], agent_project_path: null, doctor: null } },
  };
}

// In the page: every keystroke's handlers, timed from the window's capturing listener (the
// first to run) to its bubbling one (the last, after the handler's queued redraw has run).
function installHandlerTimer() {
  window.__handlerMs = [];
  for (const type of ["keydown", "keypress", "beforeinput", "input", "keyup"]) {
    let start = 0;
    window.addEventListener(type, () => (start = performance.now()), { capture: true });
    window.addEventListener(type, () => window.__handlerMs.push(performance.now() - start));
  }
}

async function signIn(page, world, email) {
  await page.getByLabel("Email address").fill(email);
  await page.getByRole("button", { name: "Send Sign-In Code" }).click();
  await page.getByLabel("6-digit verification code").waitFor();
  const code = await waitUntil("the sign-in code", () => lastSigninCode(world.authUrl, email));
  await page.getByLabel("6-digit verification code").fill(code);
  await page.getByRole("button", { name: "Verify Code" }).click();
  await page.getByRole("heading", { name: "What are we cooking in FL Studio?" }).waitFor();
}

async function measure(browser, world, turns, table) {
  const context = await browser.newContext({ viewport: { width: 430, height: 840 } });
  try {
    const page = await context.newPage();
    await context.addInitScript(installFakeShell, table);
    await page.goto(`${world.pageOrigin}/`);
    await signIn(page, world, "bench@tavlo.example");
    const prompt = page.getByLabel("Studio prompt");
    for (let i = 1; i <= turns; i++) {
      await prompt.fill(`render 4 bars, take ${i}`);
      await prompt.press("Enter");
      await waitUntil(`turn ${i} to end`, async () => {
        const [n, idle] = await Promise.all([
          page.locator("article.turn-card").count(),
          page.getByRole("button", { name: "Send prompt" }).isVisible(),
        ]);
        return n === i && idle;
      }, { timeout: 60_000, interval: 20 });
    }
    // One key first, so that both sides measure warm code rather than the first compile.
    await prompt.focus();
    await page.keyboard.press("x");
    await page.keyboard.press("Backspace");
    await page.evaluate(installHandlerTimer);
    await page.keyboard.type(SENTENCE);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const handlerMs = await page.evaluate(() => window.__handlerMs);
    const cdp = await context.newCDPSession(page);
    await cdp.send("HeapProfiler.enable");
    await cdp.send("HeapProfiler.collectGarbage");
    const { usedSize } = await cdp.send("Runtime.getHeapUsage");
    return {
      longest: Math.max(...handlerMs),
      slow: handlerMs.filter((ms) => ms > FRAME_MS).length,
      heapMiB: usedSize / 1048576,
    };
  } finally {
    await context.close();
  }
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

const launching = chromium.launch(CHROMIUM_OPTIONS);
launching.catch(() => undefined);
const world = await startPageWorld({ pace: 0 });
let browser;
try {
  browser = await launching;
  const table = shellTable();
  const ours = [];
  const peer = [];
  for (let run = 0; run < runs; run++) {
    // Alternating, so that load changes on the machine hit both alike.
    ours.push(await measure(browser, world, TURNS, table));
    peer.push(await measure(browser, world, 0, table));
  }
  const m = (list, key) => median(list.map((r) => r[key]));
  const rows = [
    ["longest input handler (ms)", m(ours, "longest"), m(peer, "longest"), `<=${FRAME_MS}`, 1],
    [`handlers over ${FRAME_MS} ms`, m(ours, "slow"), m(peer, "slow"), "0", 0],
    ["JS heap after GC (MiB)", m(ours, "heapMiB"), m(peer, "heapMiB"), `<${HEAP_GOAL_MIB}`, 1],
  ];
  console.log(`typing "${SENTENCE.slice(0, 24)}..." after ${TURNS} turns with 12 s previews vs an empty conversation; median of ${runs}`);
  console.log(`${"benchmark".padEnd(32)} ${"tavlo".padStart(12)} ${"peer".padStart(12)} ${"ratio".padStart(7)} ${"goal".padStart(6)}`);
  for (const [label, a, b, goal, digits] of rows) {
    const ratio = b > 0 ? (a / b).toFixed(2) : "-";
    console.log(`${label.padEnd(32)} ${a.toFixed(digits).padStart(12)} ${b.toFixed(digits).padStart(12)} ${ratio.padStart(7)} ${goal.padStart(6)}`);
  }
  const met = m(ours, "longest") <= FRAME_MS && m(ours, "slow") === 0 && m(ours, "heapMiB") < HEAP_GOAL_MIB;
  console.log(met ? "goal met" : "goal missed");
} finally {
  await browser?.close().catch(() => undefined);
  await world.stop();
}
