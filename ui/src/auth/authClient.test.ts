import type { GoTrueClientOptions } from "@supabase/auth-js";
import { describe, expect, it, vi } from "vitest";
import {
  AUTH_STORAGE_KEY,
  AuthClient,
  type AuthServiceClient,
  MESSAGES,
  addressCarriesSignIn,
  type SessionSnapshot,
} from "./authClient";
import { ORIGIN, base64Url, deferred, fakeBridge, fakeService, makeAuth, serviceSession } from "./testFakes";

type ServiceCall = [method: string, argument: unknown];

interface HandoffCase {
  name: string;
  text: string;
  snapshot?: SessionSnapshot;
  error?: string;
  calls?: ServiceCall[];
}

const fromService = (accessToken: string): SessionSnapshot => ({
  userId: "user-1",
  email: "p@x.example",
  accessToken,
});
const fromHandoff = (accessToken: string, email?: string): SessionSnapshot => ({
  userId: "handoff-session",
  ...(email ? { email } : {}),
  accessToken,
});

const handoffCases: HandoffCase[] = [
  { name: "blank", text: "  \n\t ", error: MESSAGES.handoffMissing },
  {
    name: "session token with refresh token",
    text: `  tavlo-session:${base64Url({ access_token: " acc-1 ", refresh_token: "ref-1", email: "e@x.example" })}\n`,
    snapshot: fromService("acc-1"),
    calls: [["setSession", { access_token: "acc-1", refresh_token: "ref-1" }]],
  },
  {
    name: "session token without refresh token keeps the e-mail",
    text: `tavlo-session:${base64Url({ access_token: "acc-2", email: " e@x.example " })}`,
    snapshot: fromHandoff("acc-2", "e@x.example"),
  },
  {
    name: "session token with blank refresh token and e-mail",
    text: `tavlo-session:${base64Url({ access_token: "acc-3", refresh_token: "  ", email: "" }, true)}`,
    snapshot: fromHandoff("acc-3"),
  },
  {
    name: "session token with non-text members",
    text: `tavlo-session: ${base64Url({ access_token: "acc-4", refresh_token: 7, email: null })}`,
    snapshot: fromHandoff("acc-4"),
  },
  {
    name: "session token without access token",
    text: `tavlo-session:${base64Url({ refresh_token: "ref", email: "e@x.example" })}`,
    error: MESSAGES.handoffUnparsable,
  },
  {
    name: "session token with blank access token",
    text: `tavlo-session:${base64Url({ access_token: "   " })}`,
    error: MESSAGES.handoffUnparsable,
  },
  { name: "session token not Base64url", text: "tavlo-session:***", error: MESSAGES.handoffUnparsable },
  { name: "session token empty", text: "tavlo-session:   ", error: MESSAGES.handoffUnparsable },
  {
    name: "session token of a JSON array",
    text: `tavlo-session:${base64Url(["acc"])}`,
    error: MESSAGES.handoffUnparsable,
  },
  {
    name: "session prefix in capitals",
    text: `TAVLO-SESSION:${base64Url({ access_token: "acc" })}`,
    error: MESSAGES.handoffUnparsable,
  },
  {
    name: "broken session token holding a code",
    text: "tavlo-session:x?code=c-1",
    snapshot: fromService("from-code-c-1"),
    calls: [["exchangeCodeForSession", "c-1"]],
  },
  {
    name: "broken session token holding an access token",
    text: "tavlo-session:x&access_token=acc-5",
    snapshot: fromHandoff("acc-5"),
  },
  {
    name: "callback URL with a code",
    text: "https://app.tavlo.example/?code=ab%2Fcd&state=s",
    snapshot: fromService("from-code-ab/cd"),
    calls: [["exchangeCodeForSession", "ab/cd"]],
  },
  {
    name: "receiver's code form",
    text: "?code=9f8e",
    snapshot: fromService("from-code-9f8e"),
    calls: [["exchangeCodeForSession", "9f8e"]],
  },
  {
    name: "code wins over tokens",
    text: "https://app.tavlo.example/cb?access_token=a&refresh_token=r&code=c-2#x",
    snapshot: fromService("from-code-c-2"),
    calls: [["exchangeCodeForSession", "c-2"]],
  },
  {
    name: "code with a malformed escape stays raw",
    text: "?code=a%zz",
    snapshot: fromService("from-code-a%zz"),
    calls: [["exchangeCodeForSession", "a%zz"]],
  },
  { name: "code inside another key", text: "https://app.tavlo.example/?xcode=abc", error: MESSAGES.handoffUnparsable },
  { name: "empty code", text: "https://app.tavlo.example/?code=&x=1", error: MESSAGES.handoffUnparsable },
  {
    name: "token pair in a fragment",
    text: "https://app.tavlo.example/#access_token=a%2Bb&expires_in=3600&refresh_token=r-1&token_type=bearer",
    snapshot: fromService("a+b"),
    calls: [["setSession", { access_token: "a+b", refresh_token: "r-1" }]],
  },
  {
    name: "token pair at the start",
    text: "access_token=acc-6&refresh_token=ref-6",
    snapshot: fromService("acc-6"),
    calls: [["setSession", { access_token: "acc-6", refresh_token: "ref-6" }]],
  },
  {
    name: "fragment with only an access token",
    text: "https://app.tavlo.example/#access_token=only.acc&expires_in=3600",
    snapshot: fromHandoff("only.acc"),
  },
  { name: "bare token of 15 characters", text: "abcdefghijklmn_", error: MESSAGES.handoffUnparsable },
  { name: "bare token of 16 characters", text: "abcdefghijklmn_-", snapshot: fromHandoff("abcdefghijklmn_-") },
  {
    name: "JWT shape",
    text: " eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1In0.c2ln-_ ",
    snapshot: fromHandoff("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1In0.c2ln-_"),
  },
  { name: "short JWT shape", text: "a.b.c", snapshot: fromHandoff("a.b.c") },
  { name: "two parts only", text: "abcdefgh.ijklmnop", snapshot: undefined, error: MESSAGES.handoffUnparsable },
  { name: "empty middle part", text: "abc..def", error: MESSAGES.handoffUnparsable },
  { name: "JWT shape with a space", text: "abc.def ghi.jkl", error: MESSAGES.handoffUnparsable },
  { name: "prose", text: "I could not sign in, please help", error: MESSAGES.handoffUnparsable },
];

