// The built page served over loopback with the sign-in and gateway stand-ins beside it: what
// the page's browser tests and the typing benchmark run on.
import { rmSync } from "node:fs";
import { mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { buildPage, serveStatic, startGateway, startSignin } from "./harness.mjs";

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
    const signin = await startSignin();
    stops.push(signin.stop);
    const gateway = await startGateway(signin.origin, { pace });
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
