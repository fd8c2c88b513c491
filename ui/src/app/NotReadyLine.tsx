import { PlugZap } from "lucide-preact";
import type { SidebarController } from "../controller/sidebarController";

export const NOT_READY_TEXT = "FL Studio isn't connected yet.";

/** Asks before a send while the last connection check said FL Studio is not ready. */
export function NotReadyLine({ controller }: { controller: SidebarController }) {
  return (
    <div class="not-ready-line" role="status">
      <PlugZap size={13} aria-hidden="true" class="not-ready-icon" />
      <span class="not-ready-text">{NOT_READY_TEXT}</span>
      <button type="button" class="btn btn-xs" onClick={() => controller.openSetupFromPrompt()}>
        Open setup
      </button>
      <button type="button" class="btn btn-xs btn-ghost" onClick={() => void controller.sendAnyway()}>
        Send anyway
      </button>
    </div>
  );
}