describe("completeOAuthHandoff", () => {
  it.each(handoffCases)("$name", async ({ text, snapshot, error, calls = [] }) => {
    const { auth, service, notified } = makeAuth();
    const result = auth.completeOAuthHandoff(text);
    if (error) {
      await expect(result).rejects.toThrow(error);
      expect(auth.getSession()).toBeNull();
      expect(notified).not.toHaveBeenCalled();
    } else {
      await result;
      expect(auth.getSession()).toEqual(snapshot);
      expect(notified).toHaveBeenCalledTimes(1);
    }
    const made: ServiceCall[] = [];
    for (const method of ["setSession", "exchangeCodeForSession"] as const) {
      for (const [argument] of service[method].mock.calls) made.push([method, argument]);
    }
    expect(made).toEqual(calls);
  });

  it("passes the service's own message on", async () => {
    const { auth } = makeAuth();
    await expect(auth.completeOAuthHandoff("access_token=a&refresh_token=bad")).rejects.toThrow(
      "Invalid Refresh Token: Refresh Token Not Found",
    );
    await expect(auth.completeOAuthHandoff(`tavlo-session:${base64Url({ access_token: "a", refresh_token: "bad" })}`))
      .rejects.toThrow("Invalid Refresh Token: Refresh Token Not Found");
    await expect(auth.completeOAuthHandoff("?code=expired")).rejects.toThrow("invalid flow state, no valid flow state found");
    expect(auth.getSession()).toBeNull();
  });
});

