// Checks and encodes one picked or page-dropped audio file.

export const MAX_AUDIO_BYTES = 6 * 1024 * 1024;
export const AUDIO_EXTENSION_PATTERN = /\.(wav|wave|mp3|flac|ogg|oga|m4a|aac|aif|aiff)$/i;
export const AUDIO_PICKER_ACCEPT = "audio/*,.wav,.mp3,.flac,.ogg,.m4a,.aiff";
export const ATTACH_AUDIO_TOOLTIP = "Attach WAV/MP3/FLAC/OGG loop (up to 6 MB)";

const BASE64_CHUNK_BYTES = 32768;
const BYTES_PER_MB = 1048576;

// What the page knows about a file; a DOM File fits.
export interface AudioFileSource {
  name: string;
  type: string;
  size: number;
  arrayBuffer(): Promise<unknown>;
}

// An attachment's fields before it is given an identifier.
export interface AudioFilePayload {
  name: string;
  mime_type: string;
  size_bytes: number;
  base64: string;
}

// One decimal, the nearest, a tie going to the larger (toFixed's own rule).
export function formatMegabytes(bytes: number): string {
  return (bytes / BYTES_PER_MB).toFixed(1);
}

export function audioMimeType(name: string, reportedType: string): string {
  if (reportedType !== "") return reportedType;
  const dot = name.lastIndexOf(".");
  const extension = (dot >= 0 ? name.slice(dot + 1) : name).toLowerCase();
  switch (extension) {
    case "mp3":
      return "audio/mpeg";
    case "flac":
      return "audio/flac";
    case "ogg":
    case "oga":
      return "audio/ogg";
    default:
      return "audio/wav";
  }
}

// Standard Base64 with padding. The bytes become a binary string chunk by chunk (one call
// per chunk keeps the argument list small) and are encoded once at the end: 32768 is not a
// multiple of 3, so encoding per chunk would put padding in the middle.
export function encodeBase64(bytes: Uint8Array): string {
  let binary = "";
  for (let offset = 0; offset < bytes.length; offset += BASE64_CHUNK_BYTES) {
    // apply takes the typed array as it is; spreading it would go through its iterator.
    const chunk = bytes.subarray(offset, offset + BASE64_CHUNK_BYTES);
    binary += String.fromCharCode.apply(null, chunk as unknown as number[]);
  }
  return btoa(binary);
}

function asBytes(value: unknown): Uint8Array | null {
  if (value instanceof Uint8Array) return value;
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  if (value instanceof ArrayBuffer || Object.prototype.toString.call(value) === "[object ArrayBuffer]") {
    return new Uint8Array(value as ArrayBuffer);
  }
  return null;
}

async function readBytes(file: AudioFileSource): Promise<Uint8Array> {
  let contents: unknown;
  try {
    contents = await file.arrayBuffer();
  } catch (error) {
    if (error instanceof Error && error.message !== "") throw error;
    if (typeof error === "string" && error !== "") throw new Error(error);
    throw new Error("Failed reading audio file.");
  }
  const bytes = asBytes(contents);
  if (!bytes) throw new Error("Failed reading audio file bytes.");
  return bytes;
}

export async function readAudioFile(file: AudioFileSource): Promise<AudioFilePayload> {
  const name = file.name;
  if (!AUDIO_EXTENSION_PATTERN.test(name) && !file.type.startsWith("audio/")) {
    throw new Error(`Unsupported file "${name}". Drop a WAV, MP3, FLAC, or OGG sample.`);
  }
  if (file.size === 0) throw new Error(`Audio file "${name}" is empty.`);
  if (file.size > MAX_AUDIO_BYTES) {
    throw new Error(`Audio file "${name}" is ${formatMegabytes(file.size)} MB (max 6.0 MB).`);
  }
  const bytes = await readBytes(file);
  return {
    name,
    mime_type: audioMimeType(name, file.type),
    size_bytes: file.size,
    base64: encodeBase64(bytes),
  };
}
