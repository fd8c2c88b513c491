// @vitest-environment node
// Signs in against the local sign-in service stand-in, started on a free port for this file.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { existsSync } from "node:fs";
import { fileURLToPath } from "node:url";
import type { SupportedStorage } from "@supabase/auth-js";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { AuthClient } from "./authClient";
import { deferred, fakeBridge } from "./testFakes";

const SERVER = fileURLToPath(new URL("../../../dev/signin/server.py", import.meta.url));
const PYTHON = existsSync("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
const STAND_IN_KEY = "sb_publishable_tavlo_local_dev_standin_key_001";
const EMAIL = "producer@tavlo.example";

let server: ChildProcessWithoutNullStreams;
let baseUrl = "";
let output = "";

function waitForOutput(pattern: RegExp, timeoutMs = 20_000): Promise<RegExpMatchArray> {
  return vi.waitFor(
    () => {
      const match = pattern.exec(output);
      if (!match) throw new Error(`no ${pattern} in the stand-in's output yet:\n${output}`);
      return match;
    },
    { timeout: timeoutMs, interval: 20 },
  );
}

beforeAll(async () => {
  server = spawn(PYTHON, [SERVER, "--port", "0"], { stdio: ["pipe", "pipe", "pipe"] });
  server.stdout.setEncoding("utf8").on("data", (chunk: string) => (output += chunk));
  server.stderr.resume();
  const [, url] = await waitForOutput(/listening on (http:\/\/127\.0\.0\.1:\d+)/);
  baseUrl = url;
}, 30_000);

afterAll(async () => {
  if (!server || server.exitCode !== null || server.signalCode !== null) return;
  const exited = new Promise((resolve) => server.once("exit", resolve));
  server.kill("SIGTERM");
  await exited;
});

function memoryStorage(): SupportedStorage {
  const items = new Map<string, string>();
  return {
    getItem: (key) => items.get(key) ?? null,
    setItem: (key, value) => void items.set(key, value),
    removeItem: (key) => void items.delete(key),
  };
}

describe("against the local sign-in service", () => {
  it("signs in with an e-mailed code and out again", async () => {
    const auth = new AuthClient({
      authUrl: baseUrl,
      publishableKey: STAND_IN_KEY,
      serviceOrigin: baseUrl,
      storage: memoryStorage(),
      bridge: fakeBridge(),
    });
    await auth.init();
    expect(auth.getSession()).toBeNull();

    await auth.requestEmailOtp(EMAIL);
    const [, code] = await waitForOutput(new RegExp(`code for ${EMAIL.replace(/\./g, "\\.")}: (\\d{6})`));
    const wrong = code === "000000" ? "111111" : "000000";
    await expect(auth.verifyEmailOtp(EMAIL, wrong)).rejects.toThrow(/\S/);
    expect(auth.getSession()).toBeNull();

    await auth.verifyEmailOtp(EMAIL, code);
    const session = auth.getSession();
    expect(session?.email).toBe(EMAIL);
    expect(session?.userId).toMatch(/\S/);
    expect(session?.userId).not.toBe("handoff-session");
    expect(session?.accessToken.split(".")).toHaveLength(3);

    await auth.signOut();
    expect(auth.getSession()).toBeNull();
  });

  it("takes the session the browser page hands to the loopback receiver", async () => {
    // The receiver is played by the test: it follows the page's redirect and delivers the token.
    const delivered = deferred<string | null>();
    const bridge = fakeBridge({
      startOAuthLoopback: vi.fn(async () => ({ port: 45678, state: "0123456789abcdef0123456789abcdef" })),
      awaitOAuthLoopback: vi.fn(() => delivered.promise),
      openExternalUrl: vi.fn(async (url: string) => {
        const answer = await fetch(`${url}&auto=1`, { redirect: "manual" });
        const callback = new URL(answer.headers.get("location") ?? "");
        expect(callback.host).toBe("127.0.0.1:45678");
        expect(callback.searchParams.get("state")).toBe("0123456789abcdef0123456789abcdef");
        delivered.resolve(callback.searchParams.get("token"));
      }),
    });
    const auth = new AuthClient({
      authUrl: baseUrl,
      publishableKey: STAND_IN_KEY,
      serviceOrigin: baseUrl,
      storage: memoryStorage(),
      bridge,
    });
    await auth.init();
    const opened = await auth.startExternalGoogleOAuth();
    expect(opened).toBe(`${baseUrl}/tavlo?desktop_port=45678&desktop_state=0123456789abcdef0123456789abcdef`);
    await vi.waitFor(() => expect(auth.getSession()?.email).toBe(EMAIL), { timeout: 10_000 });
    // Handed over with a refresh token, so it is a real service session, not a page-only one.
    expect(auth.getSession()?.userId).not.toBe("handoff-session");
    await auth.signOut();
  });
});
