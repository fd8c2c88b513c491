import { FolderOpen, FolderPlus, RefreshCw, Trash2 } from "lucide-preact";
import type { SidebarController } from "../controller/sidebarController";
import type { SidebarState } from "../controller/state";
import { AlertBanner } from "./AlertBanner";
import { DrawerHead } from "./DrawerHead";
import { shortenPathMiddle } from "./shortenPath";

export function FoldersDrawer({ state, controller }: { state: SidebarState; controller: SidebarController }) {
  const busy = state.foldersBusy;
  const title = state.totalSamples === null ? "My Sample Folders" : `My Sample Folders (${state.totalSamples} sounds)`;
  return (
    <section class="drawer" aria-label="My Sample Folders">
      <DrawerHead title={title} closeLabel="Close sample folders drawer" onClose={() => controller.closeDrawer()}>
        <button type="button" class="btn btn-xs" disabled={busy} onClick={() => void controller.resyncFolders()}>
          <RefreshCw size={12} class={busy ? "spin" : undefined} aria-hidden="true" />
          Re-sync
        </button>
      </DrawerHead>
      <form class="input-row" onSubmit={(e) => void controller.addFolder(e)}>
        <input
          type="text"
          class="text-input"
          placeholder="Paste Splice or Drum Kits folder path..."
          aria-label="Sample folder path"
          value={state.folderPath}
          onInput={(e) => controller.setFolderPath(e.currentTarget.value)}
        />
        <button type="submit" class="btn btn-amber" disabled={busy || state.folderPath.trim() === ""}>
          <FolderPlus size={13} aria-hidden="true" />
          Add Folder
        </button>
        <button
          type="button"
          class="btn"
          title="Choose a sample folder"
          disabled={busy}
          onClick={() => void controller.browseFolder()}
        >
          <FolderOpen size={13} aria-hidden="true" />
          Browse…
        </button>
      </form>
      {state.foldersError && <AlertBanner>{state.foldersError}</AlertBanner>}
      {state.folders.length === 0 ? (
        <p class="drawer-note">
          Add your Splice, Drum Kits, or one-shot folders so Tavlo can search and load your own sounds by vibe and key.
        </p>
      ) : (
        <ul class="folder-list">
          {state.folders.map((folder, i) => (
            <li key={`${i}:${folder.path}`} class="folder-row">
              <span class="folder-path" title={folder.path}>
                {shortenPathMiddle(folder.path)}
              </span>
              {folder.sample_count !== null && folder.sample_count !== undefined && (
                <span class="folder-count">{folder.sample_count}</span>
              )}
              <button
                type="button"
                class="btn btn-icon btn-ghost"
                aria-label={`Remove ${folder.path}`}
                disabled={busy}
                onClick={() => void controller.removeFolder(folder.path)}
              >
                <Trash2 size={13} aria-hidden="true" />
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
