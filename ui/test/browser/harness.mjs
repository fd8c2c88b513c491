// What the browser tests run on: the built page served over loopback http, the local gateway
// and sign-in stand-ins on ports of their own, and a fake desktop shell injected into the page.
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync } from "node:fs";
import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { createServer as createNetServer } from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const UI_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const REPO_DIR = path.resolve(UI_DIR, "..");
export const PUBLISHABLE_KEY = "sb_publishable_tavlo_local_dev_standin_key_001";
// The distribution's interpreter: a version-manager shim adds a noticeable start-up delay.
const PYTHON = existsSync("/usr/bin/python3") ? "/usr/bin/python3" : "python3";

export const CHROMIUM_OPTIONS = {
  executablePath: "/usr/bin/chromium",
  args: [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
  ],
};

/** Polls `probe` until it returns something truthy; fails with `what` at the deadline. */
export async function waitUntil(what, probe, { timeout = 20_000, interval = 50 } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
      last = value;
    } catch (err) {
      last = err;
    }
    if (Date.now() > deadline) {
      const detail = last instanceof Error ? last.message : JSON.stringify(last);
      throw new Error(`Timed out waiting for ${what} (last: ${detail})`);
    }
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

/** A port that was free a moment ago, for a process that is told its port up front. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createNetServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Children still running when this process goes, however it goes.
const children = new Set();
process.once("exit", () => children.forEach((child) => child.kill("SIGKILL")));
for (const signal of ["SIGINT", "SIGTERM"]) {
  process.once(signal, () => {
    children.forEach((child) => child.kill("SIGKILL"));
    process.exit(1);
  });
}

/** Starts a program and resolves once it prints `listening on`; `stop` ends it. */
export function startListening(name, command, args, { env = process.env, timeout = 30_000 } = {}) {
  const child = spawn(command, args, { cwd: REPO_DIR, env, stdio: ["ignore", "pipe", "pipe"] });
  children.add(child);
  child.once("exit", () => children.delete(child));
  let output = "";
  const keep = (chunk) => {
    output = (output + chunk.toString()).slice(-20_000);
  };
  child.stdout.on("data", keep);
  child.stderr.on("data", keep);
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    child.kill("SIGTERM");
    const timer = setTimeout(() => child.kill("SIGKILL"), 5_000);
    await exited;
    clearTimeout(timer);
  };
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${name} did not start in time:\n${output}`)), timeout);
    child.stdout.on("data", () => {
      if (/listening on/.test(output)) {
        clearTimeout(timer);
        resolve();
      }
    });
    child.once("exit", (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`${name} exited (${code ?? signal}) before listening:\n${output}`));
    });
    child.once("error", (err) => {
      clearTimeout(timer);
      reject(err);
    });
  });
  return { ready, stop, output: () => output };
}

/**
 * Starts a stand-in on a port picked up front (the page is built with its address); another
 * process can take the port in between, so a start that fails is retried on a fresh one.
 */
async function startOnFreePort(name, argsFor) {
  for (let attempt = 1; ; attempt++) {
    const port = await freePort();
    const proc = startListening(name, PYTHON, argsFor(port));
    try {
      await proc.ready;
      return { ...proc, origin: `http://127.0.0.1:${port}` };
    } catch (err) {
      await proc.stop();
      if (attempt === 3) throw err;
    }
  }
}

export function startSignin() {
  return startOnFreePort("sign-in stand-in", (port) => ["dev/signin/server.py", "--port", String(port)]);
}

/** `pace`: seconds between streamed events; a little keeps the answer visibly streaming. */
export function startGateway(authUrl, { pace = 0.005 } = {}) {
  return startOnFreePort("gateway stand-in", (port) => [
    "dev/cloud/gateway.py",
    "--port",
    String(port),
    "--auth-url",
    authUrl,
    "--pace",
    String(pace),
  ]);
}

