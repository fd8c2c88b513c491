import { describe, expect, it, vi } from "vitest";
import { fakeBridge, makeController } from "./testFakes";

describe("window", () => {
  it("pin stores the returned state; a failure goes to the composer error and keeps the flag", async () => {
    const setAlwaysOnTop = vi.fn(async (p: boolean) => p);
    const { controller } = makeController({ bridge: fakeBridge({ setAlwaysOnTop }) });
    await controller.togglePin();
    expect(controller.getState().pinned).toBe(true);
    setAlwaysOnTop.mockRejectedValueOnce(new Error("Window is gone"));
    await controller.togglePin();
    expect(setAlwaysOnTop).toHaveBeenLastCalledWith(false);
    expect(controller.getState()).toMatchObject({ pinned: true, composerError: "Window is gone" });
    controller.dismissComposerError();
    expect(controller.getState().composerError).toBeNull();
  });

  it("the pin button starts as the window is, unless pressed before the window answers", async () => {
    const pinnedWindow = makeController({ bridge: fakeBridge({ getAlwaysOnTop: vi.fn(async () => true) }) });
    pinnedWindow.controller.start();
    await vi.waitFor(() => expect(pinnedWindow.controller.getState().pinned).toBe(true));

    let answer: (pinned: boolean) => void = () => undefined;
    const slow = makeController({
      bridge: fakeBridge({ getAlwaysOnTop: vi.fn(() => new Promise<boolean>((resolve) => (answer = resolve))) }),
    });
    slow.controller.start();
    await slow.controller.togglePin();
    answer(false);
    await Promise.resolve();
    expect(slow.controller.getState().pinned).toBe(true);
  });

  it("opening the setup drawer re-checks the doctor; toggling closes; the other drawer replaces", async () => {
    const { controller, bridge } = makeController();
    controller.toggleDrawer("setup");
    expect(controller.getState().drawer).toBe("setup");
    expect(bridge.checkFlDoctor).toHaveBeenCalledTimes(1);
    controller.toggleDrawer("kits");
    expect(controller.getState().drawer).toBe("kits");
    controller.toggleDrawer("kits");
    expect(controller.getState().drawer).toBe("none");
    expect(bridge.checkFlDoctor).toHaveBeenCalledTimes(1);
  });
});
