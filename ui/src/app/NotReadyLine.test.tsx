import { act, cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { DoctorStatus } from "../native/types";
import { OK_DOCTOR, answer, fakeBridge, makeController, scriptedRunner, until } from "../controller/testFakes";
import { SidebarView } from "./SidebarView";
import { NOT_READY_TEXT } from "./NotReadyLine";

const NOT_READY: DoctorStatus = { ...OK_DOCTOR, status: "not_ready", note_plane: { connected: false } };
const STARTER = "Warm Rhodes neo-soul chord progression with swing";

const stops: Array<() => void> = [];
afterEach(() => {
  cleanup();
  for (const stop of stops.splice(0)) stop();
});

async function mount(doctor: DoctorStatus) {
  const { runTurn, runs } = scriptedRunner(answer("one"), answer("two"));
  const bridge = fakeBridge({ checkFlDoctor: vi.fn(async () => structuredClone(doctor)) });
  const made = makeController({ bridge, runTurn });
  stops.push(made.controller.start());
  render(<SidebarView controller={made.controller} />);
  await act(() => until(() => made.controller.getState().authReady && made.controller.getState().doctor !== null, "start-up"));
  return { ...made, runs };
}

const line = () => screen.queryByText(NOT_READY_TEXT);
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

describe("the not-connected line", () => {
  it.each<[string, (controller: ReturnType<typeof makeController>["controller"]) => void, string]>([
    ["the Send button", () => void fireEvent.click(button("Send prompt")), "make a beat"],
    ["Enter in the prompt", () => void fireEvent.keyDown(screen.getByLabelText("Studio prompt"), { key: "Enter" }), "make a beat"],
    ["a starter chip", () => void fireEvent.click(screen.getByText(STARTER)), STARTER],
  ])("%s asks first while FL Studio is not ready; Send anyway sends as asked", async (_, press, sent) => {
    const { controller, runs } = await mount(NOT_READY);
    await act(async () => controller.setComposerText("make a beat"));
    expect(line()).toBeNull();
    await act(async () => press(controller));
    expect(line()).toBeTruthy();
    expect(runs).toHaveLength(0);
    expect(controller.getState().composerText).toBe("make a beat");

    await act(async () => void fireEvent.click(button("Send anyway")));
    await act(() => until(() => controller.getState().turns[0]?.status === "done", "the turn"));
    expect(runs.map((r) => r.request.prompt)).toEqual([sent]);
    expect(line()).toBeNull();
  });

  it("Open setup opens the setup drawer and sends nothing", async () => {
    const { controller, runs } = await mount(NOT_READY);
    await act(async () => controller.setComposerText("make a beat"));
    await act(async () => void fireEvent.click(button("Send prompt")));
    await act(async () => void fireEvent.click(button("Open setup")));
    expect(screen.getByRole("region", { name: "FL Studio Setup" })).toBeTruthy();
    expect(line()).toBeNull();
    expect(runs).toHaveLength(0);
    expect(controller.getState().composerText).toBe("make a beat");
  });

  it("sends straight away while connected", async () => {
    const { controller, runs } = await mount(OK_DOCTOR);
    await act(async () => controller.setComposerText("make a beat"));
    await act(async () => void fireEvent.click(button("Send prompt")));
    await act(() => until(() => runs.length === 1, "the turn"));
    expect(line()).toBeNull();
  });
});
