// The texts a browser sign-in can hand back to the sidebar, delivered by the loopback receiver
// or pasted by the producer. Each parser answers null when its form does not apply.

export const SESSION_HANDOFF_PREFIX = "tavlo-session:";

export interface SessionHandoff {
  accessToken: string;
  refreshToken?: string;
  email?: string;
}

export interface TokenPair {
  accessToken: string;
  refreshToken: string;
}

/** decodeURIComponent that keeps text with a malformed escape as it is. */
export function percentDecode(value: string): string {
  try {
    return decodeURIComponent(value);
  } catch {
    return value;
  }
}

function decodeBase64Url(text: string): string | null {
  if (!/^[A-Za-z0-9_-]+={0,2}$/.test(text)) return null;
  let base64 = text.replace(/-/g, "+").replace(/_/g, "/");
  while (base64.length % 4 !== 0) base64 += "=";
  try {
    const binary = atob(base64);
    const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
    return new TextDecoder().decode(bytes);
  } catch {
    return null;
  }
}

function trimmedText(value: unknown): string | undefined {
  if (typeof value !== "string") return undefined;
  const trimmed = value.trim();
  return trimmed === "" ? undefined : trimmed;
}

/** "tavlo-session:" followed by Base64url JSON with `access_token` and optional `refresh_token`, `email`. */
export function parseSessionHandoffToken(text: string): SessionHandoff | null {
  const trimmed = text.trim();
  if (!trimmed.startsWith(SESSION_HANDOFF_PREFIX)) return null;
  const encoded = trimmed.slice(SESSION_HANDOFF_PREFIX.length).trim();
  if (encoded === "") return null;
  const decoded = decodeBase64Url(encoded);
  if (decoded === null) return null;
  let payload: unknown;
  try {
    payload = JSON.parse(decoded);
  } catch {
    return null;
  }
  if (typeof payload !== "object" || payload === null || Array.isArray(payload)) return null;
  const fields = payload as Record<string, unknown>;
  const accessToken = trimmedText(fields.access_token);
  if (!accessToken) return null;
  const handoff: SessionHandoff = { accessToken };
  const refreshToken = trimmedText(fields.refresh_token);
  const email = trimmedText(fields.email);
  if (refreshToken) handoff.refreshToken = refreshToken;
  if (email) handoff.email = email;
  return handoff;
}

/** The decoded `code` query parameter of a callback address (or of the receiver's "?code=..."). */
export function parseAuthorizationCode(text: string): string | null {
  const match = /[?&]code=([^&#\s]+)/.exec(text);
  return match ? percentDecode(match[1]) : null;
}

function parameter(text: string, name: string): string | null {
  const match = new RegExp(`(?:^|[#?&])${name}=([^&#\\s]+)`).exec(text);
  return match ? percentDecode(match[1]) : null;
}

/** `access_token` and `refresh_token` parameters, as in a redirect's fragment. */
export function parseTokenPair(text: string): TokenPair | null {
  const accessToken = parameter(text, "access_token");
  const refreshToken = parameter(text, "refresh_token");
  return accessToken !== null && refreshToken !== null ? { accessToken, refreshToken } : null;
}

const JWT_SHAPE = /^[A-Za-z0-9_.-]+\.[A-Za-z0-9_.-]+\.[A-Za-z0-9_.-]+$/;
const OPAQUE_TOKEN = /^[A-Za-z0-9_-]{16,}$/;

/** An access token on its own: an `access_token` parameter, a JWT-shaped text, or 16+ token characters. */
export function parseBareAccessToken(text: string): string | null {
  const fromParameter = parameter(text, "access_token");
  if (fromParameter !== null) return fromParameter;
  const trimmed = text.trim();
  return JWT_SHAPE.test(trimmed) || OPAQUE_TOKEN.test(trimmed) ? trimmed : null;
}
