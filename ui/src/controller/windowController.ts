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
    private readonly bridge: Pick<NativeBridge, "setAlwaysOnTop" | "getAlwaysOnTop">,
    private readonly hooks: WindowHooks,
  ) {
    super({ pinned: false, drawer: "none", accountOpen: false });
  }

  /** The window may open pinned from the last run: the button starts as the window is. */
  async readPin(): Promise<void> {
    const asked = this.pinChanges;
    try {
      const pinned = await this.bridge.getAlwaysOnTop();
      // A press while the answer was on its way is newer than the answer.
      if (asked === this.pinChanges) this.set({ pinned: Boolean(pinned) });
    } catch {
      // Not knowing the pin leaves the button unpressed; pressing it sets the window anyway.
    }
  }

  private pinChanges = 0;

  async togglePin(): Promise<void> {
    this.pinChanges++;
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
