// The real auth-service client over a fake network: what goes on the wire for e-mailed codes,
// what is stored, and what a restart or a sign-out does with it.
import type { GoTrueClient, SupportedStorage } from "@supabase/auth-js";
import { afterEach, describe, expect, it } from "vitest";
import { AUTH_STORAGE_KEY, AuthClient } from "./authClient";
import { ORIGIN, base64Url, fakeBridge } from "./testFakes";

const AUTH_URL = "https://auth.svc.tavlo.example";
const KEY = "sb_publishable_test_key_for_the_fake_network";

interface Sent {
  method: string;
  url: URL;
  headers: Headers;
  body: Record<string, unknown> | null;
}

function jwt(claims: Record<string, unknown>): string {
  return `${base64Url({ alg: "HS256", typ: "JWT" })}.${base64Url(claims)}.c2lnbmF0dXJl`;
}

function fakeNetwork(options: { logout?: "ok" | "unreachable" } = {}) {
  const sent: Sent[] = [];
  const json = (status: number, body: unknown) =>
    new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });
  const user = { id: "u-42", email: "p@x.example", aud: "authenticated", app_metadata: {}, user_metadata: {} };
  const fetcher = async (input: RequestInfo | URL, init?: RequestInit): Promise<Response> => {
    const url = new URL(String(input));
    const body = typeof init?.body === "string" ? (JSON.parse(init.body) as Record<string, unknown>) : null;
    sent.push({ method: init?.method ?? "GET", url, headers: new Headers(init?.headers), body });
    switch (url.pathname) {
      case "/auth/v1/otp":
        return json(200, {});
      case "/auth/v1/verify":
        if (body?.token !== "123456") {
          return json(403, { code: "otp_expired", error_code: "otp_expired", msg: "Token has expired or is invalid" });
        }
        return json(200, {
          access_token: jwt({ sub: user.id, exp: Math.floor(Date.now() / 1000) + 3600 }),
          token_type: "bearer",
          expires_in: 3600,
          expires_at: Math.floor(Date.now() / 1000) + 3600,
          refresh_token: "refresh-1",
          user,
        });
      case "/auth/v1/logout":
        if (options.logout === "unreachable") throw new TypeError("Failed to fetch");
        return new Response(null, { status: 204 });
      default:
        return json(404, { code: "not_found", msg: `no route ${url.pathname}` });
    }
  };
  return { sent, fetch: fetcher as typeof fetch };
}

function memoryStorage() {
  const items = new Map<string, string>();
  const storage: SupportedStorage = {
    getItem: (key) => items.get(key) ?? null,
    setItem: (key, value) => void items.set(key, value),
    removeItem: (key) => void items.delete(key),
  };
  return { items, storage };
}

const clients: AuthClient[] = [];
function makeClient(network: ReturnType<typeof fakeNetwork>, storage: SupportedStorage) {
  const auth = new AuthClient({
    authUrl: `${AUTH_URL}/ `,
    publishableKey: ` ${KEY} `,
    serviceOrigin: ORIGIN,
    storage,
    fetch: network.fetch,
    bridge: fakeBridge(),
  });
  clients.push(auth);
  return auth;
}

afterEach(() => {
  for (const auth of clients.splice(0)) (auth.client as GoTrueClient | null)?.stopAutoRefresh?.();
});

async function signInWithCode(auth: AuthClient) {
  await auth.init();
  await auth.requestEmailOtp(" p@x.example ");
  await auth.verifyEmailOtp("p@x.example", "123456");
}

describe("e-mailed code against the service's wire", () => {
  it("requests and verifies a code, and stores the session", async () => {
    const network = fakeNetwork();
    const { items, storage } = memoryStorage();
    const auth = makeClient(network, storage);
    await auth.init();
    await auth.requestEmailOtp(" p@x.example ");

    const otp = network.sent.find((s) => s.url.pathname === "/auth/v1/otp");
    expect(otp?.method).toBe("POST");
    expect(otp?.url.origin).toBe(AUTH_URL);
    expect(otp?.url.searchParams.get("redirect_to")).toBe(`${ORIGIN}/`);
    expect(otp?.headers.get("apikey")).toBe(KEY);
    expect(otp?.body).toMatchObject({ email: "p@x.example", create_user: true });

    await expect(auth.verifyEmailOtp("p@x.example", "000000")).rejects.toThrow("Token has expired or is invalid");
    expect(auth.getSession()).toBeNull();

    await auth.verifyEmailOtp("p@x.example", "123456");
    const verify = network.sent.filter((s) => s.url.pathname === "/auth/v1/verify").at(-1);
    expect(verify?.body).toMatchObject({ email: "p@x.example", token: "123456", type: "email" });
    expect(auth.getSession()).toMatchObject({ userId: "u-42", email: "p@x.example" });
    expect(auth.getSession()?.accessToken).toMatch(/^ey/);
    expect(JSON.parse(items.get(AUTH_STORAGE_KEY) ?? "{}")).toMatchObject({ refresh_token: "refresh-1" });
  });

  it("restores the stored session after a restart", async () => {
    const network = fakeNetwork();
    const { storage } = memoryStorage();
    const first = makeClient(network, storage);
    await signInWithCode(first);
    const signedIn = first.getSession();

    const restarted = makeClient(network, storage);
    expect(restarted.getSession()).toBeNull();
    await restarted.init();
    expect(restarted.getSession()).toEqual(signedIn);
  });

  it.each(["ok", "unreachable"] as const)("signs out for good when the service is %s", async (logout) => {
    const network = fakeNetwork({ logout });
    const { items, storage } = memoryStorage();
    const auth = makeClient(network, storage);
    await signInWithCode(auth);
    expect(items.has(AUTH_STORAGE_KEY)).toBe(true);

    const done = auth.signOut();
    expect(auth.getSession()).toBeNull();
    await done;
    expect(network.sent.some((s) => s.url.pathname === "/auth/v1/logout")).toBe(true);
    expect(items.has(AUTH_STORAGE_KEY)).toBe(false);

    const restarted = makeClient(network, storage);
    await restarted.init();
    expect(restarted.getSession()).toBeNull();
  });
});
