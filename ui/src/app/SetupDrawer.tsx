import { useEffect, useRef } from "preact/hooks";
import { Circle, CircleCheck, ExternalLink, RefreshCw, Wrench } from "lucide-preact";
import type { SidebarController } from "../controller/sidebarController";
import type { SidebarState } from "../controller/state";
import { AlertBanner } from "./AlertBanner";
import { DrawerHead } from "./DrawerHead";
import { Spinner } from "./Spinner";
import { setupChecklist } from "./status";

export function SetupDrawer({ state, controller }: { state: SidebarState; controller: SidebarController }) {
  const rows = setupChecklist(state.doctor);
  const logRef = useRef<HTMLPreElement>(null);
  // Keep the newest installer line in view while the log grows.
  useEffect(() => {
    const box = logRef.current;
    if (box) box.scrollTop = box.scrollHeight;
  }, [state.setupLogs]);

  return (
    <section class="drawer" aria-label="FL Studio Setup">
      <DrawerHead title="FL Studio Connection & Setup" closeLabel="Close setup drawer" onClose={() => controller.closeDrawer()} />
      <ul class="checklist">
        {rows.map((row) => (
          <li key={row.label} class={row.state === "idle" ? "check-row" : `check-row ${row.state}`}>
            {row.state === "done" ? (
              <CircleCheck size={15} class="check-icon" aria-hidden="true" />
            ) : (
              <Circle size={15} class="check-icon" aria-hidden="true" />
            )}
            <div class="check-text">
              <div class="check-label">{row.label}</div>
              <div class="check-detail">{row.detail}</div>
            </div>
          </li>
        ))}
      </ul>
      <div class="drawer-actions">
        <button type="button" class="btn btn-amber" disabled={state.setupRunning} onClick={() => void controller.runSetup()}>
          {state.setupRunning ? <Spinner size={13} /> : <Wrench size={13} aria-hidden="true" />}
          Set Up FL Studio Automatically
        </button>
        <button type="button" class="btn" onClick={() => void controller.openAgentProject()}>
          <ExternalLink size={13} aria-hidden="true" />
          Open Ravik Agent.flp
        </button>
        <button type="button" class="btn btn-ghost" onClick={() => void controller.refreshDoctor()}>
          <RefreshCw size={13} aria-hidden="true" />
          Re-check
        </button>
      </div>
      {state.setupError && <AlertBanner>{state.setupError}</AlertBanner>}
      {state.setupLogs.length > 0 && (
        <pre class="log-box" role="log" aria-label="Setup logs" ref={logRef}>
          {state.setupLogs.join("\n")}
        </pre>
      )}
    </section>
  );
}