describe("session snapshot", () => {
  it("tells listeners only about real changes, in the order they subscribed", async () => {
    const { auth } = makeAuth();
    const order: string[] = [];
    auth.subscribe(() => order.push("first"));
    const unsubscribe = auth.subscribe(() => order.push("second"));
    const steps: Array<[Parameters<AuthClient["applySupabaseSession"]>[0], number]> = [
      [null, 0],
      [serviceSession("t1"), 1],
      [serviceSession("t1"), 0],
      [serviceSession("t2"), 1],
      [serviceSession("t2", "other@x.example"), 1],
      [serviceSession("t2", undefined), 1],
      [null, 1],
    ];
    for (const [session, changes] of steps) {
      order.length = 0;
      auth.applySupabaseSession(session);
      expect(order).toEqual(changes ? ["first", "second"] : []);
    }
    unsubscribe();
    order.length = 0;
    auth.applySupabaseSession(serviceSession("t3"));
    expect(order).toEqual(["first"]);
    expect(auth.getSession()).toEqual(fromService("t3"));
  });

  it("lets a change inside the service replace a handoff session", async () => {
    const { auth, emit } = makeAuth();
    await auth.completeOAuthHandoff("abcdefghijklmnopq");
    expect(auth.getSession()?.userId).toBe("handoff-session");
    emit(serviceSession("refreshed"));
    expect(auth.getSession()).toEqual(fromService("refreshed"));
    emit(null);
    expect(auth.getSession()).toBeNull();
  });

  it("restores the stored session on init", async () => {
    const { auth, service, notified } = makeAuth();
    service.getSession.mockResolvedValueOnce({ data: { session: serviceSession("stored") }, error: null });
    await auth.init();
    expect(auth.getSession()).toEqual(fromService("stored"));
    expect(notified).toHaveBeenCalledTimes(1);
  });

  it("signs out on the page at once, whatever the service says", async () => {
    const { auth, service, notified } = makeAuth();
    auth.applySupabaseSession(serviceSession("t"));
    notified.mockClear();
    const pending = deferred<{ error: unknown }>();
    service.signOut.mockReturnValueOnce(pending.promise);
    const done = auth.signOut();
    expect(auth.getSession()).toBeNull();
    expect(notified).toHaveBeenCalledTimes(1);
    pending.reject(new TypeError("Failed to fetch"));
    await expect(done).resolves.toBeUndefined();
  });
});

describe("e-mailed code", () => {
  it("asks for a code with the trimmed address and the service origin as redirect", async () => {
    const { auth, service } = makeAuth();
    await auth.requestEmailOtp("  p@x.example ");
    expect(service.signInWithOtp).toHaveBeenCalledWith({
      email: "p@x.example",
      options: { shouldCreateUser: true, emailRedirectTo: `${ORIGIN}/` },
    });
  });

  it.each([
    ["blank e-mail for a code", (a: AuthClient) => a.requestEmailOtp("   "), MESSAGES.emailMissing],
    ["blank e-mail for verify", (a: AuthClient) => a.verifyEmailOtp(" ", "123456"), MESSAGES.emailOrCodeMissing],
    ["blank code for verify", (a: AuthClient) => a.verifyEmailOtp("p@x.example", " \t"), MESSAGES.emailOrCodeMissing],
  ])("refuses a %s without asking the service", async (_name, call, message) => {
    const { auth, service } = makeAuth();
    await expect(call(auth)).rejects.toThrow(message);
    expect(service.signInWithOtp).not.toHaveBeenCalled();
    expect(service.verifyOtp).not.toHaveBeenCalled();
  });

  it("passes the service's refusal of a code request on", async () => {
    const { auth, service, serviceError } = makeAuth();
    service.signInWithOtp.mockResolvedValueOnce({
      data: { user: null, session: null },
      error: serviceError("Email rate limit exceeded"),
    });
    await expect(auth.requestEmailOtp("p@x.example")).rejects.toThrow("Email rate limit exceeded");
  });

  it("verifies a code without checking its shape, and signs in", async () => {
    const { auth, service } = makeAuth();
    await expect(auth.verifyEmailOtp("p@x.example", "12")).rejects.toThrow("Token has expired or is invalid");
    expect(auth.getSession()).toBeNull();
    await auth.verifyEmailOtp(" p@x.example ", " 123456 ");
    expect(service.verifyOtp).toHaveBeenLastCalledWith({ email: "p@x.example", token: "123456", type: "email" });
    expect(auth.getSession()).toEqual({ userId: "user-1", email: "p@x.example", accessToken: "otp-token" });
  });
});

