#!/usr/bin/env python3
"""WAV preview: our whole-process preview against sox on the same renders.

Generates 60 s 48 kHz stereo renders (24-bit PCM and 32-bit float) and a 10 ms one, then runs
  ours: wav_preview_bench IN OUT
  sox:  sox IN -r 16000 -c 1 -b 16 OUT trim 0 12
alternately on each and prints the medians of wall time and of CPU time (user + system of the
child), the ratio ours/sox, and the same ratio with each tool's start-up cost (its time on the
10 ms file) taken off. The goal is ours <= 1/3 of sox.

Usage: bench/wav_preview.py [BUILD_DIR] [RUNS]   (defaults: build, 21)
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

from rows import record
from timing import build_dir_and_runs, require_program, time_child

GOAL = 1 / 3


def run(cmd):
    wall, cpu, _ = time_child(cmd)
    return wall, cpu


def data_samples(path):
    """Samples in the data chunk of a 16-bit mono WAV (sox may add other chunks)."""
    with open(path, "rb") as f:
        raw = f.read()
    pos = 12
    while pos + 8 <= len(raw):
        size = int.from_bytes(raw[pos + 4:pos + 8], "little")
        if raw[pos:pos + 4] == b"data":
            return min(size, len(raw) - pos - 8) // 2
        pos += 8 + size + (size & 1)
    return -1


def median_times(cmd, runs):
    walls, cpus = zip(*(run(cmd) for _ in range(runs)))
    return statistics.median(walls), statistics.median(cpus)


def main():
    build, runs = build_dir_and_runs(21)
    ours = require_program(build, "wav_preview_bench")
    sox = shutil.which("sox")
    if sox is None:
        sys.exit("sox is missing: apt-get install -y sox")

    inputs = [
        ("10 ms 48 kHz stereo 24-bit", "0.01", ["-b", "24", "-e", "signed-integer"]),
        ("60 s 48 kHz stereo 24-bit", "60", ["-b", "24", "-e", "signed-integer"]),
        ("60 s 48 kHz stereo float32", "60", ["-b", "32", "-e", "floating-point"]),
    ]
    rows = []
    with tempfile.TemporaryDirectory(prefix="tavlo-wav-bench-") as tmp:
        our_out = os.path.join(tmp, "ours.wav")
        sox_out = os.path.join(tmp, "sox.wav")
        for index, (label, seconds, encoding) in enumerate(inputs):
            src = os.path.join(tmp, f"in-{index}.wav")
            subprocess.run([sox, "-n", "-r", "48000", "-c", "2", *encoding, src, "synth", seconds,
                            "sine", "220", "sine", "331", "gain", "-3"], check=True)
            ours_cmd = [ours, src, our_out]
            sox_cmd = [sox, src, "-r", "16000", "-c", "1", "-b", "16", sox_out, "trim", "0", "12"]
            run(ours_cmd)  # warm the page cache and the loaders
            run(sox_cmd)
            ours_t, sox_t = [], []
            for _ in range(runs):  # alternate, so that load changes hit both alike
                ours_t.append(run(ours_cmd))
                sox_t.append(run(sox_cmd))
            med = lambda ts, k: statistics.median(t[k] for t in ts)
            rows.append((label, os.path.getsize(src), med(ours_t, 0), med(sox_t, 0),
                         med(ours_t, 1), med(sox_t, 1), data_samples(our_out), data_samples(sox_out)))

    floor = rows[0]
    print(f"WAV preview, whole process, median of {runs} alternating runs; goal ours/sox <= 1/3")
    print(f"{'input':<28} {'MiB':>5} {'wall ms':>15} {'ratio':>6} {'cpu ms':>15} {'ratio':>6} "
          f"{'work ratio':>10}  samples")
    print(f"{'':<28} {'':>5} {'ours':>7} {'sox':>7} {'':>6} {'ours':>7} {'sox':>7}")
    met = True
    for label, size, ow, sw, oc, sc, osamp, ssamp in rows:
        work = "-"
        if label != floor[0]:
            work_ratio = (oc - floor[4]) / max(sc - floor[5], 1e-9)
            work = f"{work_ratio:.3f}"
            record(f"WAV preview work ratio, {label}", (oc - floor[4]) * 1e3, (sc - floor[5]) * 1e3, 0.33, "CPU ms",
                   ratio=work_ratio)
            met &= oc / sc <= GOAL
        print(f"{label:<28} {size / 1048576:>5.1f} {ow * 1e3:>7.2f} {sw * 1e3:>7.2f} {ow / sw:>6.3f} "
              f"{oc * 1e3:>7.2f} {sc * 1e3:>7.2f} {oc / sc:>6.3f} {work:>10}  {osamp}/{ssamp}")
    print("work ratio: CPU ratio after taking each tool's time on the 10 ms file off")
    print("goal met" if met else "goal missed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
