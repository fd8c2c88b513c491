// Pending audio attachments: batches from the picker, page drops and native drops.
import { errorMessage } from "../errors";
import type { NativeBridge } from "../native/bridge";
import { readAudioFile, type AudioFilePayload, type AudioFileSource } from "./audioFile";

export interface AudioAttachment {
  id: string;
  name: string;
  mime_type: string;
  base64: string;
  size_bytes: number;
}

// Where a batch lands: the sidebar's composer error and its pending list.
export interface AttachmentSink {
  setComposerError(message: string | null): void;
  appendAttachments(attachments: AudioAttachment[]): void;
  makeId?: () => string;
}

export type NativeAudioReader = Pick<NativeBridge, "readLocalAudioBase64">;

export function makeAttachmentId(): string {
  const cryptoApi = globalThis.crypto as Crypto | undefined;
  if (cryptoApi && typeof cryptoApi.randomUUID === "function") return `aud-${cryptoApi.randomUUID()}`;
  return `aud-${Date.now()}-${Math.random().toString(36).slice(2, 8)}`;
}

export function addAttachments(items: AudioFilePayload[], sink: AttachmentSink): void {
  const makeId = sink.makeId ?? makeAttachmentId;
  sink.setComposerError(null);
  sink.appendAttachments(
    items.map(({ name, mime_type, base64, size_bytes }) => ({ id: makeId(), name, mime_type, base64, size_bytes })),
  );
}

// Reads one after another; refused items are skipped and their message shown. When a batch
// mixes refused and accepted files, the refusal stays visible after the others are added, so
// the producer learns why a file is missing.
async function addBatch<T>(
  items: readonly T[],
  read: (item: T) => Promise<AudioFilePayload>,
  sink: AttachmentSink,
): Promise<void> {
  if (items.length === 0) return;
  const accepted: AudioFilePayload[] = [];
  let refusal: string | null = null;
  for (const item of items) {
    try {
      accepted.push(await read(item));
    } catch (error) {
      refusal = errorMessage(error);
      sink.setComposerError(refusal);
    }
  }
  if (accepted.length === 0) return;
  addAttachments(accepted, sink);
  if (refusal !== null) sink.setComposerError(refusal);
}

export function addFiles(files: ArrayLike<AudioFileSource>, sink: AttachmentSink): Promise<void> {
  return addBatch(Array.from(files), readAudioFile, sink);
}

// Type and size checks for dropped paths are the native reader's.
export function addNativePaths(paths: readonly string[], bridge: NativeAudioReader, sink: AttachmentSink): Promise<void> {
  return addBatch(
    paths,
    async (path) => {
      const { name, mime_type, base64, size_bytes } = await bridge.readLocalAudioBase64(path);
      return { name, mime_type, base64, size_bytes };
    },
    sink,
  );
}

/** What a turn keeps of an attachment once its request has gone: all but the contents. */
export function sentAttachment(attachment: AudioAttachment): AudioAttachment {
  return attachment.base64 === "" ? attachment : { ...attachment, base64: "" };
}

export function removeAttachment(pending: AudioAttachment[], id: string): AudioAttachment[] {
  return pending.filter((attachment) => attachment.id !== id);
}