describe("Google in the browser", () => {
  it("opens the sign-in page with the receiver, then completes the handoff it delivers", async () => {
    const delivered = deferred<string | null>();
    const bridge = fakeBridge({
      startOAuthLoopback: vi.fn(async () => ({ port: 51234, state: "ab/c d+e" })),
      awaitOAuthLoopback: vi.fn(() => delivered.promise),
    });
    const { auth, service, notified } = makeAuth(bridge);
    const opened = deferred<void>();
    const opener = vi.fn(() => opened.promise);

    const started = auth.startExternalGoogleOAuth(opener);
    const url = `${ORIGIN}/tavlo?desktop_port=51234&desktop_state=ab%2Fc%20d%2Be`;
    await vi.waitFor(() => expect(opener).toHaveBeenCalledWith(url));
    // The wait starts only once the browser was asked to open.
    expect(bridge.awaitOAuthLoopback).not.toHaveBeenCalled();
    opened.resolve();
    await expect(started).resolves.toBe(url);
    expect(bridge.awaitOAuthLoopback).toHaveBeenCalledWith(51234, "ab/c d+e");
    expect(auth.getSession()).toBeNull();

    delivered.resolve(`tavlo-session:${base64Url({ access_token: "acc", refresh_token: "ref" })}`);
    await vi.waitFor(() => expect(auth.getSession()).toEqual(fromService("acc")));
    expect(notified).toHaveBeenCalledTimes(1);
    expect(service.signInWithOAuth).not.toHaveBeenCalled();
  });

  it.each([
    ["nothing arrives", async () => null],
    ["the wait fails", async () => Promise.reject(new Error("OAuth loopback wait failed: boom"))],
    ["the delivered text is junk", async () => "junk that is no token"],
  ])("stays quiet when %s", async (_name, wait) => {
    const bridge = fakeBridge({
      startOAuthLoopback: vi.fn(async () => ({ port: 4000, state: "s" })),
      awaitOAuthLoopback: vi.fn(wait),
    });
    const { auth, notified } = makeAuth(bridge);
    await expect(auth.startExternalGoogleOAuth(vi.fn())).resolves.toBe(`${ORIGIN}/tavlo?desktop_port=4000&desktop_state=s`);
    await vi.waitFor(() => expect(bridge.awaitOAuthLoopback).toHaveBeenCalled());
    await new Promise((r) => setTimeout(r, 0));
    expect(notified).not.toHaveBeenCalled();
  });

  it.each([
    ["the receiver cannot start", vi.fn(async () => Promise.reject(new Error("OAuth loopback startup failed: x")))],
    ["the receiver has no port", vi.fn(async () => ({ port: 0, state: "s" }))],
  ])("falls back to the provider URL when %s", async (_name, start) => {
    const bridge = fakeBridge({ startOAuthLoopback: start });
    const { auth, service } = makeAuth(bridge);
    const opener = vi.fn();
    const url = await auth.startExternalGoogleOAuth(opener);
    expect(url).toBe("https://auth.tavlo.example/authorize?provider=google");
    expect(opener).toHaveBeenCalledWith(url);
    expect(service.signInWithOAuth).toHaveBeenCalledWith({
      provider: "google",
      options: { skipBrowserRedirect: true, redirectTo: `${ORIGIN}/` },
    });
    expect(bridge.awaitOAuthLoopback).not.toHaveBeenCalled();
  });

  it("opens through the bridge by default and passes its error on", async () => {
    const bridge = fakeBridge({
      openExternalUrl: vi.fn(async () => Promise.reject(new Error("Failed to open browser: No such file"))),
    });
    const { auth } = makeAuth(bridge);
    await expect(auth.startExternalGoogleOAuth()).rejects.toThrow("Failed to open browser: No such file");
    expect(bridge.openExternalUrl).toHaveBeenCalledWith("https://auth.tavlo.example/authorize?provider=google");
  });

  it("reports a provider answer without URL, or the service's error", async () => {
    const { auth, service, serviceError } = makeAuth();
    service.signInWithOAuth.mockResolvedValueOnce({ data: { provider: "google", url: null }, error: null });
    await expect(auth.startExternalGoogleOAuth(vi.fn())).rejects.toThrow(MESSAGES.noOAuthUrl);
    service.signInWithOAuth.mockResolvedValueOnce({
      data: { provider: "google", url: null },
      error: serviceError("Unsupported provider: provider is not enabled"),
    });
    await expect(auth.startExternalGoogleOAuth(vi.fn())).rejects.toThrow("Unsupported provider: provider is not enabled");
  });
});

