// The sample folders FL Studio's browser indexes, as the folders drawer manages them.
import { errorMessage } from "../errors";
import type { NativeBridge } from "../native/bridge";
import type { SampleFolderEntry } from "../native/types";
import type { SubmitLike } from "../auth/pane";
import { Store } from "./store";

export type FoldersBridge = Pick<NativeBridge, "manageSampleFolders" | "chooseFolder">;

export interface FoldersState {
  folders: SampleFolderEntry[];
  totalSamples: number | null;
  folderPath: string;
  foldersBusy: boolean;
  foldersError: string | null;
}

export class FoldersController extends Store<FoldersState> {
  constructor(private readonly bridge: FoldersBridge) {
    super({ folders: [], totalSamples: null, folderPath: "", foldersBusy: false, foldersError: null });
  }

  private async folderAction(action: string, target?: string): Promise<boolean> {
    this.set({ foldersBusy: true, foldersError: null });
    try {
      const result = await this.bridge.manageSampleFolders(action, target);
      this.set({
        folders: Array.isArray(result.folders) ? result.folders : [],
        totalSamples: typeof result.total_samples === "number" ? result.total_samples : null,
      });
      return true;
    } catch (err) {
      this.set({ foldersError: errorMessage(err) });
      return false;
    } finally {
      this.set({ foldersBusy: false });
    }
  }

  loadFolders(): Promise<boolean> {
    return this.folderAction("list");
  }

  setFolderPath(folderPath: string): void {
    this.set({ folderPath });
  }

  async addFolder(event?: SubmitLike): Promise<void> {
    event?.preventDefault();
    const path = this.state.folderPath.trim();
    if (path === "" || this.state.foldersBusy) return;
    if (await this.folderAction("add", path)) this.set({ folderPath: "" });
  }

  /** Adds the folder the producer picks in the system's chooser; a cancel changes nothing. */
  async browseFolder(): Promise<void> {
    if (this.state.foldersBusy) return;
    let chosen: string | null;
    try {
      chosen = await this.bridge.chooseFolder();
    } catch (err) {
      this.set({ foldersError: errorMessage(err) });
      return;
    }
    if (chosen) await this.folderAction("add", chosen);
  }

  /** Folders dropped on the window while the drawer is open, added one after another. */
  async addFolders(paths: readonly string[]): Promise<void> {
    for (const path of paths) await this.folderAction("add", path);
  }

  async removeFolder(path: string): Promise<void> {
    if (this.state.foldersBusy) return;
    await this.folderAction("remove", path);
  }

  async resyncFolders(): Promise<void> {
    if (this.state.foldersBusy) return;
    await this.folderAction("sync");
  }
}
