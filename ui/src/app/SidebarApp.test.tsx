import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { afterEach, describe, expect, it } from "vitest";
import { FakeAuth, fakeBridge } from "../controller/testFakes";
import type { HttpTransport } from "../turn";
import { SidebarApp } from "./SidebarApp";

afterEach(cleanup);

const event = (name: string, data: unknown) => `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`;

// A gateway that answers every turn with one short text.
const transport: HttpTransport = async (url) => {
  const chunks = url.endsWith("/api/tavlo/turn")
    ? [event("turn_start", { turn_id: "g", model: "tavlo-studio-1" }), event("text_delta", { delta: "On it." }), event("done", {})]
    : [];
  const encoder = new TextEncoder();
  const body = {
    getReader: () => ({
      read: async () => {
        const next = chunks.shift();
        return next === undefined ? { done: true, value: undefined } : { done: false, value: encoder.encode(next) };
      },
      releaseLock: () => undefined,
      cancel: async () => undefined,
    }),
  };
  return { ok: true, status: 200, statusText: "OK", body, text: async () => "" } as unknown as Response;
};

describe("SidebarApp", () => {
  it("shows the sign-in pane when signed out, then the conversation once a session arrives", async () => {
    const auth = new FakeAuth(null);
    const bridge = fakeBridge();
    render(<SidebarApp authClient={auth} bridge={bridge} transport={transport} />);
    await waitFor(() => expect(screen.getByText("Sign in to Tavlo")).toBeTruthy());
    expect(bridge.checkFlDoctor).toHaveBeenCalledTimes(1);
    expect(bridge.onNativeFileDrop).toHaveBeenCalledTimes(1);

    fireEvent.input(screen.getByLabelText("Email address"), { target: { value: "p@x.example" } });
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Send Sign-In Code" })));
        expect(auth.requestEmailOtp).toHaveBeenCalledWith("p@x.example");
    await waitFor(() => expect(screen.getByLabelText("6-digit verification code")).toBeTruthy());

    act(() => auth.change({ userId: "u", email: "p@x.example", accessToken: "tok" }));
    const prompt = screen.getByLabelText("Studio prompt");
    fireEvent.input(prompt, { target: { value: "drums" } });
    await act(async () => void fireEvent.keyDown(prompt, { key: "Enter" }));
    await waitFor(() => expect(document.querySelector(".turn-meta")?.textContent).toBe("tavlo-studio-1"));
    expect(document.querySelector(".assistant-prose")!.textContent).toBe("On it.");
  });
});
