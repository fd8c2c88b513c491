// The window around the conversation: pinning above other windows, the drawers and the
// account dialog.
import { errorMessage } from "../errors";
import type { NativeBridge } from "../native/bridge";
import { Store } from "./store";

export type DrawerName = "none" | "setup" | "kits";

export interface WindowState {
  pinned: boolean;
  drawer: DrawerName;
  accountOpen: boolean;
}

export interface WindowHooks {
  /** A drawer opened: it shows fresh data. */
  drawerOpened(drawer: Exclude<DrawerName, "none">): void;
  showError(message: string): void;
}

export class WindowController extends Store<WindowState> {
  constructor(
    private readonly bridge: Pick<NativeBridge, "setAlwaysOnTop">,
    private readonly hooks: WindowHooks,
  ) {
    super({ pinned: false, drawer: "none", accountOpen: false });
  }

  async togglePin(): Promise<void> {
    try {
      const pinned = await this.bridge.setAlwaysOnTop(!this.state.pinned);
      this.set({ pinned: Boolean(pinned) });
    } catch (err) {
      this.hooks.showError(errorMessage(err));
    }
  }

  toggleDrawer(drawer: Exclude<DrawerName, "none">): void {
    if (this.state.drawer === drawer) {
      this.set({ drawer: "none" });
      return;
    }
    this.set({ drawer });
    this.hooks.drawerOpened(drawer);
  }

  closeDrawer(): void {
    this.set({ drawer: "none" });
  }

  openAccount(): void {
    this.set({ accountOpen: true });
  }

  closeAccount(): void {
    this.set({ accountOpen: false });
  }
}
