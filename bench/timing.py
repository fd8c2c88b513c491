"""What the whole-process benchmarks share: timing one child, and their command line."""
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def time_child(cmd, stdin=None, stdout=subprocess.DEVNULL, env=None):
    """Runs cmd to its end: (wall seconds, CPU seconds of the child and what it reaped,
    its standard output when stdout is subprocess.PIPE else None). Exits on a failure."""
    start = time.perf_counter()
    child = subprocess.Popen(cmd, stdin=stdin, stdout=stdout, stderr=subprocess.DEVNULL, env=env)
    out = None
    if stdout == subprocess.PIPE:
        out = child.stdout.read()
        child.stdout.close()
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit(f"{' '.join(cmd)} failed with status {code}")
    return wall, usage.ru_utime + usage.ru_stime, out


def build_dir_and_runs(default_runs):
    """BUILD_DIR and RUNS from the command line (defaults: build, default_runs)."""
    build = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(ROOT, "build")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else default_runs
    return build, runs


def require_program(build, name):
    path = os.path.join(build, name)
    if not os.access(path, os.X_OK):
        sys.exit(f"missing {path}: build the {name} target first")
    return path
