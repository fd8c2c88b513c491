import type { DoctorStatus } from "../native/types";

export interface StatusPillView {
  className: "ok" | "warn" | "setup";
  label: string;
}

export function statusPill(doctor: DoctorStatus | null): StatusPillView {
  if (doctor?.status === "ok") return { className: "ok", label: "Connected" };
  if (doctor?.installed === true) return { className: "warn", label: "Open Ravik Agent.flp" };
  return { className: "setup", label: "Setup Required" };
}

export interface ChecklistRow {
  label: string;
  state: "done" | "active" | "idle";
  detail: string;
}

function firstNonEmpty(...texts: Array<string | null | undefined>): string | undefined {
  return texts.find((t): t is string => typeof t === "string" && t !== "");
}

export function setupChecklist(doctor: DoctorStatus | null): ChecklistRow[] {
  const engineInstalled = doctor?.installed === true || doctor?.bridge?.installed === true;
  const bridgeConnected = doctor?.control_plane?.connected === true && doctor?.note_plane?.connected === true;
  const ready = doctor?.status === "ok";
  return [
    {
      label: "1. Install Engine & Virtual MIDI",
      state: engineInstalled ? "done" : "active",
      detail: engineInstalled
        ? "Engine scripts, Ravik Agent.flp, and Ravik Bridge installed."
        : "Installs uv, controller scripts, and Ravik Bridge plugin.",
    },
    {
      label: "2. Open Agent Project (or drop Ravik Bridge on Master)",
      state: bridgeConnected ? "done" : engineInstalled ? "active" : "idle",
      detail:
        firstNonEmpty(doctor?.note_plane?.fix, doctor?.control_plane?.fix, doctor?.note_plane?.detail) ??
        "Open Ravik Agent.flp in FL Studio so the Bridge connects.",
    },
    {
      label: "3. Ready",
      state: ready ? "done" : "idle",
      detail: ready ? "Live control, piano roll notes, and mix rendering active." : "Waiting for FL Studio live session.",
    },
  ];
}
