import { useState } from "preact/hooks";
import { Music2, Pin } from "lucide-preact";
import { getNativeBridge, type NativeBridge } from "../native/bridge";

export function App({ bridge = getNativeBridge() }: { bridge?: NativeBridge }) {
  const [pinned, setPinned] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const togglePin = async () => {
    try {
      const next = await bridge.setAlwaysOnTop(!pinned);
      setPinned(next);
      setError(null);
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    }
  };

  return (
    <div class="sidebar-shell">
      <header class="studio-bar">
        <div class="wordmark">
          <span class="wordmark-badge">
            <Music2 size={13} aria-hidden="true" />
          </span>
          Tavlo
        </div>
        <div class="spacer" />
        <button
          type="button"
          class="btn btn-icon btn-ghost"
          aria-label="Pin on Top"
          aria-pressed={pinned}
          title={pinned ? "Unpin sidebar" : "Pin sidebar above FL Studio"}
          onClick={togglePin}
        >
          <Pin size={13} />
        </button>
      </header>
      {error && (
        <div class="alert-banner" role="alert">
          {error}
        </div>
      )}
    </div>
  );
}
