// The sidebar's attachment state: the pending list, the drag flag behind the drop overlay,
// page drag-and-drop on the sidebar's outer element, the picker and native drops.
import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import { getNativeBridge, type NativeBridge } from "../native/bridge";
import type { AudioFilePayload, AudioFileSource } from "./audioFile";
import {
  addAttachments as addAttachmentsTo,
  addFiles as addFilesTo,
  addNativePaths as addNativePathsTo,
  makeAttachmentId,
  removeAttachment as without,
  type AttachmentSink,
  type AudioAttachment,
} from "./attachments";

export type AttachmentBridge = Pick<NativeBridge, "onNativeFileDrop" | "readLocalAudioBase64">;

export interface UseAudioAttachmentsOptions {
  setComposerError: (message: string | null) => void;
  bridge?: AttachmentBridge;
  makeId?: () => string;
}

export interface DropZoneHandlers {
  onDragOver: (event: DragEvent) => void;
  onDragLeave: (event: DragEvent) => void;
  onDrop: (event: DragEvent) => void;
}

export interface AudioAttachmentsController {
  pending: AudioAttachment[];
  dragActive: boolean;
  addFiles: (files: ArrayLike<AudioFileSource>) => Promise<void>;
  addNativePaths: (paths: readonly string[]) => Promise<void>;
  addAttachments: (items: AudioFilePayload[]) => void;
  removeAttachment: (id: string) => void;
  // Copies the pending list and clears it, for a send.
  takePending: () => AudioAttachment[];
  // Spread on the sidebar's outer element.
  dropZone: DropZoneHandlers;
  // The hidden file input's change handler.
  onPickerChange: (event: Event) => void;
}

export function useAudioAttachments(options: UseAudioAttachmentsOptions): AudioAttachmentsController {
  const bridge = options.bridge ?? getNativeBridge();
  const [pending, setPendingState] = useState<AudioAttachment[]>([]);
  const [dragActive, setDragActiveState] = useState(false);

  // Batches finish at any time; the refs give each one the latest list and callbacks.
  const pendingRef = useRef(pending);
  const dragRef = useRef(dragActive);
  const optionsRef = useRef(options);
  optionsRef.current = options;

  const setPending = useCallback((next: AudioAttachment[]) => {
    pendingRef.current = next;
    setPendingState(next);
  }, []);

  const setDragActive = useCallback((active: boolean) => {
    if (dragRef.current === active) return;
    dragRef.current = active;
    setDragActiveState(active);
  }, []);

  const sink = useMemo<AttachmentSink>(
    () => ({
      setComposerError: (message) => optionsRef.current.setComposerError(message),
      appendAttachments: (attachments) => setPending([...pendingRef.current, ...attachments]),
      makeId: () => (optionsRef.current.makeId ?? makeAttachmentId)(),
    }),
    [setPending],
  );

  const bridgeRef = useRef(bridge);
  bridgeRef.current = bridge;

  const addFiles = useCallback((files: ArrayLike<AudioFileSource>) => addFilesTo(files, sink), [sink]);
  const addNativePaths = useCallback(
    (paths: readonly string[]) => addNativePathsTo(paths, bridgeRef.current, sink),
    [sink],
  );
  const addAttachments = useCallback((items: AudioFilePayload[]) => addAttachmentsTo(items, sink), [sink]);
  const removeAttachment = useCallback((id: string) => setPending(without(pendingRef.current, id)), [setPending]);
  const takePending = useCallback(() => {
    const taken = pendingRef.current;
    setPending([]);
    return taken;
  }, [setPending]);

  useEffect(() => {
    let unsubscribe: (() => void) | undefined;
    let gone = false;
    bridge
      .onNativeFileDrop(setDragActive, (paths) => void addNativePaths(paths))
      .then((off) => {
        if (gone) off();
        else unsubscribe = off;
      })
      .catch(() => undefined);
    return () => {
      gone = true;
      unsubscribe?.();
    };
  }, [bridge, setDragActive, addNativePaths]);

  const dropZone = useMemo<DropZoneHandlers>(
    () => ({
      onDragOver: (event) => {
        event.preventDefault();
        setDragActive(true);
      },
      onDragLeave: (event) => {
        // Moving between the sidebar's children also fires drag leave; only leaving the
        // sidebar itself ends the drag.
        if (event.target === event.currentTarget) setDragActive(false);
      },
      onDrop: (event) => {
        event.preventDefault();
        setDragActive(false);
        const files = event.dataTransfer?.files;
        if (files && files.length > 0) void addFiles(Array.from(files));
      },
    }),
    [setDragActive, addFiles],
  );

  const onPickerChange = useCallback(
    (event: Event) => {
      const input = event.currentTarget as HTMLInputElement;
      const files = Array.from(input.files ?? []);
      // Reset first, so that picking the same file again is reported again.
      input.value = "";
      void addFiles(files);
    },
    [addFiles],
  );

  return {
    pending,
    dragActive,
    addFiles,
    addNativePaths,
    addAttachments,
    removeAttachment,
    takePending,
    dropZone,
    onPickerChange,
  };
}
