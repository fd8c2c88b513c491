// The turn client's event-stream reading against eventsource-parser, in one Node process.
//
// Both sides run what the page runs for every chunk of a turn's body: one streaming
// TextDecoder turns the 4 KiB byte chunk into text, the parser is fed that text, and the
// events it completes are handed on (their data lengths summed, so nothing is optimised away).
//   ours: createSseParser from ui/src/turn/sse.ts (bundled with esbuild, as Vite would)
//   peer: createParser from eventsource-parser 3.1.1, its events collected per chunk
// Two streams: 20 MB of ordinary text_delta events, and one text_delta of 8 MiB. Each round
// runs both sides on both streams, the side that goes first alternating, after a garbage
// collection each; the table shows the medians. Both sides must report the same events.
// Goals: ours reads the deltas at least as fast as the peer, and the 8 MiB event in at most
// twice its time.
//
// Usage: node --expose-gc bench/turn_sse.mjs [RUNS]   (default 11; needs ui's npm packages)
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const UI = join(dirname(fileURLToPath(import.meta.url)), "..", "ui");
const CHUNK_BYTES = 4096;
const DELTA_STREAM_BYTES = 20_000_000;
const BIG_EVENT_BYTES = 8 * 1024 * 1024;
const SPEED_GOAL = 1.0;
const BIG_GOAL = 2.0;

const runs = Number(process.argv[2] ?? 11);
const gc = globalThis.gc ?? (() => {});
const fromUi = createRequire(join(UI, "package.json"));

