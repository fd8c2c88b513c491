#!/usr/bin/env python3
"""Start-up time to the first painted frame, and idle memory, of the app side by side with a
bare WebKitGTK window (bench/bare_webview.cpp) loading a trivial page from the same scheme.

First paint is seen from outside: a pixel of the window that turns from the window's
background (#111214) to the page's (#16181d) once the page has painted. Memory is the PSS of
the process and its WebKit children, read after the page has been idle for a while."""
import argparse
import ctypes
import ctypes.util
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
from e2e.harness import Display, Processes  # noqa: E402

x11 = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XGetImage.restype = ctypes.c_void_p
x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                          ctypes.c_ulong, ctypes.c_int]
x11.XGetPixel.restype = ctypes.c_ulong
x11.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
ZPIXMAP = 2
ALL_PLANES = 0xFFFFFFFF
PAGE_COLOUR = 0x16181D


def pixel(dpy, root, x, y) -> int | None:
    image = x11.XGetImage(dpy, root, x, y, 1, 1, ALL_PLANES, ZPIXMAP)
    if not image:
        return None
    # XDestroyImage is a macro; a 1x1 image per poll is left to the process exit.
    return x11.XGetPixel(image, 0, 0) & 0xFFFFFF


def children(pid: int) -> list[int]:
    out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(pid)], capture_output=True, text=True).stdout.split()
    result = []
    for child in map(int, out):
        result.append(child)
        result.extend(children(child))
    return result


def pss_kib(pid: int) -> int:
    total = 0
    for p in [pid, *children(pid)]:
        try:
            for line in Path(f"/proc/{p}/smaps_rollup").read_text().splitlines():
                if line.startswith("Pss:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total


def measure(command: list[str], display: Display, idle_seconds: float) -> tuple[float, int]:
    env = display.env()
    home = Path(tempfile.mkdtemp(prefix="tavlo-bench-"))
    env.update({"HOME": str(home), "XDG_DATA_HOME": str(home / "data"), "XDG_CACHE_HOME": str(home / "cache")})
    dpy = x11.XOpenDisplay(display.name.encode())
    root = x11.XDefaultRootWindow(dpy)
    # Without a window manager new windows sit at the top left; a point inside the top bar of the page.
    x, y = 200, 20
    start = time.monotonic()
    proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = start + 60
        painted = None
        while time.monotonic() < deadline:
            if pixel(dpy, root, x, y) == PAGE_COLOUR:
                painted = time.monotonic() - start
                break
            time.sleep(0.002)
        if painted is None:
            raise RuntimeError(f"{command[0]} never painted")
        time.sleep(idle_seconds)
        memory = pss_kib(proc.pid)
        return painted, memory
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        # Let the screen return to the root background before the next run.
        time.sleep(0.3)
        subprocess.run(["rm", "-rf", str(home)])


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--idle", type=float, default=4.0)
    parser.add_argument("--peer-arg", action="append", default=[], help="extra argument for the bare window (--persistent, --no-compositing)")
    args = parser.parse_args()
    build = Path(args.build)
    procs = Processes()
    try:
        display = Display(procs, window_manager=False)
        results = {"tavlo": ([], []), "bare": ([], [])}
        for _ in range(args.runs):
            for name, command in (("tavlo", [str(build / "tavlo")]), ("bare", [str(build / "bare_webview"), *args.peer_arg])):
                t, m = measure(command, display, args.idle)
                results[name][0].append(t)
                results[name][1].append(m)
    finally:
        procs.stop_all()
    t_app, t_bare = statistics.median(results["tavlo"][0]), statistics.median(results["bare"][0])
    m_app, m_bare = statistics.median(results["tavlo"][1]), statistics.median(results["bare"][1])
    print(f"{'benchmark':32} {'tavlo':>12} {'peer':>12} {'ratio':>7} {'goal':>6}")
    print(f"{'start-up to first paint (s)':32} {t_app:12.3f} {t_bare:12.3f} {t_app / t_bare:7.2f} {'1.15':>6}")
    print(f"{'idle memory PSS (MiB)':32} {m_app / 1024:12.1f} {m_bare / 1024:12.1f} {m_app / m_bare:7.2f} {'1.10':>6}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
