// The MCP TypeScript SDK client against the benchmark's MCP server, the peer of mcp_rpc_bench:
//   node client.mjs SERVER CALLS
// connects (the SDK's initialize handshake), lists the tools, makes CALLS sequential "run" calls, then one call
// answered with an 8 MiB text, and prints the same JSON line of timings. The client runs with
// its defaults (validation on), as it is used.
import process from "node:process";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const BIG_TEXT_BYTES = 8 * 1024 * 1024;
const RUN_CODE = "print(fl.tempo)";

function fail(message) {
  process.stderr.write(`mcp-sdk client: ${message}\n`);
  process.exit(1);
}

function cpuSeconds() {
  const { user, system } = process.cpuUsage();
  return (user + system) / 1e6;
}

function wallSeconds() {
  return Number(process.hrtime.bigint()) / 1e9;
}

function answerText(result) {
  const block = result?.content?.[0];
  return typeof block?.text === "string" ? block.text : "";
}

const [server, callsArg] = process.argv.slice(2);
const calls = Number(callsArg);
if (!server || !/^\d+$/.test(callsArg ?? "")) {
  process.stderr.write("usage: node client.mjs SERVER CALLS\n");
  process.exit(2);
}

const client = new Client({ name: "tavlo-bench", version: "0.1.1" });
const transport = new StdioClientTransport({ command: server, args: [] });
await client.connect(transport);
// As our client does in its handshake, and as a host learns the tool's description.
await client.listTools();

const wallStart = wallSeconds();
const cpuStart = cpuSeconds();
for (let i = 0; i < calls; i++) {
  const result = await client.callTool({ name: "run", arguments: { code: RUN_CODE } });
  if (!answerText(result).startsWith('{"outcome":"ok"')) {
    fail(`call ${i + 1} answered ${JSON.stringify(result)}`);
  }
}
const callsSeconds = wallSeconds() - wallStart;
const callsCpuSeconds = cpuSeconds() - cpuStart;

const bigWallStart = wallSeconds();
const bigCpuStart = cpuSeconds();
const big = await client.callTool({ name: "run", arguments: { code: "big" } });
const bigText = answerText(big);
const bigSeconds = wallSeconds() - bigWallStart;
const bigCpuSeconds = cpuSeconds() - bigCpuStart;
// Counted after the clock stops, as ours is free; equal lengths mean the text is ASCII.
const bigTextBytes = Buffer.byteLength(bigText, "utf8");
if (bigTextBytes !== BIG_TEXT_BYTES || bigText.length !== BIG_TEXT_BYTES) {
  fail(`big call answered ${bigTextBytes} text bytes, not ${BIG_TEXT_BYTES}`);
}

await client.close();
process.stdout.write(
  JSON.stringify({
    client: "mcp-sdk",
    calls,
    calls_seconds: callsSeconds,
    calls_cpu_seconds: callsCpuSeconds,
    calls_per_second: callsSeconds > 0 ? calls / callsSeconds : 0,
    big_seconds: bigSeconds,
    big_cpu_seconds: bigCpuSeconds,
    big_text_bytes: bigTextBytes,
  }) + "\n",
);