describe("the service client, loaded on first need", () => {
  function lazyAuth(stored: Record<string, string> = {}) {
    const fake = fakeService();
    const items = new Map(Object.entries(stored));
    const storage = {
      getItem: (key: string) => items.get(key) ?? null,
      setItem: (key: string, value: string) => void items.set(key, value),
      removeItem: (key: string) => void items.delete(key),
    };
    const loadService = vi.fn(async (_options: GoTrueClientOptions) => fake.client);
    const auth = new AuthClient({
      loadService,
      storage,
      bridge: fakeBridge(),
      serviceOrigin: ORIGIN,
      confirmStoredSessionAfterMs: 0,
    });
    return { ...fake, auth, loadService };
  }

  it("starts signed out without loading it when nothing is stored", async () => {
    const { auth, loadService, service } = lazyAuth();
    await auth.init();
    expect(auth.getSession()).toBeNull();
    expect(loadService).not.toHaveBeenCalled();
    expect(auth.client).toBeNull();
    expect(service.getSession).not.toHaveBeenCalled();
  });

  it("loads it at start to restore a stored session, with the session options", async () => {
    const { auth, loadService, service } = lazyAuth({ [AUTH_STORAGE_KEY]: "{}" });
    service.getSession.mockResolvedValueOnce({ data: { session: serviceSession("stored") }, error: null });
    await auth.init();
    expect(loadService).toHaveBeenCalledTimes(1);
    expect(loadService.mock.calls[0][0]).toMatchObject({
      storageKey: AUTH_STORAGE_KEY,
      persistSession: true,
      autoRefreshToken: true,
      detectSessionInUrl: true,
    });
    expect(service.onAuthStateChange).toHaveBeenCalledTimes(1);
    expect(auth.getSession()).toEqual(fromService("stored"));
  });

  describe("a stored session at start", () => {
    const now = Date.now();
    const stored = (fields: Record<string, unknown>) =>
      JSON.stringify({ ...serviceSession("stored"), expires_at: Math.floor(now / 1000) + 3600, ...fields });

    function startingAuth(text: string) {
      const made = lazyAuth({ [AUTH_STORAGE_KEY]: text });
      const loading = deferred<AuthServiceClient>();
      made.loadService.mockReturnValueOnce(loading.promise);
      made.service.getSession.mockResolvedValue({ data: { session: serviceSession("confirmed") }, error: null });
      return { ...made, loaded: () => loading.resolve(made.client) };
    }

    it("is the producer's at once when whole and not near its end; the service confirms it after", async () => {
      const { auth, loaded, loadService } = startingAuth(stored({}));
      await auth.init();
      expect(auth.getSession()).toEqual(fromService("stored"));
      await vi.waitFor(() => expect(loadService).toHaveBeenCalledTimes(1));
      loaded();
      await vi.waitFor(() => expect(auth.getSession()).toEqual(fromService("confirmed")));
    });

    it.each([
      ["near its end", stored({ expires_at: Math.floor(now / 1000) + 60 }), fromService("confirmed")],
      ["without a refresh token", stored({ refresh_token: "" }), fromService("confirmed")],
      ["without a user", stored({ user: null }), fromService("confirmed")],
      ["without an expiry", stored({ expires_at: "soon" }), fromService("confirmed")],
      ["not a session", "{}", fromService("confirmed")],
      ["not JSON", "{", fromService("confirmed")],
    ])("%s, waits for the service", async (_, text, expected) => {
      const { auth, loaded } = startingAuth(text);
      let settled = false;
      const init = auth.init().then(() => (settled = true));
      await new Promise((resolve) => setTimeout(resolve, 0));
      expect(settled).toBe(false);
      expect(auth.getSession()).toBeNull();
      loaded();
      await init;
      expect(auth.getSession()).toEqual(expected);
    });

    it("stays signed out when the producer signs out before the service has answered", async () => {
      const { auth, loaded, loadService, service } = startingAuth(stored({}));
      await auth.init();
      await vi.waitFor(() => expect(loadService).toHaveBeenCalledTimes(1));
      const signingOut = auth.signOut();
      expect(auth.getSession()).toBeNull();
      loaded();
      await signingOut;
      await vi.waitFor(() => expect(service.getSession).toHaveBeenCalled());
      await new Promise((resolve) => setTimeout(resolve, 0));
      expect(auth.getSession()).toBeNull();
    });
  });

  it("loads it once for actions that need it, also when they overlap", async () => {
    const { auth, loadService, service } = lazyAuth();
    await auth.init();
    await Promise.all([auth.requestEmailOtp("p@x.example"), auth.startExternalGoogleOAuth(vi.fn())]);
    await auth.verifyEmailOtp("p@x.example", "123456");
    expect(loadService).toHaveBeenCalledTimes(1);
    expect(service.onAuthStateChange).toHaveBeenCalledTimes(1);
    expect(auth.getSession()?.accessToken).toBe("otp-token");
  });

  it("does without it where the page alone decides", async () => {
    const { auth, loadService } = lazyAuth();
    await expect(auth.requestEmailOtp("  ")).rejects.toThrow(MESSAGES.emailMissing);
    await expect(auth.completeOAuthHandoff("prose, not a token")).rejects.toThrow(MESSAGES.handoffUnparsable);
    await auth.completeOAuthHandoff("abcdefghijklmnopq");
    expect(auth.getSession()?.userId).toBe("handoff-session");
    expect(loadService).not.toHaveBeenCalled();
  });

  it("fails the action when loading fails, and tries again on the next one", async () => {
    const { auth, loadService, service } = lazyAuth();
    loadService.mockRejectedValueOnce(new TypeError("Importing a module script failed."));
    await expect(auth.requestEmailOtp("p@x.example")).rejects.toThrow("Importing a module script failed.");
    await auth.requestEmailOtp("p@x.example");
    expect(loadService).toHaveBeenCalledTimes(2);
    expect(service.signInWithOtp).toHaveBeenCalledTimes(1);
  });

  it("asks the service to sign out also a session it has not seen", async () => {
    const { auth, loadService, service } = lazyAuth();
    await auth.completeOAuthHandoff("abcdefghijklmnopq");
    await auth.signOut();
    expect(auth.getSession()).toBeNull();
    expect(loadService).toHaveBeenCalledTimes(1);
    expect(service.signOut).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["tavlo://app/index.html", false],
    ["tavlo://app/index.html#access_token=a&refresh_token=r", true],
    ["https://app.tavlo.example/?code=abc", true],
    ["https://app.tavlo.example/#error=access_denied&error_description=No", true],
    ["https://app.tavlo.example/?error_code=otp_expired", true],
    ["https://app.tavlo.example/?codex=1&xcode=2", false],
    ["https://app.tavlo.example/#code=", false],
    [undefined, false],
    ["not a URL", false],
  ])("reads %s as carrying a sign-in: %s", (href, expected) => {
    expect(addressCarriesSignIn(href)).toBe(expected);
  });
});

