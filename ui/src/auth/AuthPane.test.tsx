import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { useEffect, useState } from "preact/hooks";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createNativeBridge, type NativeBridge } from "../native/bridge";
import { AuthPane } from "./AuthPane";
import type { AuthClient } from "./authClient";
import { SignInController } from "../controller/signInController";
import { useControllerState } from "../controller/useSidebarState";
import { base64Url, deferred, fakeBridge, makeAuth } from "./testFakes";

// The pane driven by the sign-in controller, as the sidebar drives it.
function Harness({ auth, bridge }: { auth: AuthClient; bridge: NativeBridge }) {
  const [signIn] = useState(() => new SignInController(auth, bridge));
  useEffect(() => signIn.start(), [signIn]);
  return <AuthPane state={useControllerState(signIn)} actions={signIn} />;
}

function mount(bridge: NativeBridge = fakeBridge()) {
  const made = makeAuth(bridge);
  render(<Harness auth={made.auth} bridge={bridge} />);
  return made;
}

const google = () => screen.getByRole("button", { name: "Continue with Google" });
const handoffInput = () => screen.queryByLabelText("OAuth callback token") as HTMLInputElement | null;
const connect = () => screen.getByRole("button", { name: "Connect" });
const emailInput = () => screen.queryByLabelText("Email address") as HTMLInputElement | null;
const sendCode = () => screen.getByRole("button", { name: "Send Sign-In Code" });
const codeInput = () => screen.queryByLabelText("6-digit verification code") as HTMLInputElement | null;
const verify = () => screen.getByRole("button", { name: "Verify Code" });
const alertText = () => screen.queryByRole("alert")?.textContent ?? null;
const type = (input: HTMLInputElement | null, value: string) => fireEvent.input(input!, { target: { value } });

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  delete window.webkit;
});

