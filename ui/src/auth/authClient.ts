// The session as the page sees it, and every way of getting one: e-mailed codes, Google in the
// system browser (handed back through the loopback receiver or pasted), and restore at start.
import type { GoTrueClient, GoTrueClientOptions, Session, SupportedStorage } from "@supabase/auth-js";
import { getNativeBridge, type NativeBridge } from "../native/bridge";
import { AUTH_PUBLISHABLE_KEY, AUTH_URL, SERVICE_ORIGIN } from "../settings";
import {
  parseAuthorizationCode,
  parseBareAccessToken,
  parseSessionHandoffToken,
  parseTokenPair,
} from "./handoff";
import { keyringStorage, moveSessionOutOfPageStorage } from "./keyringStorage";
import { AUTH_STORAGE_KEY } from "./earlySession";

export { AUTH_STORAGE_KEY };

export interface SessionSnapshot {
  userId: string;
  email?: string;
  accessToken: string;
}

/** The auth-service operations the page relies on. */
export type AuthServiceClient = Pick<
  GoTrueClient,
  | "getSession"
  | "onAuthStateChange"
  | "signInWithOtp"
  | "verifyOtp"
  | "signInWithOAuth"
  | "setSession"
  | "exchangeCodeForSession"
  | "refreshSession"
  | "signOut"
>;

export type UrlOpener = (url: string) => Promise<void> | void;

/** Builds the auth-service client from its options; loaded on first need. */
export type AuthServiceLoader = (options: GoTrueClientOptions) => Promise<AuthServiceClient>;

/** What the sidebar needs of an auth client; `AuthClient` is the real one. */
export interface AuthClientLike {
  init(): Promise<void>;
  getSession(): SessionSnapshot | null;
  subscribe(listener: () => void): () => void;
  requestEmailOtp(email: string): Promise<void>;
  verifyEmailOtp(email: string, code: string): Promise<void>;
  startExternalGoogleOAuth(opener?: UrlOpener): Promise<string>;
  completeOAuthHandoff(text: string): Promise<void>;
  signOut(): Promise<void>;
  /** Renews the access token now, for a request the gateway refused with 401. */
  refreshSession?(): Promise<void>;
}

export interface AuthClientOptions {
  /** An auth-service client to use instead of building one (tests). */
  client?: AuthServiceClient;
  /** How the auth-service client is built when first needed; the service library by default. */
  loadService?: AuthServiceLoader;
  /** How long a stored session used at start waits before the service library confirms it. */
  confirmStoredSessionAfterMs?: number;
  bridge?: NativeBridge;
  serviceOrigin?: string;
  authUrl?: string;
  publishableKey?: string;
  /** Where the session persists; the shell's keyring inside the desktop app, else page storage. */
  storage?: SupportedStorage;
  /** Page storage an earlier version kept the session in (moved out once at start). */
  legacyStorage?: Pick<Storage, "getItem" | "removeItem"> | null;
  fetch?: typeof fetch;
}

export const DEFAULT_AUTH_URL = "https://project.auth.tavlo.example";
export const DEFAULT_AUTH_PUBLISHABLE_KEY = "tavlo-publishable-key-placeholder";
export const DEFAULT_SERVICE_ORIGIN = "https://app.tavlo.example";
/** Every key the service library stores under. */
export const AUTH_STORAGE_KEYS = [AUTH_STORAGE_KEY, `${AUTH_STORAGE_KEY}-user`, `${AUTH_STORAGE_KEY}-code-verifier`] as const;
export const HANDOFF_USER_ID = "handoff-session";

export const MESSAGES = {
  emailMissing: "Enter your email address.",
  emailOrCodeMissing: "Enter both your email and 6-digit verification code.",
  noOAuthUrl: "Supabase did not return an OAuth redirect URL.",
  handoffMissing: "Paste the sign-in callback URL or access token from your browser.",
  handoffUnparsable: "Could not parse OAuth callback link or token.",
} as const;

function setting(value: string | undefined, fallback: string): string {
  const trimmed = (value ?? "").trim();
  return trimmed === "" ? fallback : trimmed;
}

