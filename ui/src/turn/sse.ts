// Server-sent events as the gateway writes them. The caller keeps only the returned
// remainder, so the buffer never grows beyond one unfinished block.

export interface SseEvent {
  event: string;
  data: string;
}

export interface SseParseResult {
  events: SseEvent[];
  remainder: string;
}

export function parseSseBuffer(text: string): SseParseResult {
  // A lone CR is kept: it may be the first half of a CR LF split across two chunks.
  const normalized = text.replace(/\r\n/g, "\n");
  const events: SseEvent[] = [];
  let start = 0;
  for (;;) {
    const end = normalized.indexOf("\n\n", start);
    if (end < 0) break;
    const event = parseBlock(normalized.slice(start, end));
    if (event) events.push(event);
    start = end + 2;
  }
  return { events, remainder: normalized.slice(start) };
}

function parseBlock(block: string): SseEvent | null {
  if (block.trim() === "") return null;
  let event = "message";
  const data: string[] = [];
  for (const line of block.split("\n")) {
    if (line.startsWith(":")) continue;
    if (line.startsWith("event:")) event = line.slice("event:".length).trim();
    else if (line.startsWith("data:")) data.push(line.slice("data:".length).trimStart());
  }
  return data.length > 0 ? { event, data: data.join("\n") } : null;
}
