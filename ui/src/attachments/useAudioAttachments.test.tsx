import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { LocalAudioPayload } from "../native/types";
import { DropOverlay } from "./DropOverlay";
import { useAudioAttachments, type AttachmentBridge } from "./useAudioAttachments";

afterEach(cleanup);

// Preact binds onDragOver to "dragover" only when the element has an ondragover property,
// which browsers have and the test DOM lacks.
for (const name of ["ondragover", "ondragleave", "ondrop"]) {
  if (!(name in HTMLElement.prototype)) {
    Object.defineProperty(HTMLElement.prototype, name, { value: null, writable: true, configurable: true });
  }
}

type DropCallbacks = { onDragState: (active: boolean) => void; onPaths: (paths: string[], folders: string[]) => void };

function fakeBridge(subscribed: Promise<void> = Promise.resolve()) {
  const drops: DropCallbacks[] = [];
  const unsubscribe = vi.fn();
  const bridge: AttachmentBridge = {
    onNativeFileDrop: async (onDragState, onPaths) => {
      drops.push({ onDragState, onPaths });
      await subscribed;
      return unsubscribe;
    },
    readLocalAudioBase64: async (path): Promise<LocalAudioPayload> => {
      if (!path.endsWith(".wav")) throw new Error(`Unsupported audio file type: ${path}`);
      return { name: path.split("/").pop() ?? "", path, mime_type: "audio/wav", size_bytes: 4, base64: "UklGRg==" };
    },
  };
  return { bridge, drops, unsubscribe };
}

function Sidebar({ bridge, onError }: { bridge: AttachmentBridge; onError: (message: string | null) => void }) {
  const attachments = useAudioAttachments({ bridge, setComposerError: onError });
  return (
    <div data-testid="sidebar" {...attachments.dropZone}>
      <p data-testid="child">conversation</p>
      <input data-testid="picker" type="file" multiple onChange={attachments.onPickerChange} />
      <ul>
        {attachments.pending.map((a) => (
          <li key={a.id}>
            {a.name}
            <button type="button" aria-label={`Remove ${a.name}`} onClick={() => attachments.removeAttachment(a.id)} />
          </li>
        ))}
      </ul>
      <DropOverlay active={attachments.dragActive} />
    </div>
  );
}

// Built by hand, so that the event is cancelable and carries the files.
function drag(target: Element, type: "dragover" | "dragleave" | "drop", files?: File[]): boolean {
  const event = new Event(type, { bubbles: true, cancelable: true });
  if (files) Object.defineProperty(event, "dataTransfer", { value: { files } });
  return fireEvent(target, event);
}

const names = () => screen.queryAllByRole("listitem").map((li) => li.textContent);
const wav = (name: string) => new File([Uint8Array.of(1, 2, 3)], name, { type: "audio/wav" });

describe("page drag and drop", () => {
  it("shows the overlay while dragging over, keeps it when leaving a child, and adds dropped files", async () => {
    const { bridge } = fakeBridge();
    const errors: Array<string | null> = [];
    render(<Sidebar bridge={bridge} onError={(m) => errors.push(m)} />);
    const sidebar = screen.getByTestId("sidebar");

    expect(screen.queryByRole("status")).toBeNull();
    // false: the default handling was suppressed, so the drop is allowed.
    expect(drag(sidebar, "dragover")).toBe(false);
    const overlay = await screen.findByRole("status");
    expect(overlay.className).toBe("drop-overlay");
    expect(overlay.textContent).toBe("Drop WAV/MP3 loop to sample, split stems, or matchWAV, MP3, FLAC, or OGG up to 6 MB");

    drag(screen.getByTestId("child"), "dragleave");
    expect(screen.queryByRole("status")).not.toBeNull();
    drag(sidebar, "dragleave");
    await waitFor(() => expect(screen.queryByRole("status")).toBeNull());

    drag(sidebar, "dragover");
    await screen.findByRole("status");
    const notAudio = new File(["x"], "notes.txt", { type: "text/plain" });
    expect(drag(sidebar, "drop", [wav("kick.wav"), notAudio])).toBe(false);
    await waitFor(() => expect(names()).toEqual(["kick.wav"]));
    expect(screen.queryByRole("status")).toBeNull();
    expect(errors.at(-1)).toBe('Unsupported file "notes.txt". Drop a WAV, MP3, FLAC, or OGG sample.');
  });

  it("keeps earlier attachments when a later drop lands and removes one by its button", async () => {
    const { bridge } = fakeBridge();
    render(<Sidebar bridge={bridge} onError={() => {}} />);
    const sidebar = screen.getByTestId("sidebar");
    drag(sidebar, "drop", [wav("a.wav")]);
    drag(sidebar, "drop", [wav("b.wav")]);
    await waitFor(() => expect(names()).toEqual(["a.wav", "b.wav"]));
    fireEvent.click(screen.getByRole("button", { name: "Remove a.wav" }));
    await waitFor(() => expect(names()).toEqual(["b.wav"]));
  });
});

describe("the picker", () => {
  it("resets the input before adding, so the same file chosen twice is attached twice", async () => {
    const { bridge } = fakeBridge();
    render(<Sidebar bridge={bridge} onError={() => {}} />);
    const input = screen.getByTestId("picker") as HTMLInputElement;
    const resets: string[] = [];
    Object.defineProperty(input, "value", { configurable: true, get: () => "", set: (v: string) => resets.push(v) });
    const file = wav("loop.wav");
    for (let i = 0; i < 2; i++) {
      Object.defineProperty(input, "files", { configurable: true, value: [file] });
      fireEvent.change(input);
    }
    await waitFor(() => expect(names()).toEqual(["loop.wav", "loop.wav"]));
    expect(resets).toEqual(["", ""]);
  });
});

describe("native drops", () => {
  it("drives the overlay and reads dropped paths through the bridge, and unsubscribes on unmount", async () => {
    const { bridge, drops, unsubscribe } = fakeBridge();
    const errors: Array<string | null> = [];
    const view = render(<Sidebar bridge={bridge} onError={(m) => errors.push(m)} />);
    await waitFor(() => expect(drops).toHaveLength(1));

    drops[0].onDragState(true);
    await screen.findByRole("status");
    drops[0].onDragState(false);
    await waitFor(() => expect(screen.queryByRole("status")).toBeNull());

    drops[0].onPaths(["/Users/ana/loop.wav", "/Users/ana/notes.txt"], []);
    await waitFor(() => expect(names()).toEqual(["loop.wav"]));
    expect(errors).toContain("Unsupported audio file type: /Users/ana/notes.txt");

    await Promise.resolve();
    view.unmount();
    expect(unsubscribe).toHaveBeenCalledTimes(1);
  });

  it("unsubscribes a subscription that completes after the sidebar went away", async () => {
    let finish: () => void = () => {};
    const { bridge, drops, unsubscribe } = fakeBridge(new Promise<void>((resolve) => (finish = resolve)));
    const view = render(<Sidebar bridge={bridge} onError={() => {}} />);
    await waitFor(() => expect(drops).toHaveLength(1));
    view.unmount();
    expect(unsubscribe).not.toHaveBeenCalled();
    finish();
    await waitFor(() => expect(unsubscribe).toHaveBeenCalledTimes(1));
  });
});
