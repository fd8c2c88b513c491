// The signed-in session lives outside page storage: the shell keeps it in the system keyring,
// or in a file only the producer can read when no keyring answers.
import type { SupportedStorage } from "@supabase/auth-js";
import type { NativeBridge } from "../native/bridge";
import type { AuthStorageItem, SessionStorageKind } from "../native/types";
import { takeEarlyRead } from "./earlySession";

export const FILE_STORAGE_NOTICE = "Session stored in a private file: no system keyring found";

/** Remembers where the shell last said the session is kept, for the account dialog. */
export class StorageNotice {
  private kind: SessionStorageKind | null = null;
  private readonly listeners = new Set<() => void>();

  get text(): string | null {
    return this.kind === "file" ? FILE_STORAGE_NOTICE : null;
  }

  note(kind: SessionStorageKind): void {
    if (kind === this.kind) return;
    this.kind = kind;
    for (const listener of [...this.listeners]) listener();
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }
}

export const storageNotice = new StorageNotice();

// Every item is read from the shell once a page's life: the service library reads the session
// again as it starts, right after the sidebar looked whether one is stored, and each read is a
// keyring round trip on the start path. Only this page writes the items, so what it last read
// or wrote is what the shell holds. The first read of a key takes boot's early read of it when
// there is one; a write drops that read unseen.
export function keyringStorage(
  bridge: NativeBridge,
  notice: StorageNotice = storageNotice,
  earlyRead: (key: string) => Promise<AuthStorageItem> | null = takeEarlyRead,
): SupportedStorage {
  const known = new Map<string, string | null>();
  return {
    async getItem(key) {
      if (known.has(key)) return known.get(key) ?? null;
      const early = earlyRead(key);
      const item = (early && (await early.catch(() => null))) ?? (await bridge.authStorageGet(key));
      notice.note(item.storage);
      known.set(key, item.value);
      return item.value;
    },
    async setItem(key, value) {
      void earlyRead(key)?.catch(() => undefined);
      known.delete(key);
      notice.note((await bridge.authStorageSet(key, value)).storage);
      known.set(key, value);
    },
    async removeItem(key) {
      void earlyRead(key)?.catch(() => undefined);
      known.delete(key);
      notice.note((await bridge.authStorageSet(key, null)).storage);
      known.set(key, null);
    },
  };
}

/**
 * Moves a session that an earlier version kept in page storage into the keyring, so nobody is
 * signed out by the upgrade. An item leaves page storage only once the keyring holds it.
 */
export async function moveSessionOutOfPageStorage(
  page: Pick<Storage, "getItem" | "removeItem"> | null,
  keys: readonly string[],
  target: SupportedStorage,
): Promise<void> {
  if (!page) return;
  for (const key of keys) {
    let value: string | null;
    try {
      value = page.getItem(key);
    } catch {
      return;
    }
    if (value === null) continue;
    try {
      await target.setItem(key, value);
    } catch {
      // Left where it was: the producer stays signed in and the move is tried at next start.
      return;
    }
    page.removeItem(key);
  }
}