describe("AuthPane", () => {
  it("shows the signed-out card with its texts", () => {
    mount();
    expect(screen.getByRole("heading", { name: "Sign in to Tavlo" })).toBeTruthy();
    expect(
      screen.getByText("Connect your Ondrel account to produce, mix, and render directly inside FL Studio."),
    ).toBeTruthy();
    expect(screen.getByText("or email code")).toBeTruthy();
    expect((google() as HTMLButtonElement).disabled).toBe(false);
    expect(handoffInput()).toBeNull();
    expect(emailInput()?.placeholder).toMatch(/@/);
    expect((sendCode() as HTMLButtonElement).disabled).toBe(true);
    expect(codeInput()).toBeNull();
    expect(alertText()).toBeNull();
  });

  it("starts Google through the receiver, shows the paste form, and hides it when the session arrives", async () => {
    const opened = deferred<void>();
    const delivered = deferred<string | null>();
    const bridge = fakeBridge({
      startOAuthLoopback: vi.fn(async () => ({ port: 50123, state: "0f".repeat(16) })),
      openExternalUrl: vi.fn(() => opened.promise),
      awaitOAuthLoopback: vi.fn(() => delivered.promise),
    });
    const { auth } = mount(bridge);

    fireEvent.click(google());
    await waitFor(() => expect(bridge.openExternalUrl).toHaveBeenCalled());
    expect((google() as HTMLButtonElement).disabled).toBe(true);
    expect(handoffInput()).toBeNull();
    opened.resolve();
    await waitFor(() => expect(handoffInput()).not.toBeNull());
    expect((google() as HTMLButtonElement).disabled).toBe(false);
    expect(handoffInput()?.placeholder).toBe("Paste browser sign-in token or callback URL...");

    type(handoffInput(), "half-typed");
    delivered.resolve(`tavlo-session:${base64Url({ access_token: "browser-token", email: "p@x.example" })}`);
    await waitFor(() => expect(handoffInput()).toBeNull());
    expect(auth.getSession()).toEqual({ userId: "handoff-session", email: "p@x.example", accessToken: "browser-token" });
  });

  it("shows the bridge's error when the browser cannot be opened", async () => {
    const bridge = fakeBridge({
      startOAuthLoopback: vi.fn(async () => ({ port: 50123, state: "s" })),
      openExternalUrl: vi.fn(async () => Promise.reject(new Error("Failed to open browser: No such file or directory"))),
    });
    mount(bridge);
    fireEvent.click(google());
    await waitFor(() => expect(alertText()).toBe("Failed to open browser: No such file or directory"));
    expect(handoffInput()).toBeNull();
    expect(bridge.awaitOAuthLoopback).not.toHaveBeenCalled();
  });

  it("outside the desktop shell opens the provider URL directly, then offers the paste form", async () => {
    const open = vi.spyOn(window, "open").mockImplementation(() => null);
    const { service } = mount(createNativeBridge());
    fireEvent.click(google());
    await waitFor(() => expect(handoffInput()).not.toBeNull());
    expect(service.signInWithOAuth).toHaveBeenCalled();
    expect(open).toHaveBeenCalledWith(
      "https://auth.tavlo.example/authorize?provider=google",
      "_blank",
      "noopener,noreferrer",
    );
    expect(alertText()).toBeNull();
  });

  it("completes a pasted handoff, keeping the text when it cannot be read", async () => {
    const { auth } = mount();
    fireEvent.click(google());
    await waitFor(() => expect(handoffInput()).not.toBeNull());
    expect((connect() as HTMLButtonElement).disabled).toBe(true);
    type(handoffInput(), "   ");
    expect((connect() as HTMLButtonElement).disabled).toBe(true);

    type(handoffInput(), "not a token");
    fireEvent.click(connect());
    await waitFor(() => expect(alertText()).toBe("Could not parse OAuth callback link or token."));
    expect(handoffInput()?.value).toBe("not a token");

    type(handoffInput(), "https://app.tavlo.example/#access_token=a1&refresh_token=r1");
    fireEvent.click(connect());
    await waitFor(() => expect(handoffInput()).toBeNull());
    expect(alertText()).toBeNull();
    expect(auth.getSession()?.accessToken).toBe("a1");
  });

  it("sends a code, goes back keeping the e-mail, and verifies", async () => {
    const { service, serviceError, auth } = mount();
    type(emailInput(), "p@x.example");
    service.signInWithOtp.mockResolvedValueOnce({ data: { user: null, session: null }, error: serviceError("Signups not allowed for otp") });
    fireEvent.click(sendCode());
    await waitFor(() => expect(alertText()).toBe("Signups not allowed for otp"));
    expect(codeInput()).toBeNull();

    fireEvent.click(sendCode());
    await waitFor(() => expect(codeInput()).not.toBeNull());
    expect(alertText()).toBeNull();
    expect(service.signInWithOtp).toHaveBeenLastCalledWith(expect.objectContaining({ email: "p@x.example" }));
    expect(codeInput()?.placeholder).toBe("6-digit code from email");
    expect((verify() as HTMLButtonElement).disabled).toBe(true);

    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    expect(emailInput()?.value).toBe("p@x.example");
    fireEvent.click(sendCode());
    await waitFor(() => expect(codeInput()).not.toBeNull());

    type(codeInput(), "999999");
    fireEvent.click(verify());
    await waitFor(() => expect(alertText()).toBe("Token has expired or is invalid"));
    expect(codeInput()?.value).toBe("999999");

    type(codeInput(), "123456");
    fireEvent.click(verify());
    await waitFor(() => expect(auth.getSession()?.accessToken).toBe("otp-token"));
    // Signed in: the pane is back at the e-mail field for whenever the producer signs out.
    await waitFor(() => expect(codeInput()).toBeNull());
    expect(emailInput()?.value).toBe("p@x.example");
    expect(alertText()).toBeNull();
  });

  it("holds every control while a request runs", async () => {
    const { service } = mount();
    const pending = deferred<{ data: { user: null; session: null }; error: null }>();
    service.signInWithOtp.mockReturnValueOnce(pending.promise);
    type(emailInput(), "p@x.example");
    fireEvent.submit(emailInput()!.form!);
    await waitFor(() => expect((sendCode() as HTMLButtonElement).disabled).toBe(true));
    expect((google() as HTMLButtonElement).disabled).toBe(true);
    pending.resolve({ data: { user: null, session: null }, error: null });
    await waitFor(() => expect(codeInput()).not.toBeNull());
    expect((google() as HTMLButtonElement).disabled).toBe(false);
  });
});
