import { describe, expect, it, vi } from "vitest";
import { fakeBridge, makeController, until } from "./testFakes";

describe("sample folders", () => {
  const folder = (path: string, sample_count: number | null = 10) => ({ path, sample_count, indexed: true });

  it("loads on opening the drawer; add trims and clears the text only on success", async () => {
    const manageSampleFolders = vi.fn(async (action: string, target?: string) => {
      if (target === "/missing") throw new Error("Sample folder does not exist: /missing");
      return { action, folders: [folder("/s/Kit")], total_samples: action === "list" ? null : 10, message: null };
    });
    const { controller } = makeController({ bridge: fakeBridge({ manageSampleFolders }) });
    controller.toggleDrawer("kits");
    expect(controller.getState()).toMatchObject({ drawer: "kits", foldersBusy: true });
    await until(() => !controller.getState().foldersBusy, "list");
    expect(manageSampleFolders).toHaveBeenLastCalledWith("list", undefined);
    expect(controller.getState()).toMatchObject({ folders: [folder("/s/Kit")], totalSamples: null });

    controller.setFolderPath("   /missing ");
    const prevented = vi.fn();
    await controller.addFolder({ preventDefault: prevented });
    expect(prevented).toHaveBeenCalled();
    expect(manageSampleFolders).toHaveBeenLastCalledWith("add", "/missing");
    expect(controller.getState()).toMatchObject({ foldersError: "Sample folder does not exist: /missing", folderPath: "   /missing " });

    controller.setFolderPath(" /s/Kit ");
    await controller.addFolder();
    expect(controller.getState()).toMatchObject({ foldersError: null, folderPath: "", totalSamples: 10, foldersBusy: false });

    controller.setFolderPath("  ");
    manageSampleFolders.mockClear();
    await controller.addFolder();
    expect(manageSampleFolders).not.toHaveBeenCalled();
  });

  it("remove and re-sync pass their action; the busy flag keeps a second operation out", async () => {
    let finish!: () => void;
    const manageSampleFolders = vi.fn(async (action: string, target?: string) => {
      if (action === "sync") await new Promise<void>((r) => (finish = r));
      return { action, folders: target ? [] : [folder("/a", 3)], total_samples: 3, message: null };
    });
    const { controller } = makeController({ bridge: fakeBridge({ manageSampleFolders }) });
    const syncing = controller.resyncFolders();
    await controller.removeFolder("/a");
    expect(manageSampleFolders.mock.calls).toEqual([["sync", undefined]]);
    finish();
    await syncing;
    await controller.removeFolder("/a");
    expect(manageSampleFolders).toHaveBeenLastCalledWith("remove", "/a");
    expect(controller.getState().folders).toEqual([]);
  });
});
