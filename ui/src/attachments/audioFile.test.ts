import { describe, expect, it } from "vitest";
import { MAX_AUDIO_BYTES, audioMimeType, encodeBase64, readAudioFile, type AudioFileSource } from "./audioFile";

function fakeFile(name: string, type: string, size: number, contents: () => Promise<unknown> = async () => new Uint8Array(size)): AudioFileSource {
  return { name, type, size, arrayBuffer: contents };
}

function randomBytes(length: number): Uint8Array {
  const bytes = new Uint8Array(length);
  for (let i = 0; i < length; i++) bytes[i] = (i * 7919 + (i >> 3) * 31) & 0xff;
  return bytes;
}

describe("readAudioFile", () => {
  it("accepts exactly 6 MiB and refuses one byte more", { timeout: 30_000 }, async () => {
    expect(MAX_AUDIO_BYTES).toBe(6291456);
    const bytes = randomBytes(MAX_AUDIO_BYTES);
    const accepted = await readAudioFile(fakeFile("loop.wav", "audio/wav", bytes.length, async () => bytes.buffer));
    expect(accepted.size_bytes).toBe(6291456);
    expect(accepted.base64).toBe(Buffer.from(bytes).toString("base64"));
    await expect(readAudioFile(fakeFile("loop.wav", "audio/wav", 6291457))).rejects.toThrow(
      new Error('Audio file "loop.wav" is 6.0 MB (max 6.0 MB).'),
    );
  });

  it.each([
    [fakeFile("notes.txt", "text/plain", 10), 'Unsupported file "notes.txt". Drop a WAV, MP3, FLAC, or OGG sample.'],
    [fakeFile("cover", "", 0), 'Unsupported file "cover". Drop a WAV, MP3, FLAC, or OGG sample.'],
    [fakeFile("silence.wav", "audio/wav", 0), 'Audio file "silence.wav" is empty.'],
    // 6.25 MiB is an exact tie, which goes to the larger decimal.
    [fakeFile("mix.flac", "", 6553600), 'Audio file "mix.flac" is 6.3 MB (max 6.0 MB).'],
    [fakeFile("mix.flac", "", 10 * 1048576 + 1), 'Audio file "mix.flac" is 10.0 MB (max 6.0 MB).'],
    [fakeFile("a.wav", "", 4, async () => "not bytes"), "Failed reading audio file bytes."],
    [fakeFile("a.wav", "", 4, async () => null), "Failed reading audio file bytes."],
    [fakeFile("a.wav", "", 4, () => Promise.reject(new Error("The file could not be read"))), "The file could not be read"],
    [fakeFile("a.wav", "", 4, () => Promise.reject(undefined)), "Failed reading audio file."],
    [fakeFile("a.wav", "", 4, () => Promise.reject(new Error(""))), "Failed reading audio file."],
  ])("refuses %j with its message", async (file, message) => {
    await expect(readAudioFile(file)).rejects.toThrow(new Error(message));
  });

  it.each([
    ["take.txt", "audio/wav", "audio/wav"],
    ["loop.WAV", "application/octet-stream", "application/octet-stream"],
    ["pad.aif", "", "audio/wav"],
    ["hook.m4a", "", "audio/wav"],
    ["vox.oga", "", "audio/ogg"],
    ["vox.OGG", "", "audio/ogg"],
    ["bass.Mp3", "", "audio/mpeg"],
    ["keys.flac", "", "audio/flac"],
    ["amb.wave", "", "audio/wav"],
    ["raw", "audio/L16", "audio/L16"],
  ])("accepts %j reported as %j and sends it as %j", async (name, type, mime) => {
    const payload = await readAudioFile(fakeFile(name, type, 3, async () => Uint8Array.of(1, 2, 3)));
    expect(payload).toEqual({ name, mime_type: mime, size_bytes: 3, base64: "AQID" });
  });

  it("names the type from the whole name when it has no dot", () => {
    expect(audioMimeType("mp3", "")).toBe("audio/mpeg");
  });
});

describe("encodeBase64", () => {
  it.each([0, 1, 2, 3, 32767, 32768, 32769, 65536, 98305, 100003])("matches a one-piece encoding for %i bytes", (length) => {
    const bytes = randomBytes(length);
    expect(encodeBase64(bytes)).toBe(Buffer.from(bytes).toString("base64"));
  });
});
