import type { GoTrueClientOptions } from "@supabase/auth-js";
import { describe, expect, it, vi } from "vitest";
import { AUTH_STORAGE_KEY, AUTH_STORAGE_KEYS, AuthClient } from "./authClient";
import { FILE_STORAGE_NOTICE, StorageNotice, keyringStorage, moveSessionOutOfPageStorage } from "./keyringStorage";
import { ORIGIN, fakeBridge, fakeService, memoryKeyring, serviceSession } from "./testFakes";

function pageStorage(entries: Record<string, string> = {}) {
  const items = new Map(Object.entries(entries));
  return {
    items,
    getItem: vi.fn((key: string) => items.get(key) ?? null),
    removeItem: vi.fn((key: string) => void items.delete(key)),
  };
}

describe("the keyring storage adapter", () => {
  it("reads, writes and removes through the shell and remembers where the session is kept", async () => {
    const keyring = memoryKeyring();
    const notice = new StorageNotice();
    const storage = keyringStorage(fakeBridge(keyring), notice);
    await storage.setItem(AUTH_STORAGE_KEY, "session");
    expect(await storage.getItem(AUTH_STORAGE_KEY)).toBe("session");
    expect(notice.text).toBeNull();
    await storage.removeItem(AUTH_STORAGE_KEY);
    expect(keyring.authStorageSet).toHaveBeenLastCalledWith(AUTH_STORAGE_KEY, null);
    expect(await storage.getItem(AUTH_STORAGE_KEY)).toBeNull();
  });

  it("asks the shell for an item once, then answers from what it last read or wrote", async () => {
    const keyring = memoryKeyring();
    await keyring.authStorageSet(AUTH_STORAGE_KEY, "stored");
    const storage = keyringStorage(fakeBridge(keyring), new StorageNotice());
    expect(await storage.getItem(AUTH_STORAGE_KEY)).toBe("stored");
    expect(await storage.getItem(AUTH_STORAGE_KEY)).toBe("stored");
    expect(await storage.getItem(`${AUTH_STORAGE_KEY}-user`)).toBeNull();
    expect(await storage.getItem(`${AUTH_STORAGE_KEY}-user`)).toBeNull();
    expect(keyring.authStorageGet).toHaveBeenCalledTimes(2);
    await storage.setItem(AUTH_STORAGE_KEY, "renewed");
    expect(await storage.getItem(AUTH_STORAGE_KEY)).toBe("renewed");
    await storage.removeItem(AUTH_STORAGE_KEY);
    expect(await storage.getItem(AUTH_STORAGE_KEY)).toBeNull();
    expect(keyring.authStorageGet).toHaveBeenCalledTimes(2);
  });

  it("takes boot's early read as the first read of its key; a failed one falls back to the shell", async () => {
    const keyring = memoryKeyring();
    await keyring.authStorageSet(AUTH_STORAGE_KEY, "in the keyring");
    const notice = new StorageNotice();
    const early = new Map([[AUTH_STORAGE_KEY, Promise.resolve({ value: "read early", storage: "file" as const })]]);
    const take = (key: string) => {
      const read = early.get(key) ?? null;
      early.delete(key);
      return read;
    };
    const storage = keyringStorage(fakeBridge(keyring), notice, take);
    expect(await storage.getItem(AUTH_STORAGE_KEY)).toBe("read early");
    expect(notice.text).toBe(FILE_STORAGE_NOTICE);
    expect(keyring.authStorageGet).not.toHaveBeenCalled();

    early.set(`${AUTH_STORAGE_KEY}-user`, Promise.reject(new Error("Session storage read failed: locked")));
    expect(await storage.getItem(`${AUTH_STORAGE_KEY}-user`)).toBeNull();
    expect(keyring.authStorageGet).toHaveBeenCalledTimes(1);
  });

  it("drops an early read that a write overtook", async () => {
    const keyring = memoryKeyring();
    const early = new Map([[AUTH_STORAGE_KEY, Promise.resolve({ value: "stale", storage: "keyring" as const })]]);
    const take = (key: string) => {
      const read = early.get(key) ?? null;
      early.delete(key);
      return read;
    };
    const storage = keyringStorage(fakeBridge(keyring), new StorageNotice(), take);
    await storage.setItem(AUTH_STORAGE_KEY, "fresh");
    expect(await storage.getItem(AUTH_STORAGE_KEY)).toBe("fresh");
    expect(early.size).toBe(0);
  });

  it("asks the shell again after a write it refused", async () => {
    const keyring = memoryKeyring();
    const storage = keyringStorage(fakeBridge(keyring), new StorageNotice());
    expect(await storage.getItem(AUTH_STORAGE_KEY)).toBeNull();
    keyring.authStorageSet.mockRejectedValueOnce(new Error("Session storage write failed: locked"));
    await expect(storage.setItem(AUTH_STORAGE_KEY, "s")).rejects.toThrow("locked");
    expect(await storage.getItem(AUTH_STORAGE_KEY)).toBeNull();
    expect(keyring.authStorageGet).toHaveBeenCalledTimes(2);
  });

  it("says once that the session is in a private file when no keyring answers", async () => {
    const notice = new StorageNotice();
    const listener = vi.fn();
    notice.subscribe(listener);
    const storage = keyringStorage(
      fakeBridge({
        authStorageGet: vi.fn(async () => ({ value: "s", storage: "file" as const })),
        authStorageSet: vi.fn(async () => ({ storage: "file" as const })),
      }),
      notice,
    );
    await storage.setItem(AUTH_STORAGE_KEY, "s");
    await storage.getItem(AUTH_STORAGE_KEY);
    expect(notice.text).toBe(FILE_STORAGE_NOTICE);
    expect(listener).toHaveBeenCalledTimes(1);
  });

  it("passes the shell's refusal on", async () => {
    const storage = keyringStorage(
      fakeBridge({ authStorageGet: vi.fn(async () => Promise.reject(new Error("Refused session storage key x"))) }),
      new StorageNotice(),
    );
    await expect(storage.getItem("x")).rejects.toThrow("Refused session storage key x");
  });
});

