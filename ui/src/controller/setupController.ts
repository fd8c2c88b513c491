// FL Studio's readiness (the doctor) and the one-click setup that makes it ready.
import { errorMessage } from "../errors";
import type { NativeBridge } from "../native/bridge";
import type { DoctorStatus } from "../native/types";
import { DoctorWatch } from "./doctorWatch";
import { Store } from "./store";

export const SETUP_ISSUE_MESSAGE = "Setup reported an issue. Make sure FL Studio is closed during initial install.";
export const AGENT_PROJECT_RECHECK_MS = 900;

export type CancelTimer = () => void;
export type SetTimer = (fn: () => void, ms: number) => CancelTimer;

export const defaultSetTimer: SetTimer = (fn, ms) => {
  const handle = setTimeout(fn, ms);
  return () => clearTimeout(handle);
};

export type SetupBridge = Pick<NativeBridge, "checkFlDoctor" | "runOneClickSetup" | "openAgentProject">;

export interface SetupState {
  doctor: DoctorStatus | null;
  setupRunning: boolean;
  setupLogs: string[];
  setupError: string | null;
}

function substituteDoctor(message: string): DoctorStatus {
  return {
    status: "not_ready",
    installed: false,
    control_plane: { connected: false, detail: message },
    note_plane: { connected: false },
    project_file: { connected: false },
  };
}

export class SetupController extends Store<SetupState> {
  private readonly timers = new Set<CancelTimer>();
  private readonly watch: DoctorWatch<DoctorStatus | null>;

  constructor(
    private readonly bridge: SetupBridge,
    private readonly setTimer: SetTimer = defaultSetTimer,
    now: () => number = Date.now,
  ) {
    super({ doctor: null, setupRunning: false, setupLogs: [], setupError: null });
    this.watch = new DoctorWatch(() => this.checkDoctor(), { now, setTimer });
  }

  /** Cancels the re-checks still waiting. */
  stop(): void {
    for (const cancel of this.timers) cancel();
    this.timers.clear();
    this.watch.dispose();
  }

  /** Something cast doubt on the last check (the window came back, a tool call failed). */
  requestDoctor(): void {
    this.watch.request();
  }

  /** Whether the last doctor saw FL Studio's control plane answer. */
  connected(): boolean {
    return Boolean(this.state.doctor?.control_plane?.connected);
  }

  /** A check asked for directly; it joins one already running. */
  refreshDoctor(): Promise<DoctorStatus | null> {
    return this.watch.run();
  }

  private async checkDoctor(): Promise<DoctorStatus | null> {
    try {
      const doctor = await this.bridge.checkFlDoctor();
      this.set({ doctor });
      return doctor;
    } catch (err) {
      this.set({ doctor: substituteDoctor(errorMessage(err)) });
      return null;
    }
  }

  async runSetup(): Promise<void> {
    if (this.state.setupRunning) return;
    this.set({ setupRunning: true, setupError: null, setupLogs: [] });
    try {
      const result = await this.bridge.runOneClickSetup((event) => {
        this.set((s) => ({ setupLogs: [...s.setupLogs, event.line] }));
      });
      this.set({
        ...(result.logs.length > 0 ? { setupLogs: [...result.logs] } : {}),
        doctor: result.doctor,
        ...(result.ok ? {} : { setupError: SETUP_ISSUE_MESSAGE }),
      });
    } catch (err) {
      this.set({ setupError: errorMessage(err) });
    } finally {
      this.set({ setupRunning: false });
    }
  }

  async openAgentProject(): Promise<void> {
    this.set({ setupError: null });
    try {
      await this.bridge.openAgentProject();
      // FL Studio needs a moment to load the project before the bridge can report in.
      const cancel = this.setTimer(() => {
        this.timers.delete(cancel);
        void this.refreshDoctor();
      }, AGENT_PROJECT_RECHECK_MS);
      this.timers.add(cancel);
    } catch (err) {
      this.set({ setupError: errorMessage(err) });
    }
  }
}
