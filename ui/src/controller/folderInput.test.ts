import { describe, expect, it, vi } from "vitest";
import type { SampleFoldersResult } from "../native/types";
import { fakeBridge, makeController, until } from "./testFakes";

// A sample-folder command that remembers what was added, as the native registry would.
function foldersBridge(chooseFolder: () => Promise<string | null> = async () => null) {
  const added: string[] = [];
  const manageSampleFolders = vi.fn(async (action: string, target?: string): Promise<SampleFoldersResult> => {
    if (action === "add" && target) added.push(target);
    return { action, folders: added.map((path) => ({ path, sample_count: 1, indexed: true })), total_samples: added.length, message: null };
  });
  const readLocalAudioBase64 = vi.fn(async (path: string) => ({
    name: path.split("/").pop() ?? "",
    path,
    mime_type: "audio/wav",
    size_bytes: 4,
    base64: "UklGRg==",
  }));
  const bridge = fakeBridge({ manageSampleFolders, readLocalAudioBase64, chooseFolder: vi.fn(chooseFolder) });
  return { bridge, added, readLocalAudioBase64 };
}

describe("sample folders from the chooser and from drops", () => {
  it.each<[string, () => Promise<string | null>, string[], string | null]>([
    ["a chosen folder is added", async () => "/home/ada/Kits", ["/home/ada/Kits"], null],
    ["a cancel adds nothing", async () => null, [], null],
    ["a chooser failure is shown", async () => Promise.reject(new Error("Folder chooser failed: no display")), [], "Folder chooser failed: no display"],
  ])("%s", async (_, choose, expected, error) => {
    const { bridge, added } = foldersBridge(choose);
    const { controller } = makeController({ bridge });
    await controller.browseFolder();
    expect(added).toEqual(expected);
    expect(controller.getState().folders.map((f) => f.path)).toEqual(expected);
    expect(controller.getState().foldersError).toBe(error);
  });

  it.each<[string, "kits" | "none", string[], string[]]>([
    ["with the kits drawer open, folders are added and files attached", "kits", ["/k/Drums"], ["loop.wav"]],
    ["with it closed, everything goes to the attachments as before", "none", [], ["loop.wav", "Drums"]],
  ])("%s", async (_, drawer, folders, attempted) => {
    let drop: (paths: string[], folders: string[]) => void = () => undefined;
    const made = foldersBridge();
    made.bridge.onNativeFileDrop = vi.fn(async (_state, onPaths) => {
      drop = onPaths;
      return () => undefined;
    });
    const { controller } = makeController({ bridge: made.bridge });
    const stop = controller.start();
    if (drawer === "kits") controller.toggleDrawer("kits");
    await until(() => !controller.getState().foldersBusy && vi.mocked(made.bridge.onNativeFileDrop).mock.calls.length === 1, "start-up");
    drop(["/k/loop.wav", "/k/Drums"], ["/k/Drums"]);
    await until(() => made.readLocalAudioBase64.mock.calls.length + made.added.length >= attempted.length + folders.length, "the drop");
    await until(() => !controller.getState().foldersBusy, "the adds");
    expect(made.added).toEqual(folders);
    expect(made.readLocalAudioBase64.mock.calls.map(([p]) => p.split("/").pop())).toEqual(attempted);
    stop();
  });
});
