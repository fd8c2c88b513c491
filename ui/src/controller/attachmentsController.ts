// The audio waiting to go with the next prompt: picked, dropped on the page or dropped from
// the desktop.
import {
  addAttachments,
  addFiles,
  addNativePaths,
  removeAttachment,
  type AttachmentSink,
  type AudioAttachment,
  type AudioFilePayload,
  type AudioFileSource,
  type NativeAudioReader,
} from "../attachments";
import type { NativeBridge } from "../native/bridge";
import { Store } from "./store";

export type AttachmentsBridge = NativeAudioReader & Pick<NativeBridge, "onNativeFileDrop">;

export interface AttachmentsState {
  pending: AudioAttachment[];
  dragActive: boolean;
}

export class AttachmentsController extends Store<AttachmentsState> {
  private readonly sink: AttachmentSink;

  /** `showError` puts a refusal where the producer reads it (the composer's error line). */
  /** `claimFolders` takes dropped folders elsewhere and says which; the rest are attached. */
  constructor(
    private readonly bridge: AttachmentsBridge,
    showError: (message: string | null) => void,
    private readonly claimFolders: (folders: readonly string[]) => readonly string[] = () => [],
  ) {
    super({ pending: [], dragActive: false });
    this.sink = {
      setComposerError: showError,
      appendAttachments: (added) => this.set((s) => ({ pending: [...s.pending, ...added] })),
    };
  }

  /** Listens for files dragged from the desktop; the returned operation stops listening. */
  start(): () => void {
    let disposed = false;
    let unsubscribe: (() => void) | undefined;
    this.bridge
      .onNativeFileDrop(
        (active) => this.setDragActive(active),
        (paths, folders = []) => {
          const claimed = folders.length > 0 ? this.claimFolders(folders) : [];
          const files = paths.filter((path) => !claimed.includes(path));
          if (files.length > 0) void this.addNativePaths(files);
        },
      )
      .then(
        (stop) => {
          if (disposed) stop();
          else unsubscribe = stop;
        },
        () => undefined,
      );
    return () => {
      disposed = true;
      unsubscribe?.();
    };
  }

  /** Hands the pending audio to a turn; the list starts empty again. */
  take(): AudioAttachment[] {
    const taken = this.state.pending;
    if (taken.length > 0) this.set({ pending: [] });
    return taken;
  }

  /** Puts attachments taken by a turn back in the list, once each. */
  restore(items: readonly AudioAttachment[]): void {
    const missing = items.filter((a) => !this.state.pending.some((p) => p.id === a.id));
    if (missing.length > 0) this.set((s) => ({ pending: [...s.pending, ...missing] }));
  }

  clear(): void {
    if (this.state.pending.length > 0) this.set({ pending: [] });
  }

  setDragActive(active: boolean): void {
    if (this.state.dragActive !== active) this.set({ dragActive: active });
  }

  addFiles(files: ArrayLike<AudioFileSource> | null | undefined): Promise<void> {
    return addFiles(files ?? [], this.sink);
  }

  addNativePaths(paths: readonly string[]): Promise<void> {
    return addNativePaths(paths, this.bridge, this.sink);
  }

  addAttachments(items: AudioFilePayload[]): void {
    addAttachments(items, this.sink);
  }

  removeAttachment(id: string): void {
    this.set((s) => ({ pending: removeAttachment(s.pending, id) }));
  }
}