describe("the move out of page storage", () => {
  it("moves every stored key into the keyring and leaves page storage without tokens", async () => {
    const page = pageStorage({ [AUTH_STORAGE_KEY]: "{\"access_token\":\"a\"}", [`${AUTH_STORAGE_KEY}-user`]: "u", other: "x" });
    const keyring = memoryKeyring();
    await moveSessionOutOfPageStorage(page, AUTH_STORAGE_KEYS, keyringStorage(fakeBridge(keyring), new StorageNotice()));
    expect([...page.items.keys()]).toEqual(["other"]);
    expect(keyring.authStorageSet.mock.calls).toEqual([
      [AUTH_STORAGE_KEY, "{\"access_token\":\"a\"}"],
      [`${AUTH_STORAGE_KEY}-user`, "u"],
    ]);
  });

  it("keeps the session in page storage when the shell cannot take it", async () => {
    const page = pageStorage({ [AUTH_STORAGE_KEY]: "session" });
    const target = { getItem: vi.fn(), setItem: vi.fn(async () => Promise.reject(new Error("no"))), removeItem: vi.fn() };
    await moveSessionOutOfPageStorage(page, AUTH_STORAGE_KEYS, target);
    expect(page.items.get(AUTH_STORAGE_KEY)).toBe("session");
  });

  it("signs the producer in from a session an earlier version left in page storage", async () => {
    const page = pageStorage({ [AUTH_STORAGE_KEY]: "{\"access_token\":\"old\"}" });
    const keyring = memoryKeyring();
    const fake = fakeService();
    fake.service.getSession.mockResolvedValueOnce({ data: { session: serviceSession("old") }, error: null });
    const loadService = vi.fn(async (_options: GoTrueClientOptions) => fake.client);
    const auth = new AuthClient({ loadService, bridge: fakeBridge(keyring), legacyStorage: page, serviceOrigin: ORIGIN });
    await auth.init();
    expect(auth.getSession()?.accessToken).toBe("old");
    expect(page.items.size).toBe(0);
    expect(await keyring.authStorageGet(AUTH_STORAGE_KEY)).toEqual({ value: "{\"access_token\":\"old\"}", storage: "keyring" });
    // The service library is handed the keyring, not page storage.
    const storage = loadService.mock.calls[0][0].storage!;
    await storage.setItem(AUTH_STORAGE_KEY, "refreshed");
    expect(page.items.size).toBe(0);
    expect((await keyring.authStorageGet(AUTH_STORAGE_KEY)).value).toBe("refreshed");
  });
});
