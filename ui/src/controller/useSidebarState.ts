import { useEffect, useState } from "preact/hooks";
import type { SidebarController } from "./sidebarController";
import type { SidebarState } from "./state";

export interface Readable<S> {
  getState(): S;
  subscribe(listener: () => void): () => void;
}

/** A controller's current state; the component redraws on every change. */
export function useControllerState<S>(controller: Readable<S>): S {
  const [state, setState] = useState(() => controller.getState());
  useEffect(() => {
    const unsubscribe = controller.subscribe(() => setState(controller.getState()));
    // A change between the first render and this subscription would otherwise be missed.
    setState(controller.getState());
    return unsubscribe;
  }, [controller]);
  return state;
}

export function useSidebarState(controller: SidebarController): SidebarState {
  return useControllerState(controller);
}
