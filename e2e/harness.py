"""Shared machinery of the app end-to-end tests: the stand-in world (under dev/world) and what
only tests need: window geometry, real mouse drags and a bare-app test case."""
from __future__ import annotations

import os
import signal
import subprocess
import threading
import time
import unittest

from dev.world.display import Display, app_window_id, window_rect, window_size  # noqa: F401
from dev.world.driver import Session, WebDriverError  # noqa: F401  (re-exported for the tests)
from dev.world.procs import (APP, BUILD, DEMO_APP, DEMO_BUILD, ROOT, Processes, TempHome,  # noqa: F401
                             free_port, wait_for)

ARTIFACTS = ROOT / "e2e" / "artifacts"


DRAG_SOURCE = BUILD / "e2e_drag_source"


def drag_files_onto_app(display: Display, paths, x: int, y: int, drop: bool = True, timeout: float = 30.0) -> bool:
    """Drags `paths` (as text/uri-list, from build/e2e_drag_source) with the real mouse onto the
    app window at (x, y), taken inside the window. With drop, the button is released there;
    otherwise the pointer first leaves the window again and the button is released outside.
    Returns whether the drop was accepted (the source saw its drag end with a drop)."""
    app = app_window_id(display)
    ax, ay, aw, ah = window_rect(display, app)
    if not (0 <= x < aw and 0 <= y < ah):
        raise ValueError(f"({x}, {y}) is outside the {aw}x{ah} app window")
    screen_w = int(display.run("xdotool", "getdisplaygeometry").split()[0])

    source = subprocess.Popen([str(DRAG_SOURCE), *map(str, paths)], env=display.env(), stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True, start_new_session=True)
    lines: list[str] = []

    def read_reports():
        for line in source.stdout:
            lines.append(line.strip())

    reader = threading.Thread(target=read_reports, daemon=True)
    reader.start()
    pressed = False

    def xdotool(*args):
        subprocess.run(["xdotool", *map(str, args)], env=display.env(), check=True, capture_output=True)

    def glide(x0, y0, x1, y1, steps=8):
        for i in range(1, steps + 1):
            xdotool("mousemove", "--sync", x0 + (x1 - x0) * i // steps, y0 + (y1 - y0) * i // steps)
            time.sleep(0.02)  # pacing only: the XDND exchange is waited on below

    def target():
        """The source's last report of the window under the drag: (xid, accepted action)."""
        reports = [l.split() for l in lines if l.startswith("target ")]
        return (int(reports[-1][1]), int(reports[-1][2])) if reports else None

    try:
        wait_for(lambda: "ready" in lines, timeout, message="the drag source window")
        out = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(source.pid), "--name", "^drag-source$"],
                             env=display.env(), capture_output=True, text=True).stdout.split()
        if not out:
            raise AssertionError("the drag source window is not visible")
        # Beside the app window, where the drag can start and end without covering the app.
        room_left, room_right = ax, screen_w - (ax + aw)
        sx = 20 if room_left >= room_right else ax + aw + 20
        xdotool("windowmove", "--sync", out[0], sx, ay + 20)
        sx, sy, sw, sh = wait_for(lambda: (r := window_rect(display, out[0])) and
                                  (r[0] + r[2] <= ax or r[0] >= ax + aw) and r, timeout, message="the drag source beside the app")
        start = (sx + sw // 2, sy + sh // 2)
        outside = (start[0], min(sy + sh + 80, ay + ah - 1))

        xdotool("mousemove", "--sync", *start)
        xdotool("mousedown", 1)
        pressed = True
        glide(*start, start[0] + 20, start[1] + 20, steps=4)
        wait_for(lambda: "begin" in lines, timeout, message="the drag to begin")
        glide(start[0] + 20, start[1] + 20, ax + x, ay + y)
        wait_for(lambda: (t := target()) and t[0] == int(app) and t[1] != 0, timeout,
                 message="the app window to accept the drag")
        if not drop:
            glide(ax + x, ay + y, *outside)
            wait_for(lambda: (t := target()) and t[0] != int(app), timeout, message="the drag to leave the app window")
        xdotool("mouseup", 1)
        pressed = False
        end = wait_for(lambda: next((l for l in lines if l.startswith("end ")), None), timeout, message="the drag to end")
        return end == "end ok"
    finally:
        if pressed:
            subprocess.run(["xdotool", "mouseup", "1"], env=display.env(), capture_output=True)
        try:
            os.killpg(source.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            source.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(source.pid, signal.SIGKILL)
            source.wait()
        reader.join(timeout=10)
        source.stdout.close()


class BareAppTestCase(unittest.TestCase):
    """One app (default build, no stand-ins) on a private display for a whole test class.
    Subclasses add their own preparation in `prepare_class` and page set-up in `after_start`."""

    @classmethod
    def prepare_class(cls):
        pass

    @classmethod
    def after_start(cls):
        pass

    @classmethod
    def setUpClass(cls):
        cls.procs = Processes()
        cls.home = TempHome()
        try:
            cls.prepare_class()
            cls.display = Display(cls.procs, window_manager=True)
            cls.session = Session(cls.procs, cls.display, cls.home.env())
            cls.session.wait_css(".studio-bar")
            cls.after_start()
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if hasattr(cls, "session"):
            cls.session.close()
        cls.procs.stop_all()
        cls.home.cleanup()