/** Builds the page with its service settings pointing at the stand-ins. */
export function buildPage(outDir, { serviceOrigin, authUrl }) {
  const vite = path.join(UI_DIR, "node_modules", "vite", "bin", "vite.js");
  const env = {
    ...process.env,
    TAVLO_SERVICE_ORIGIN: serviceOrigin,
    TAVLO_AUTH_URL: authUrl,
    TAVLO_AUTH_PUBLISHABLE_KEY: PUBLISHABLE_KEY,
    TAVLO_UI_OUT_DIR: outDir,
  };
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [vite, "build", "--logLevel", "warn"], {
      cwd: UI_DIR,
      env,
      stdio: ["ignore", "pipe", "pipe"],
    });
    let output = "";
    child.stdout.on("data", (c) => (output += c));
    child.stderr.on("data", (c) => (output += c));
    child.once("error", reject);
    child.once("exit", (code) =>
      code === 0 ? resolve() : reject(new Error(`page build failed (${code}):\n${output}`)),
    );
  });
}

const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2",
  ".svg": "image/svg+xml",
};

/** Serves the built page with a content policy like the desktop shell's. */
export function serveStatic(root, { connectOrigins }) {
  const policy = [
    "default-src 'self'",
    `connect-src 'self' ${connectOrigins.join(" ")}`,
    "media-src 'self' data: blob:",
    "img-src 'self' data:",
    "font-src 'self' data:",
    "style-src 'self' 'unsafe-inline'",
    "script-src 'self'",
  ].join("; ");
  const server = createServer(async (req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url, "http://127.0.0.1").pathname);
    const file = path.resolve(root, "." + (urlPath === "/" ? "/index.html" : urlPath));
    if (!file.startsWith(root + path.sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, {
        "Content-Type": CONTENT_TYPES[path.extname(file)] ?? "application/octet-stream",
        "Content-Security-Policy": policy,
        "Cache-Control": "no-store",
      });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const origin = `http://127.0.0.1:${server.address().port}`;
      resolve({
        origin,
        close: () =>
          new Promise((done) => {
            server.closeAllConnections?.();
            server.close(() => done());
          }),
      });
    });
  });
}

/** 0.1 s of a 440 Hz tone, 8 kHz mono 16-bit: the smallest render a browser will play. */
// The doctor's report of a studio that is installed, open and connected, as the shell gives it.
export const PLANE_UP = { connected: true, detail: "Connected", fix: null, path: null, fl_pid: 4242, fl_pid_alive: true };
export const CONNECTED_DOCTOR = {
  status: "ok",
  installed: true,
  control_plane: PLANE_UP,
  note_plane: PLANE_UP,
  project_file: { ...PLANE_UP, detail: "Ravik Agent.flp", path: "/home/producer/Ravik/Ravik Agent.flp" },
  bridge: { installed: true, path: "/home/producer/Ravik/Bridge", source: "bundled" },
  sound_search: null,
  stem_split: null,
  project_path: "/home/producer/Ravik/Ravik Agent.flp",
};

export function tinyWavBase64() {
  const rate = 8000;
  const samples = 800;
  const data = Buffer.alloc(samples * 2);
  for (let i = 0; i < samples; i++) {
    data.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), i * 2);
  }
  const header = Buffer.alloc(44);
  header.write("RIFF", 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write("WAVE", 8);
  header.write("fmt ", 12);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20); // PCM
  header.writeUInt16LE(1, 22); // mono
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write("data", 36);
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]).toString("base64");
}

export function sha256(text) {
  return createHash("sha256").update(text).digest("hex");
}

/** The gateway's log of turn and tool-result bodies sent by one signed-in producer. */
export async function gatewayRequests(gatewayOrigin, email) {
  const response = await fetch(`${gatewayOrigin}/dev/requests`);
  if (!response.ok) throw new Error(`/dev/requests answered ${response.status}`);
  const { requests } = await response.json();
  return requests.filter((r) => r.user === email);
}

export async function lastSigninCode(authUrl, email) {
  const response = await fetch(`${authUrl}/dev/last-code?email=${encodeURIComponent(email)}`);
  if (response.status === 404) return null;
  if (!response.ok) throw new Error(`/dev/last-code answered ${response.status}`);
  return (await response.json()).code;
}

/**
 * Runs in the page before its own scripts: the shell's command handler and event channel,
 * answering from `config`. Tests steer it through `window.__fake` (its table, and gates that
 * hold a command until released) and read `window.__shellCalls`.
 */
