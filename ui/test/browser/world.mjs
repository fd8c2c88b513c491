// The built page served over loopback with the sign-in and gateway stand-ins beside it: what
// the page's browser tests and the typing benchmark run on.
import { existsSync, rmSync } from "node:fs";
import { mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { buildPage, freePort, serveStatic, startListening } from "./harness.mjs";

// The distribution's interpreter: a version-manager shim adds a noticeable start-up delay.
const PYTHON = existsSync("/usr/bin/python3") ? "/usr/bin/python3" : "python3";

async function startStandIn(name, argsFor) {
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

/** `pace`: seconds between the gateway's streamed events. `stop` ends everything it started. */
export async function startPageWorld({ pace = 0.005 } = {}) {
  const stops = [];
  const stop = async () => {
    for (const s of stops.reverse()) await s().catch(() => undefined);
  };
  try {
    const outDir = await mkdtemp(path.join(os.tmpdir(), "tavlo-page-"));
    stops.push(() => rm(outDir, { recursive: true, force: true }));
    process.once("exit", () => rmSync(outDir, { recursive: true, force: true }));
    const signin = await startStandIn("sign-in stand-in", (port) => ["dev/signin/server.py", "--port", String(port)]);
    stops.push(signin.stop);
    const gateway = await startStandIn("gateway stand-in", (port) => [
      "dev/cloud/gateway.py",
      "--port",
      String(port),
      "--auth-url",
      signin.origin,
      "--pace",
      String(pace),
    ]);
    stops.push(gateway.stop);
    await buildPage(outDir, { serviceOrigin: gateway.origin, authUrl: signin.origin });
    const server = await serveStatic(path.resolve(outDir), { connectOrigins: [gateway.origin, signin.origin] });
    stops.push(server.close);
    return { pageOrigin: server.origin, authUrl: signin.origin, gatewayOrigin: gateway.origin, stop };
  } catch (err) {
    await stop();
    throw err;
  }
}
