export {
  ATTACH_AUDIO_TOOLTIP,
  AUDIO_EXTENSION_PATTERN,
  AUDIO_PICKER_ACCEPT,
  MAX_AUDIO_BYTES,
  audioMimeType,
  encodeBase64,
  formatMegabytes,
  readAudioFile,
  type AudioFilePayload,
  type AudioFileSource,
} from "./audioFile";
export {
  addAttachments,
  addFiles,
  addNativePaths,
  makeAttachmentId,
  removeAttachment,
  sentAttachment,
  type AttachmentSink,
  type AudioAttachment,
  type NativeAudioReader,
} from "./attachments";
export { DROP_OVERLAY_HINT, DROP_OVERLAY_TITLE, DropOverlay } from "./DropOverlay";