export function installFakeShell(config) {
  const fake = { ...config, gates: {} };
  const calls = [];
  window.__fake = fake;
  window.__shellCalls = calls;
  window.__cspViolations = [];
  document.addEventListener("securitypolicyviolation", (e) =>
    window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`),
  );

  const emit = (event, payload) =>
    window.dispatchEvent(new CustomEvent("tavlo-shell-event", { detail: { event, payload } }));
  window.__emitShellEvent = emit;
  window.__hold = (name) => {
    let release;
    const promise = new Promise((resolve) => (release = resolve));
    fake.gates[name] = { promise, release };
  };
  window.__release = (name) => {
    const gate = fake.gates[name];
    delete fake.gates[name];
    gate?.release();
  };
  const passGate = async (name) => {
    const gate = fake.gates[name];
    if (gate) await gate.promise;
  };
  const clone = (value) => JSON.parse(JSON.stringify(value));
  const runResult = (fields) => ({
    outcome: "ok",
    stdout: "",
    result: null,
    traceback: null,
    actions: [],
    duration_ms: 40,
    render_wav_path: null,
    render_preview_base64: null,
    render_mime_type: null,
    ...fields,
  });

  const commands = {
    check_fl_doctor: () => clone(fake.doctor),
    async mcp_get_manual() {
      await passGate("manual");
      return fake.manual;
    },
    async mcp_execute_run({ code }) {
      if (code.includes("__TAVLO_SNAP__")) {
        await passGate("snapshot");
        return runResult({ stdout: `__TAVLO_SNAP__:${JSON.stringify(fake.snapshot)}\n`, duration_ms: 12 });
      }
      await passGate("run");
      const rendering = /\bfl\.render\(/.test(code);
      const answer = rendering ? fake.renderRun : fake.run;
      fake.runsAnswered = (fake.runsAnswered ?? 0) + 1;
      return runResult(clone(answer));
    },
    mcp_cancel_run: () => null,
    mcp_create_checkpoint: () => clone(fake.checkpoint),
    mcp_revert_checkpoint: ({ checkpointPath }) => ({
      ok: true,
      restored_from: checkpointPath,
      project_path: fake.checkpoint.project_path,
      reopened: true,
    }),
    manage_sample_folders: ({ action }) => ({ action, folders: [], total_samples: 0, message: null }),
    async run_one_click_setup() {
      for (const progress of fake.setup.progress) {
        await new Promise((resolve) => setTimeout(resolve, 0));
        emit("setup-progress", progress);
      }
      await passGate("setup");
      fake.doctor = fake.setup.result.doctor;
      return clone(fake.setup.result);
    },
    set_always_on_top: ({ pinned }) => pinned,
    get_always_on_top: () => false,
    start_oauth_loopback: () => {
      throw new Error("OAuth loopback listener could not bind 127.0.0.1: address in use");
    },
    await_oauth_loopback: () => null,
    read_local_audio_base64: ({ path }) => {
      const entry = fake.audioFiles[path];
      if (!entry) throw new Error(`Audio file does not exist: ${path}`);
      if (entry.error) throw new Error(entry.error);
      return clone(entry);
    },
    // The keyring outlives a reload of the page, as the real one outlives a restart.
    auth_storage_get: ({ key }) => ({ value: sessionStorage.getItem(`fake-keyring:${key}`), storage: "keyring" }),
    auth_storage_set: ({ key, value }) => {
      if (value === null) sessionStorage.removeItem(`fake-keyring:${key}`);
      else sessionStorage.setItem(`fake-keyring:${key}`, value);
      return { storage: "keyring" };
    },
    open_external_url: ({ url }) => {
      fake.opened = [...(fake.opened ?? []), url];
      return null;
    },
    // Like the shell: only a render a run reported may be shown.
    reveal_render_file: ({ path }) => {
      if (fake.renderRun?.render_wav_path !== path) throw new Error(`Cannot show ${path} in its folder: it is not a render this session produced`);
      fake.revealed = [...(fake.revealed ?? []), path];
      return null;
    },
  };

  window.webkit = {
    messageHandlers: {
      tavlo: {
        postMessage({ command, args }) {
          calls.push({ command, args: clone(args ?? {}) });
          const handler = commands[command];
          if (!handler) return Promise.reject(new Error(`Unknown command: ${command}`));
          return (async () => handler(args ?? {}))();
        },
      },
    },
  };
}
