import { afterEach, describe, expect, it, vi } from "vitest";
import { AUTH_STORAGE_KEY, readSessionEarly, takeEarlyRead } from "./earlySession";

function installShell(answer: () => Promise<unknown>) {
  const postMessage = vi.fn(answer);
  window.webkit = { messageHandlers: { tavlo: { postMessage } } };
  return postMessage;
}

afterEach(() => {
  delete window.webkit;
  takeEarlyRead(AUTH_STORAGE_KEY);
});

describe("boot's early read of the stored session", () => {
  it("does nothing outside the shell", () => {
    readSessionEarly();
    expect(takeEarlyRead(AUTH_STORAGE_KEY)).toBeNull();
  });

  it("asks the shell once and hands the answer out once", async () => {
    const post = installShell(async () => ({ value: "session-json", storage: "keyring" }));
    readSessionEarly();
    expect(post).toHaveBeenCalledWith({ command: "auth_storage_get", args: { key: AUTH_STORAGE_KEY } });
    expect(takeEarlyRead(`${AUTH_STORAGE_KEY}-user`)).toBeNull();
    const read = takeEarlyRead(AUTH_STORAGE_KEY);
    expect(takeEarlyRead(AUTH_STORAGE_KEY)).toBeNull();
    expect(await read).toEqual({ value: "session-json", storage: "keyring" });
  });

  it("keeps a failed read for its taker, who reports it", async () => {
    installShell(async () => Promise.reject(new Error("Session storage read failed: locked")));
    readSessionEarly();
    await new Promise((resolve) => setTimeout(resolve, 0));
    await expect(takeEarlyRead(AUTH_STORAGE_KEY)).rejects.toThrow("locked");
  });
});
