// A returning producer first waits on the stored session, a keyring round trip: boot starts it
// while the sidebar's code is still loading, and the keyring storage takes the read's answer as
// its first read of that key.
import { invokeCommand, isInsideShell } from "../native/bridge";
import type { AuthStorageItem } from "../native/types";

export const AUTH_STORAGE_KEY = "tavlo.auth.session";

const pending = new Map<string, Promise<AuthStorageItem>>();

export function readSessionEarly(): void {
  if (!isInsideShell()) return;
  const read = invokeCommand<AuthStorageItem>("auth_storage_get", { key: AUTH_STORAGE_KEY });
  // A failed read is left to the sidebar's own, which reports it.
  read.catch(() => undefined);
  pending.set(AUTH_STORAGE_KEY, read);
}

/** The early read of `key`, handed out once; null when none is waiting. */
export function takeEarlyRead(key: string): Promise<AuthStorageItem> | null {
  const read = pending.get(key) ?? null;
  pending.delete(key);
  return read;
}