async function loadOurs() {
  const esbuild = fromUi("esbuild");
  const dir = mkdtempSync(join(tmpdir(), "tavlo-sse-bench-"));
  try {
    const outfile = join(dir, "sse.mjs");
    await esbuild.build({
      entryPoints: [join(UI, "src", "turn", "sse.ts")],
      bundle: true,
      format: "esm",
      target: "es2022",
      platform: "neutral",
      outfile,
      logLevel: "error",
    });
    return await import(pathToFileURL(outfile).href);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

async function loadPeer() {
  const entry = fromUi.resolve("eventsource-parser");
  const { version } = fromUi("eventsource-parser/package.json");
  return { ...(await import(pathToFileURL(entry).href)), version };
}

// Deltas as a model streams them: a few words, now and then a line break, accents or an emoji.
function deltaStream() {
  const words = ["kick", "snare", "808", "glide", "F♯", "minor", "tempo", "142", "BPM", "café", "🎹", "bars", "render"];
  const parts = [": keep-alive\n\n", 'event: turn_start\ndata: {"turn_id":"t-1","model":"m"}\n\n'];
  let bytes = 0;
  let seed = 7;
  const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648);
  while (bytes < DELTA_STREAM_BYTES) {
    let text = "";
    const count = 1 + (next() % 12);
    for (let i = 0; i < count; i++) text += `${words[next() % words.length]}${next() % 9 === 0 ? "\n" : " "}`;
    const event = `event: text_delta\ndata: ${JSON.stringify({ delta: text })}\n\n`;
    parts.push(event);
    bytes += Buffer.byteLength(event);
  }
  parts.push('event: done\ndata: {"turn_id":"t-1","steps":0}\n\n');
  return Buffer.from(parts.join(""));
}

function bigEventStream() {
  const head = 'event: text_delta\ndata: {"delta":"';
  const tail = '"}\n\n';
  const body = "la ".repeat(Math.ceil(BIG_EVENT_BYTES / 3)).slice(0, BIG_EVENT_BYTES - head.length - tail.length);
  return Buffer.from(head + body + tail);
}

function chunksOf(bytes) {
  const chunks = [];
  for (let at = 0; at < bytes.length; at += CHUNK_BYTES) chunks.push(bytes.subarray(at, at + CHUNK_BYTES));
  return chunks;
}

function readOurs(ours, chunks) {
  const decoder = new TextDecoder();
  const parser = ours.createSseParser();
  let events = 0;
  let chars = 0;
  const take = (list) => {
    for (const event of list) {
      events++;
      chars += event.data.length;
    }
  };
  for (const chunk of chunks) take(parser.feed(decoder.decode(chunk, { stream: true })));
  take(parser.feed(decoder.decode()));
  take(parser.end());
  return { events, chars };
}

function readPeer(peer, chunks) {
  const decoder = new TextDecoder();
  let pending = [];
  const parser = peer.createParser({ onEvent: (event) => pending.push(event) });
  let events = 0;
  let chars = 0;
  const take = () => {
    for (const event of pending) {
      events++;
      chars += event.data.length;
    }
    pending = [];
  };
  for (const chunk of chunks) {
    parser.feed(decoder.decode(chunk, { stream: true }));
    take();
  }
  parser.feed(decoder.decode());
  parser.reset({ consume: true });
  take();
  return { events, chars };
}

function timed(read) {
  gc();
  const start = process.hrtime.bigint();
  const result = read();
  return { ...result, seconds: Number(process.hrtime.bigint() - start) / 1e9 };
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

async function main() {
  const [ours, peer] = await Promise.all([loadOurs(), loadPeer()]);
  const streams = [
    { name: "deltas", bytes: deltaStream() },
    { name: "big", bytes: bigEventStream() },
  ];
  const times = { deltas: { ours: [], peer: [] }, big: { ours: [], peer: [] } };
  for (const stream of streams) {
    stream.chunks = chunksOf(stream.bytes);
    // Warm both sides up, and check that they agree before anything is timed.
    const a = readOurs(ours, stream.chunks);
    const b = readPeer(peer, stream.chunks);
    if (a.events !== b.events || a.chars !== b.chars) {
      console.error(`the parsers disagree on ${stream.name}: ours ${JSON.stringify(a)}, peer ${JSON.stringify(b)}`);
      process.exit(1);
    }
    stream.events = a.events;
  }
  for (let round = 0; round < runs; round++) {
    for (const stream of streams) {
      const sides = [
        ["ours", () => readOurs(ours, stream.chunks)],
        ["peer", () => readPeer(peer, stream.chunks)],
      ];
      if (round % 2 === 1) sides.reverse();
      for (const [side, read] of sides) {
        const result = timed(read);
        if (result.events !== stream.events) {
          console.error(`${side} lost events on ${stream.name}`);
          process.exit(1);
        }
        times[stream.name][side].push(result.seconds);
      }
    }
  }

  const deltas = streams[0];
  const mb = deltas.bytes.length / 1e6;
  const oursSpeed = mb / median(times.deltas.ours);
  const peerSpeed = mb / median(times.deltas.peer);
  const oursBig = median(times.big.ours) * 1e3;
  const peerBig = median(times.big.peer) * 1e3;
  const rows = [
    // label, ours, peer, ratio ours/peer, goal text, goal met
    [`text_delta MB/s (${deltas.events} events)`, oursSpeed, peerSpeed, oursSpeed / peerSpeed, `>= ${SPEED_GOAL.toFixed(1)}`, (r) => r >= SPEED_GOAL],
    ["one 8 MiB text_delta ms", oursBig, peerBig, oursBig / peerBig, `<= ${BIG_GOAL.toFixed(1)}`, (r) => r <= BIG_GOAL],
  ];
  console.log(
    `Turn event stream, decoded and parsed in ${CHUNK_BYTES / 1024} KiB chunks, median of ${runs} alternating runs; ` +
      `ours vs eventsource-parser ${peer.version}`,
  );
  console.log(`${"measure".padEnd(36)} ${"ours".padStart(10)} ${"peer".padStart(10)} ${"ratio".padStart(7)}  goal`);
  let met = true;
  for (const [label, o, p, ratio, goal, check] of rows) {
    const ok = check(ratio);
    met &&= ok;
    console.log(
      `${label.padEnd(36)} ${o.toFixed(1).padStart(10)} ${p.toFixed(1).padStart(10)} ${ratio.toFixed(3).padStart(7)}  ${goal} ${ok ? "met" : "missed"}`,
    );
  }
  console.log(`streams: ${(deltas.bytes.length / 1e6).toFixed(1)} MB of deltas, ${streams[1].bytes.length.toLocaleString("en")} bytes in one event`);
  console.log(met ? "goal met" : "goal missed");
}

await main();