describe("refreshSession", () => {
  it("renews the service session and tells the listeners", async () => {
    const { auth, service, notified } = makeAuth();
    await auth.completeOAuthHandoff("access_token=acc-1&refresh_token=ref-1");
    notified.mockClear();
    await auth.refreshSession();
    expect(service.refreshSession).toHaveBeenCalledTimes(1);
    expect(auth.getSession()).toEqual(fromService("renewed-token"));
    expect(notified).toHaveBeenCalledTimes(1);
  });

  it("fails with the service's message and keeps the session", async () => {
    const { auth, service, serviceError } = makeAuth();
    await auth.completeOAuthHandoff("access_token=acc-1&refresh_token=ref-1");
    service.refreshSession.mockResolvedValueOnce({ data: { session: null, user: null }, error: serviceError("Invalid Refresh Token: Already Used") });
    await expect(auth.refreshSession()).rejects.toThrow("Invalid Refresh Token: Already Used");
    expect(auth.getSession()).toEqual(fromService("acc-1"));
  });

  it("refuses a pasted token, which has nothing to renew it with", async () => {
    const { auth, service } = makeAuth();
    await auth.completeOAuthHandoff("abcdefghijklmnopq");
    await expect(auth.refreshSession()).rejects.toThrow("A pasted sign-in token cannot be renewed.");
    expect(service.refreshSession).not.toHaveBeenCalled();
  });
});
