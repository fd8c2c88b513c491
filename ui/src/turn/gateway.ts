// Where the Tavlo cloud gateway lives and how every request to it is authenticated.
import { SERVICE_ORIGIN } from "../settings";

export const DEFAULT_SERVICE_ORIGIN = "https://app.tavlo.example";

export type HttpTransport = (input: string, init?: RequestInit) => Promise<Response>;

// Bound lazily so that a transport installed after start-up (tests, polyfills) is used.
export const defaultTransport: HttpTransport = (input, init) => fetch(input, init);

export function serviceOrigin(setting: string = SERVICE_ORIGIN): string {
  const trimmed = setting.trim();
  return (trimmed === "" ? DEFAULT_SERVICE_ORIGIN : trimmed).replace(/\/+$/, "");
}

export function authHeaders(accessToken: string, extra: Record<string, string> = {}): Record<string, string> {
  return { ...extra, Authorization: `Bearer ${accessToken}` };
}

// The body's text, or the status text when the body is empty or cannot be read.
export async function failureDetail(response: Response): Promise<string> {
  let body = "";
  try {
    body = (await response.text()).trim();
  } catch {
    body = "";
  }
  return body !== "" ? body : response.statusText;
}