function withoutTrailingSlash(url: string): string {
  return url.replace(/\/+$/, "");
}

function memoryStorage(): SupportedStorage {
  const items = new Map<string, string>();
  return {
    getItem: (key) => items.get(key) ?? null,
    setItem: (key, value) => void items.set(key, value),
    removeItem: (key) => void items.delete(key),
  };
}

function pageLocalStorage(): Storage | null {
  try {
    if (typeof globalThis.localStorage !== "undefined" && globalThis.localStorage !== null) {
      return globalThis.localStorage;
    }
  } catch {
    // Storage access can throw where the page is not allowed to keep data.
  }
  return null;
}

function failure(error: { message: string }): Error {
  return new Error(error.message);
}

// The service library is the largest part of the page's code, and a signed-out sidebar at
// rest needs none of it: it is fetched when a session is stored or the producer signs in.
const loadServiceLibrary: AuthServiceLoader = async (options) => {
  const { GoTrueClient } = await import("@supabase/auth-js");
  return new GoTrueClient(options);
};

async function readStoredSession(storage: SupportedStorage): Promise<string | null> {
  try {
    return await storage.getItem(AUTH_STORAGE_KEY);
  } catch {
    return null;
  }
}

// Well past the service library's own refresh margin, so a session used at once is never one
// it would renew first.
const STORED_SESSION_MARGIN_MS = 5 * 60 * 1000;
// Loading the library is main-thread work: it waits until the sidebar has answered the
// producer's first keystrokes. Well inside the margin above.
const CONFIRM_STORED_SESSION_AFTER_MS = 1500;

/** The stored session when it is whole and not near its end; null leaves it to the service. */
function storedSessionUsableNow(text: string, nowMs: number): Session | null {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return null;
  }
  if (parsed === null || typeof parsed !== "object") return null;
  const session = parsed as Partial<Session>;
  const whole =
    typeof session.access_token === "string" &&
    session.access_token !== "" &&
    typeof session.refresh_token === "string" &&
    session.refresh_token !== "" &&
    typeof session.expires_at === "number" &&
    typeof session.user?.id === "string";
  if (!whole || session.expires_at! * 1000 - nowMs < STORED_SESSION_MARGIN_MS) return null;
  return session as Session;
}

// What the service looks for in the page's address to take a sign-in from it.
const ADDRESS_SIGN_IN_PARAMETERS = ["access_token", "error", "error_description", "error_code", "code"];

