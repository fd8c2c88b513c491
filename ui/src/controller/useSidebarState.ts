import { useEffect, useState } from "preact/hooks";
import type { SidebarController } from "./sidebarController";
import type { SidebarState } from "./state";

/** The controller's current state; the component redraws on every change. */
export function useSidebarState(controller: SidebarController): SidebarState {
  const [state, setState] = useState(() => controller.getState());
  useEffect(() => {
    const unsubscribe = controller.subscribe(() => setState(controller.getState()));
    // A change between the first render and this subscription would otherwise be missed.
    setState(controller.getState());
    return unsubscribe;
  }, [controller]);
  return state;
}
