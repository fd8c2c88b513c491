"""A private X display (Xvfb) with a window manager, for the app without a screen."""
from __future__ import annotations

import os
import subprocess
from pathlib import Path

from dev.world.procs import Processes, wait_for


class Display:
    """A private Xvfb display, optionally with openbox (needed for keep-above and size limits)."""

    def __init__(self, procs: Processes, window_manager: bool = True):
        read_fd, write_fd = os.pipe()
        self.xvfb = procs.start(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
            pass_fds=(write_fd,),
        )
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not report a display number")
        self.name = f":{number}"
        if window_manager:
            self._start_window_manager(procs)

    def _start_window_manager(self, procs: Processes, attempts: int = 3):
        # On a busy machine openbox now and then fails to open the fresh display and exits at
        # once ("Failed to open the display"); a second start succeeds.
        for _ in range(attempts):
            wm = procs.start(["openbox", "--sm-disable"], env=self.env())
            wait_for(lambda: self._wm_running() or wm.poll() is not None, 20, message="openbox")
            if self._wm_running():
                return
            if self.xvfb.poll() is not None:
                break
        raise AssertionError(f"openbox did not start on {self.name} (exit status {wm.poll()}, "
                             f"Xvfb {'running' if self.xvfb.poll() is None else 'gone'})")

    def _wm_running(self) -> bool:
        out = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env(), capture_output=True, text=True)
        return "window id" in out.stdout

    def env(self) -> dict:
        return {**os.environ, "DISPLAY": self.name}

    def run(self, *args) -> str:
        return subprocess.run(list(args), env=self.env(), capture_output=True, text=True, check=True).stdout

    def screenshot(self, path: Path):
        path.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(["/usr/bin/import", "-window", "root", str(path)], env=self.env(), check=True)


def app_window_id(display: Display) -> str:
    """The X window id of the app's top-level window titled "Tavlo"."""
    def find():
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Tavlo$"], env=display.env(),
                             capture_output=True, text=True).stdout.split()
        # GTK may map small helper windows under the same title (one appears after a drop).
        sizes = {wid: window_size(display, wid) for wid in out}
        return max(out, key=lambda wid: sizes[wid][0] * sizes[wid][1]) if out else None
    return wait_for(find, 30, message="the Tavlo window")


def window_size(display: Display, wid: str) -> tuple[int, int]:
    out = display.run("xwininfo", "-id", wid)
    width = int(next(l for l in out.splitlines() if "Width:" in l).split()[-1])
    height = int(next(l for l in out.splitlines() if "Height:" in l).split()[-1])
    return width, height


def window_rect(display: Display, wid: str) -> tuple[int, int, int, int]:
    """The window's x, y, width and height on the screen (its client area, without decorations)."""
    out = display.run("xwininfo", "-id", wid)
    field = lambda name: int(next(l for l in out.splitlines() if name in l).split()[-1])
    return field("Absolute upper-left X:"), field("Absolute upper-left Y:"), field("Width:"), field("Height:")