export function addressCarriesSignIn(href: string | undefined): boolean {
  if (!href) return false;
  try {
    const url = new URL(href);
    const params = new URLSearchParams(url.hash.replace(/^#/, ""));
    url.searchParams.forEach((value, key) => params.set(key, value));
    return ADDRESS_SIGN_IN_PARAMETERS.some((key) => Boolean(params.get(key)));
  } catch {
    return false;
  }
}

export class AuthClient implements AuthClientLike {
  private loaded: AuthServiceClient | null = null;
  private loading: Promise<AuthServiceClient> | null = null;
  private snapshot: SessionSnapshot | null = null;
  private readonly listeners = new Set<() => void>();
  private readonly bridge: NativeBridge;
  private readonly serviceOrigin: string;
  private readonly storage: SupportedStorage;
  private readonly legacyStorage: Pick<Storage, "getItem" | "removeItem"> | null;
  private readonly serviceOptions: GoTrueClientOptions;
  private readonly loadService: AuthServiceLoader;
  private readonly confirmAfterMs: number;

  constructor(options: AuthClientOptions = {}) {
    this.bridge = options.bridge ?? getNativeBridge();
    this.serviceOrigin = withoutTrailingSlash(setting(options.serviceOrigin ?? SERVICE_ORIGIN, DEFAULT_SERVICE_ORIGIN));
    const inShell = this.bridge.isDesktopShell();
    // Tokens never go to page storage inside the app: WebKit keeps it as a plain file.
    this.storage =
      options.storage ?? (inShell ? keyringStorage(this.bridge) : (pageLocalStorage() ?? memoryStorage()));
    this.legacyStorage = options.legacyStorage !== undefined ? options.legacyStorage : inShell ? pageLocalStorage() : null;
    this.serviceOptions = {
      url: `${withoutTrailingSlash(setting(options.authUrl ?? AUTH_URL, DEFAULT_AUTH_URL))}/auth/v1`,
      headers: { apikey: setting(options.publishableKey ?? AUTH_PUBLISHABLE_KEY, DEFAULT_AUTH_PUBLISHABLE_KEY) },
      storageKey: AUTH_STORAGE_KEY,
      storage: this.storage,
      persistSession: true,
      autoRefreshToken: true,
      detectSessionInUrl: true,
      ...(options.fetch ? { fetch: options.fetch } : {}),
    };
    this.loadService = options.loadService ?? loadServiceLibrary;
    this.confirmAfterMs = options.confirmStoredSessionAfterMs ?? CONFIRM_STORED_SESSION_AFTER_MS;
    if (options.client) this.adopt(options.client);
  }

  /** The auth-service client, once it has been needed. */
  get client(): AuthServiceClient | null {
    return this.loaded;
  }

  async init(): Promise<void> {
    await moveSessionOutOfPageStorage(this.legacyStorage, AUTH_STORAGE_KEYS, this.storage);
    const signInInAddress = addressCarriesSignIn(globalThis.location?.href);
    const stored = this.loaded ? null : await readStoredSession(this.storage);
    // Without a stored session or a sign-in in the address the service could only answer none.
    if (!this.loaded && stored === null && !signInInAddress) {
      this.applySupabaseSession(null);
      return;
    }
    // Loading and starting the service library is most of a returning producer's wait: a
    // stored session it would use as it is, is used at once, and the library confirms it a
    // little later unless something else has set the session since.
    const usable = stored !== null && !signInInAddress ? storedSessionUsableNow(stored, Date.now()) : null;
    if (usable) {
      this.applySupabaseSession(usable);
      const applied = this.snapshot;
      setTimeout(() => {
        if (this.snapshot !== applied) return;
        void this.service()
          .then((service) => service.getSession())
          .then(({ data }) => {
            if (this.snapshot === applied) this.applySupabaseSession(data.session ?? null);
          })
          .catch(() => undefined);
      }, this.confirmAfterMs);
      return;
    }
    const { data } = await (await this.service()).getSession();
    this.applySupabaseSession(data.session ?? null);
  }

  getSession(): SessionSnapshot | null {
    return this.snapshot;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  applySupabaseSession(session: Session | null): void {
    const next: SessionSnapshot | null = session
      ? {
          userId: session.user?.id ?? "",
          ...(session.user?.email ? { email: session.user.email } : {}),
          accessToken: session.access_token,
        }
      : null;
    const current = this.snapshot;
    const changed =
      current?.userId !== next?.userId ||
      current?.accessToken !== next?.accessToken ||
      current?.email !== next?.email;
    this.snapshot = next;
    if (changed) this.notify();
  }

  async requestEmailOtp(email: string): Promise<void> {
    const address = email.trim();
    if (address === "") throw new Error(MESSAGES.emailMissing);
    const { error } = await (await this.service()).signInWithOtp({
      email: address,
      options: { shouldCreateUser: true, emailRedirectTo: `${this.serviceOrigin}/` },
    });
    if (error) throw failure(error);
  }

  async verifyEmailOtp(email: string, code: string): Promise<void> {
    const address = email.trim();
    const token = code.trim();
    if (address === "" || token === "") throw new Error(MESSAGES.emailOrCodeMissing);
    const { data, error } = await (await this.service()).verifyOtp({ email: address, token, type: "email" });
    if (error) throw failure(error);
    if (data.session) this.applySupabaseSession(data.session);
  }

  async startExternalGoogleOAuth(opener: UrlOpener = (url) => this.bridge.openExternalUrl(url)): Promise<string> {
    let receiver: { port: number; state: string } | null = null;
    try {
      receiver = await this.bridge.startOAuthLoopback();
    } catch {
      // No receiver (for one, outside the desktop shell): the service's own Google page.
    }
    if (receiver && receiver.port > 0) {
      const { port, state } = receiver;
      const url = `${this.serviceOrigin}/tavlo?desktop_port=${port}&desktop_state=${encodeURIComponent(state)}`;
      await opener(url);
      // The producer may still paste instead; whichever handoff completes last wins.
      void this.bridge
        .awaitOAuthLoopback(port, state)
        .then((text) => (text ? this.completeOAuthHandoff(text) : undefined))
        .catch(() => undefined);
      return url;
    }
    const { data, error } = await (await this.service()).signInWithOAuth({
      provider: "google",
      options: { skipBrowserRedirect: true, redirectTo: `${this.serviceOrigin}/` },
    });
    if (error) throw failure(error);
    if (!data?.url) throw new Error(MESSAGES.noOAuthUrl);
    await opener(data.url);
    return data.url;
  }

  async completeOAuthHandoff(text: string): Promise<void> {
    const trimmed = text.trim();
    if (trimmed === "") throw new Error(MESSAGES.handoffMissing);

    const handoff = parseSessionHandoffToken(trimmed);
    if (handoff) {
      if (handoff.refreshToken) {
        await this.setServiceSession(handoff.accessToken, handoff.refreshToken);
      } else {
        this.useHandoffToken(handoff.accessToken, handoff.email);
      }
      return;
    }

    const code = parseAuthorizationCode(trimmed);
    if (code !== null) {
      const { data, error } = await (await this.service()).exchangeCodeForSession(code);
      if (error) throw failure(error);
      this.applySupabaseSession(data.session);
      return;
    }

    const pair = parseTokenPair(trimmed);
    if (pair) {
      await this.setServiceSession(pair.accessToken, pair.refreshToken);
      return;
    }

    const bare = parseBareAccessToken(trimmed);
    if (bare !== null) {
      this.useHandoffToken(bare);
      return;
    }
    throw new Error(MESSAGES.handoffUnparsable);
  }

  async signOut(): Promise<void> {
    this.snapshot = null;
    this.notify();
    let failed = false;
    try {
      failed = (await (await this.service()).signOut()).error !== null;
    } catch {
      failed = true;
    }
    // The service keeps the stored session when it cannot be reached; drop it here, or the
    // next refresh or restart would sign the producer back in.
    if (failed) await this.forgetStoredSession();
  }

  async refreshSession(): Promise<void> {
    // A handoff token came without its refresh token: there is nothing to renew it with.
    if (this.snapshot?.userId === HANDOFF_USER_ID) throw new Error("A pasted sign-in token cannot be renewed.");
    const { data, error } = await (await this.service()).refreshSession();
    if (error) throw failure(error);
    this.applySupabaseSession(data.session);
  }

  private service(): Promise<AuthServiceClient> {
    if (this.loaded) return Promise.resolve(this.loaded);
    this.loading ??= this.loadService(this.serviceOptions).then(
      (client) => this.adopt(client),
      (error: unknown) => {
        // A later attempt may load it still.
        this.loading = null;
        throw error;
      },
    );
    return this.loading;
  }

  private adopt(client: AuthServiceClient): AuthServiceClient {
    this.loaded = client;
    // Refreshes, sign-ins and sign-outs inside the service always win, also over a handoff.
    client.onAuthStateChange((_event, session) => this.applySupabaseSession(session));
    return client;
  }

  private async setServiceSession(accessToken: string, refreshToken: string): Promise<void> {
    const service = await this.service();
    const { data, error } = await service.setSession({ access_token: accessToken, refresh_token: refreshToken });
    if (error) throw failure(error);
    this.applySupabaseSession(data.session);
  }

  // Without a refresh token the session lives in page memory only: not stored, not refreshed.
  private useHandoffToken(accessToken: string, email?: string): void {
    this.snapshot = { userId: HANDOFF_USER_ID, ...(email ? { email } : {}), accessToken };
    this.notify();
  }

  private notify(): void {
    for (const listener of [...this.listeners]) listener();
  }

  private async forgetStoredSession(): Promise<void> {
    for (const key of AUTH_STORAGE_KEYS) {
      try {
        await this.storage.removeItem(key);
      } catch {
        // Nothing more can be done about storage that refuses.
      }
    }
  }
}
