#!/usr/bin/env python3
"""JSON-RPC: our engine client against the official MCP TypeScript SDK client.

Both talk to the same server (mcp_bench_server, started by each client as its own child):
  ours: mcp_rpc_bench SERVER CALLS
  SDK:  node bench/mcp-sdk/client.mjs SERVER CALLS
Each makes CALLS sequential "run" calls, then one call answered with an 8 MiB text, and prints
its own timings (wall and CPU time of the client process over those phases) as a JSON line. The
two run alternately, a whole process each time, and the table shows the medians together with
the whole process's wall and CPU time (os.wait4; the CPU time includes the reaped server).
Goals: ours makes at least twice the SDK's calls per second, and gets the 8 MiB result in at
most half its time (both on wall time).

Usage: bench/mcp_rpc.py [BUILD_DIR] [RUNS] [CALLS]   (defaults: build, 11, 1000)
"""
import json
import os
import shutil
import statistics
import subprocess
import sys

from timing import build_dir_and_runs, require_program, time_child

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SDK_DIR = os.path.join(HERE, "mcp-sdk")
CALLS_GOAL = 2.0
BIG_GOAL = 0.5


def run(cmd, env):
    """The client's JSON line plus the whole process's wall and CPU seconds."""
    wall, cpu, out = time_child(cmd, stdout=subprocess.PIPE, env=env)
    lines = out.decode().strip().splitlines()
    if not lines:
        sys.exit(f"{' '.join(cmd)} printed nothing")
    result = json.loads(lines[-1])
    result["process_seconds"] = wall
    result["process_cpu_seconds"] = cpu
    return result


def ensure_sdk():
    if os.path.isdir(os.path.join(SDK_DIR, "node_modules")):
        return
    npm = shutil.which("npm")
    if npm is None:
        sys.exit("npm is missing: the SDK client needs Node 20 and npm")
    print("installing the MCP SDK client (npm ci)", file=sys.stderr)
    subprocess.run([npm, "ci", "--prefix", SDK_DIR, "--no-audit", "--no-fund", "--loglevel=error"],
                   check=True, stdout=sys.stderr)


def main():
    build, runs = build_dir_and_runs(11)
    calls = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
    ours = require_program(build, "mcp_rpc_bench")
    server = require_program(build, "mcp_bench_server")
    node = shutil.which("node")
    if node is None:
        sys.exit("node is missing: the SDK client needs Node 20")
    ensure_sdk()

    # Extra CA certificates cost Node a few hundred ms at start and serve no purpose on a pipe.
    env = {k: v for k, v in os.environ.items() if k != "NODE_EXTRA_CA_CERTS"}
    ours_cmd = [ours, server, str(calls)]
    sdk_cmd = [node, os.path.join(SDK_DIR, "client.mjs"), server, str(calls)]
    run(ours_cmd, env)  # warm the page cache and the loaders
    run(sdk_cmd, env)
    ours_r, sdk_r = [], []
    for _ in range(runs):  # alternate, so that load changes hit both alike
        ours_r.append(run(ours_cmd, env))
        sdk_r.append(run(sdk_cmd, env))

    def med(results, key, scale=1.0, per_call=False):
        """Median of key; per_call turns seconds over the calls into calls per second."""
        values = [r[key] for r in results]
        if per_call:
            values = [calls / v if v > 0 else float("inf") for v in values]
        return statistics.median(values) * scale

    rows = [
        # label, ours, SDK, goal text, goal check of ours/SDK (None: no goal)
        ("calls/s (wall)", med(ours_r, "calls_per_second"), med(sdk_r, "calls_per_second"),
         f">= {CALLS_GOAL:g}", lambda r: r >= CALLS_GOAL),
        ("calls/s (client CPU)", med(ours_r, "calls_cpu_seconds", per_call=True),
         med(sdk_r, "calls_cpu_seconds", per_call=True), "", None),
        ("8 MiB result ms (wall)", med(ours_r, "big_seconds", 1e3), med(sdk_r, "big_seconds", 1e3),
         f"<= {BIG_GOAL:g}", lambda r: r <= BIG_GOAL),
        ("8 MiB result ms (client CPU)", med(ours_r, "big_cpu_seconds", 1e3),
         med(sdk_r, "big_cpu_seconds", 1e3), "", None),
        ("whole process ms (wall)", med(ours_r, "process_seconds", 1e3),
         med(sdk_r, "process_seconds", 1e3), "", None),
        ("whole process ms (CPU)", med(ours_r, "process_cpu_seconds", 1e3),
         med(sdk_r, "process_cpu_seconds", 1e3), "", None),
    ]
    print(f"JSON-RPC client, {calls} sequential calls + one 8 MiB result, median of {runs} "
          f"alternating runs; ours vs @modelcontextprotocol/sdk")
    print(f"{'measure':<30} {'ours':>10} {'SDK':>10} {'ratio':>7}  goal")
    met = True
    for label, ours_v, sdk_v, goal, check in rows:
        ratio = ours_v / sdk_v if sdk_v > 0 else float("inf")
        verdict = ""
        if check is not None:
            ok = check(ratio)
            met &= ok
            verdict = f"{goal} {'met' if ok else 'missed'}"
        print(f"{label:<30} {ours_v:>10.1f} {sdk_v:>10.1f} {ratio:>7.3f}  {verdict}")
    print("client CPU: the client process's CPU time over the calls only; whole process: "
          "start to exit, CPU including the server")
    print("goal met" if met else "goal missed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
