// Test doubles of the auth service client and the native bridge, for the auth tests.
import type { Session } from "@supabase/auth-js";
import { vi } from "vitest";
import type { NativeBridge } from "../native/bridge";
import { AuthClient, type AuthServiceClient } from "./authClient";

export const ORIGIN = "https://svc.tavlo.example";

export function serviceSession(accessToken: string, email: string | undefined = "p@x.example"): Session {
  return {
    access_token: accessToken,
    refresh_token: `refresh-of-${accessToken}`,
    expires_in: 3600,
    token_type: "bearer",
    user: { id: "user-1", email, app_metadata: {}, user_metadata: {}, aud: "authenticated", created_at: "" },
  } as Session;
}

type ChangeHandler = (event: string, session: Session | null) => void;

/** An auth service answering from a small script; every call is a vi.fn to inspect. */
export function fakeService() {
  let onChange: ChangeHandler | undefined;
  const serviceError = (message: string) => ({ message, status: 400, name: "AuthApiError" });
  const service = {
    getSession: vi.fn(async () => ({ data: { session: null as Session | null }, error: null })),
    onAuthStateChange: vi.fn((handler: ChangeHandler) => {
      onChange = handler;
      return { data: { subscription: { id: "1", callback: handler, unsubscribe: () => undefined } } };
    }),
    signInWithOtp: vi.fn(async (_: unknown) => ({ data: { user: null, session: null }, error: null as unknown })),
    verifyOtp: vi.fn(async (params: { email: string; token: string }) =>
      params.token === "123456"
        ? { data: { session: serviceSession("otp-token", params.email), user: null }, error: null }
        : { data: { session: null, user: null }, error: serviceError("Token has expired or is invalid") },
    ),
    signInWithOAuth: vi.fn(async (_: unknown) => ({
      data: { provider: "google", url: "https://auth.tavlo.example/authorize?provider=google" as string | null },
      error: null as unknown,
    })),
    setSession: vi.fn(async (tokens: { access_token: string; refresh_token: string }) =>
      tokens.refresh_token === "bad"
        ? { data: { session: null, user: null }, error: serviceError("Invalid Refresh Token: Refresh Token Not Found") }
        : { data: { session: serviceSession(tokens.access_token), user: null }, error: null },
    ),
    exchangeCodeForSession: vi.fn(async (code: string) =>
      code === "expired"
        ? { data: { session: null, user: null }, error: serviceError("invalid flow state, no valid flow state found") }
        : { data: { session: serviceSession(`from-code-${code}`), user: null }, error: null },
    ),
    refreshSession: vi.fn(async () => ({
      data: { session: serviceSession("renewed-token") as Session | null, user: null },
      error: null as unknown,
    })),
    signOut: vi.fn(async () => ({ error: null as unknown })),
  };
  return {
    service,
    serviceError,
    client: service as unknown as AuthServiceClient,
    /** A change event from inside the service (refresh, sign-in, sign-out). */
    emit: (session: Session | null) => onChange?.("TOKEN_REFRESHED", session),
  };
}

export function fakeBridge(overrides: Partial<NativeBridge> = {}): NativeBridge {
  const rejects = (name: string) => vi.fn(async () => Promise.reject(new Error(`${name} not scripted`)));
  return {
    isDesktopShell: vi.fn(() => true),
    setAlwaysOnTop: vi.fn(async (pinned: boolean) => pinned),
    getAlwaysOnTop: vi.fn(async () => false),
    checkFlDoctor: rejects("checkFlDoctor"),
    runOneClickSetup: rejects("runOneClickSetup"),
    openAgentProject: rejects("openAgentProject"),
    manageSampleFolders: rejects("manageSampleFolders"),
    mcpGetManual: vi.fn(async () => ""),
    mcpCreateCheckpoint: rejects("mcpCreateCheckpoint"),
    mcpRevertCheckpoint: rejects("mcpRevertCheckpoint"),
    mcpExecuteRun: rejects("mcpExecuteRun"),
    readLocalAudioBase64: rejects("readLocalAudioBase64"),
    openExternalUrl: vi.fn(async () => undefined),
    revealRenderFile: rejects("revealRenderFile"),
    startOAuthLoopback: rejects("startOAuthLoopback"),
    awaitOAuthLoopback: vi.fn(async () => null),
    onNativeFileDrop: vi.fn(async () => () => undefined),
    ...memoryKeyring(),
    ...overrides,
  } as NativeBridge;
}

export function makeAuth(bridge: NativeBridge = fakeBridge()) {
  const fake = fakeService();
  const auth = new AuthClient({ client: fake.client, bridge, serviceOrigin: ORIGIN });
  const notified = vi.fn();
  auth.subscribe(notified);
  return { ...fake, auth, bridge, notified };
}

/** Base64url of a JSON value, unpadded, as the sign-in page writes it. */
export function base64Url(value: unknown, padded = false): string {
  const bytes = new TextEncoder().encode(JSON.stringify(value));
  const text = btoa(String.fromCharCode(...bytes)).replace(/\+/g, "-").replace(/\//g, "_");
  return padded ? text : text.replace(/=+$/, "");
}

/** A promise settled from outside. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** The shell's session storage, in memory. */
export function memoryKeyring(items = new Map<string, string>()) {
  return {
    authStorageGet: vi.fn(async (key: string) => ({ value: items.get(key) ?? null, storage: "keyring" as const })),
    authStorageSet: vi.fn(async (key: string, value: string | null) => {
      if (value === null) items.delete(key);
      else items.set(key, value);
      return { storage: "keyring" as const };
    }),
  };
}
