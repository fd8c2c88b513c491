#!/usr/bin/env python3
"""Local audio as Base64: read_local_audio_base64 through tavlo-headless against base64 -w0.

Writes a 6 MiB (6,291,456 bytes, the command's limit) 48 kHz stereo 16-bit WAV, then runs
  ours:   tavlo-headless < one read_local_audio_base64 request for that file
  base64: base64 -w0 FILE
alternately, stdout to a file each, after one warm-up run of each, and prints the medians of
wall time and of CPU time (user + system of the child), and the ratio ours/base64. Every reply
is checked: its "base64" field must equal base64's output. The goal is ours <= base64 on both.

Usage: bench/audio_base64.py [BUILD_DIR] [RUNS]   (defaults: build, 21)
"""
import array
import json
import math
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile

from timing import build_dir_and_runs, require_program, time_child

FILE_BYTES = 6 * 1024 * 1024
RATE = 48000


def write_wav(path):
    """A WAV of exactly FILE_BYTES: 44-byte header, then a two-tone stereo signal."""
    data_bytes = FILE_BYTES - 44
    frames = data_bytes // 4
    second = array.array("h")
    for i in range(RATE):
        t = i / RATE
        left = 0.4 * math.sin(2 * math.pi * 220 * t) + 0.2 * math.sin(2 * math.pi * 331 * t)
        right = 0.4 * math.sin(2 * math.pi * 277 * t) + 0.2 * math.sin(2 * math.pi * 415 * t)
        second.extend((int(left * 32767), int(right * 32767)))
    if sys.byteorder != "little":
        second.byteswap()
    body = second.tobytes()
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + data_bytes) + b"WAVE")
        f.write(b"fmt " + struct.pack("<IHHIIHH", 16, 1, 2, RATE, RATE * 4, 4, 16))
        f.write(b"data" + struct.pack("<I", data_bytes))
        left = frames * 4
        while left > 0:
            chunk = body[:left]
            f.write(chunk)
            left -= len(chunk)
    assert os.path.getsize(path) == FILE_BYTES


def run(cmd, stdin_path, stdout_path):
    with open(stdin_path, "rb") as stdin, open(stdout_path, "wb") as stdout:
        wall, cpu, _ = time_child(cmd, stdin=stdin, stdout=stdout)
    return wall, cpu


def check_reply(ours_out, peer_out):
    with open(peer_out, "rb") as f:
        expected = f.read().strip().decode("ascii")
    with open(ours_out, "rb") as f:
        lines = f.read().splitlines()
    if len(lines) != 1:
        sys.exit(f"expected one reply line, got {len(lines)}")
    reply = json.loads(lines[0])
    if not reply.get("ok"):
        sys.exit(f"read_local_audio_base64 failed: {reply.get('error')}")
    result = reply["result"]
    if result["size_bytes"] != FILE_BYTES or result["base64"] != expected:
        sys.exit("our Base64 differs from base64's")


def main():
    build, runs = build_dir_and_runs(21)
    ours = require_program(build, "tavlo-headless")
    peer = shutil.which("base64")
    if peer is None:
        sys.exit("base64 (coreutils) is missing")

    with tempfile.TemporaryDirectory(prefix="tavlo-b64-bench-") as tmp:
        src = os.path.join(tmp, "reference.wav")
        write_wav(src)
        request = os.path.join(tmp, "request.jsonl")
        with open(request, "w", encoding="utf-8") as f:
            f.write(json.dumps({"id": 1, "command": "read_local_audio_base64",
                                "args": {"path": src}}) + "\n")
        ours_out = os.path.join(tmp, "ours.jsonl")
        peer_out = os.path.join(tmp, "base64.txt")
        ours_cmd = [ours]
        peer_cmd = [peer, "-w0", src]
        run(ours_cmd, request, ours_out)  # warm the page cache and the loaders
        run(peer_cmd, os.devnull, peer_out)
        check_reply(ours_out, peer_out)
        ours_t, peer_t = [], []
        for _ in range(runs):  # alternate, so that load changes hit both alike
            ours_t.append(run(ours_cmd, request, ours_out))
            check_reply(ours_out, peer_out)
            peer_t.append(run(peer_cmd, os.devnull, peer_out))

    med = lambda ts, k: statistics.median(t[k] for t in ts)
    ow, pw, oc, pc = med(ours_t, 0), med(peer_t, 0), med(ours_t, 1), med(peer_t, 1)
    print(f"Local audio as Base64, {FILE_BYTES:,} bytes, whole process, median of {runs} "
          f"alternating runs; goal ours/base64 <= 1")
    print(f"{'measure':<10} {'ours ms':>9} {'base64 ms':>10} {'ratio':>6}")
    print(f"{'wall':<10} {ow * 1e3:>9.2f} {pw * 1e3:>10.2f} {ow / pw:>6.3f}")
    print(f"{'cpu':<10} {oc * 1e3:>9.2f} {pc * 1e3:>10.2f} {oc / pc:>6.3f}")
    print("goal met" if ow <= pw and oc <= pc else "goal missed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
