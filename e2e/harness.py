"""Shared machinery of the app end-to-end tests: a private X display, a window manager,
WebKitWebDriver driving the real `build/tavlo --automation`, and polling helpers."""
from __future__ import annotations

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("TAVLO_BUILD_DIR", ROOT / "build"))
APP = BUILD / "tavlo"
# The build whose settings point at the local stand-ins (cmake/demo-settings.cmake).
DEMO_BUILD = Path(os.environ.get("TAVLO_DEMO_BUILD_DIR", ROOT / "build-demo"))
DEMO_APP = DEMO_BUILD / "tavlo"
ARTIFACTS = ROOT / "e2e" / "artifacts"


def wait_for(predicate, timeout=30.0, interval=0.05, message="condition"):
    """Polls until predicate() is truthy; returns its value or raises with the message."""
    deadline = time.monotonic() + timeout
    last_error = None
    while time.monotonic() < deadline:
        try:
            value = predicate()
            if value:
                return value
        except Exception as e:  # the condition may fail while the thing it watches starts
            last_error = e
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {message}" + (f" (last error: {last_error})" if last_error else ""))


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Processes:
    """Every process a test starts, stopped in reverse order at the end."""

    def __init__(self):
        self._procs: list[subprocess.Popen] = []

    def start(self, args, **kwargs) -> subprocess.Popen:
        kwargs.setdefault("stdout", subprocess.DEVNULL)
        kwargs.setdefault("stderr", subprocess.DEVNULL)
        proc = subprocess.Popen(args, start_new_session=True, **kwargs)
        self._procs.append(proc)
        return proc

    def stop_all(self):
        for proc in reversed(self._procs):
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for proc in reversed(self._procs):
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                proc.wait()
        self._procs.clear()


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


class WebDriverError(Exception):
    pass


class Session:
    """A WebDriver session on the real app, through WebKitWebDriver."""

    def __init__(self, procs: Processes, display: Display, env: dict, app_args=("--automation",), app: Path = APP):
        self.display = display
        self.port = free_port()
        driver_env = {**env, "DISPLAY": display.name}
        self.driver = procs.start(["WebKitWebDriver", f"--port={self.port}"], env=driver_env)
        self.base = f"http://127.0.0.1:{self.port}"
        wait_for(self._driver_ready, 30, message="WebKitWebDriver")
        caps = {
            "capabilities": {
                "alwaysMatch": {
                    "webkitgtk:browserOptions": {"binary": str(app), "args": list(app_args)},
                }
            }
        }
        value = self._request("POST", "/session", caps)
        self.id = value["sessionId"]

    def _driver_ready(self) -> bool:
        try:
            return bool(self._request("GET", "/status").get("ready", True))
        except (urllib.error.URLError, ConnectionError):
            return False

    def _request(self, method: str, path: str, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=120) as resp:
                payload = json.loads(resp.read() or b"{}")
        except urllib.error.HTTPError as e:
            payload = json.loads(e.read() or b"{}")
            raise WebDriverError(f"{method} {path}: {payload.get('value', payload)}") from None
        return payload.get("value")

    def cmd(self, method: str, path: str, body=None):
        return self._request(method, f"/session/{self.id}{path}", body)

    # -- conveniences
    def execute(self, script: str, *args):
        return self.cmd("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script: str, *args):
        return self.cmd("POST", "/execute/async", {"script": script, "args": list(args)})

    def url(self) -> str:
        return self.cmd("GET", "/url")

    def find(self, css: str) -> str:
        value = self.cmd("POST", "/element", {"using": "css selector", "value": css})
        return next(iter(value.values()))

    def find_all(self, css: str) -> list[str]:
        values = self.cmd("POST", "/elements", {"using": "css selector", "value": css})
        return [next(iter(v.values())) for v in values]

    def click(self, css: str):
        self.cmd("POST", f"/element/{self.find(css)}/click", {})

    def find_xpath(self, xpath: str) -> list[str]:
        values = self.cmd("POST", "/elements", {"using": "xpath", "value": xpath})
        return [next(iter(v.values())) for v in values]

    def button(self, label: str, timeout: float = 30.0, within: str = "") -> str:
        """The first button whose visible text or aria-label is `label`, inside the elements
        that the XPath `within` selects when given (the status pill and the setup drawer both
        have a button reading "Open Ravik Agent.flp")."""
        xpath = f'{within}//button[normalize-space(.)="{label}" or @aria-label="{label}"]'
        return wait_for(lambda: (self.find_xpath(xpath) or [None])[0], timeout, message=f"button {label!r}")

    def click_button(self, label: str, timeout: float = 30.0, within: str = ""):
        # A click on a disabled button is silently dropped (the drawers disable theirs while
        # they load), so wait until it can take the click.
        element = self.button(label, timeout, within)
        wait_for(lambda: self.enabled(element), timeout, message=f"button {label!r} to be enabled")
        self.cmd("POST", f"/element/{element}/click", {})

    def enabled(self, element: str) -> bool:
        return bool(self.cmd("GET", f"/element/{element}/enabled"))

    def set_value(self, css: str, text: str):
        element = self.find(css)
        self.cmd("POST", f"/element/{element}/clear", {})
        self.cmd("POST", f"/element/{element}/value", {"text": text})

    def type(self, css: str, text: str):
        self.cmd("POST", f"/element/{self.find(css)}/value", {"text": text})

    def text(self, css: str) -> str:
        # innerText through script: WebKitWebDriver's element text is empty for some styled
        # elements (buttons with nested spans among them).
        return self.execute("const e = document.querySelector(arguments[0]); return e ? e.innerText : null;", css)

    def attr(self, css: str, name: str):
        return self.cmd("GET", f"/element/{self.find(css)}/attribute/{name}")

    def wait_css(self, css: str, timeout=30.0) -> str:
        return wait_for(lambda: self.find_all(css) and self.find_all(css)[0], timeout, message=f"element {css}")

    def inner_text(self, css: str) -> str:
        """The element's rendered text as the page sees it (innerText). WebDriver's own element
        text skips some visible text: the atoms count an ellipsised flex child, such as the
        status pill's label, as not displayed."""
        return self.cmd("GET", f"/element/{self.find(css)}/property/innerText")

    def inner_texts(self, css: str) -> list[str]:
        return [self.cmd("GET", f"/element/{el}/property/innerText") for el in self.find_all(css)]

    def wait_text(self, css: str, needle: str, timeout=30.0) -> str:
        script = ("return Array.from(document.querySelectorAll(arguments[0]))"
                  ".map(e => e.innerText).find(t => t.includes(arguments[1])) ?? null;")
        return wait_for(lambda: self.execute(script, css, needle), timeout, message=f"text {needle!r} in {css}")

    def screenshot(self, path: Path):
        """The app's window as the X server shows it (WebDriver's own screenshot never returns
        while the page is drawn without GL compositing, as the app draws it)."""
        path.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(["/usr/bin/import", "-window", app_window_id(self.display), str(path)],
                       env=self.display.env(), check=True, timeout=30)

    def close(self):
        try:
            self._request("DELETE", f"/session/{self.id}")
        except Exception:
            pass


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


class TempHome:
    """A throwaway HOME and XDG data/cache folders for one app instance (or its restarts)."""

    def __init__(self, root: Path | None = None):
        if root is None:
            root = Path(tempfile.mkdtemp(prefix="tavlo-e2e-"))
        else:
            shutil.rmtree(root, ignore_errors=True)
            root.mkdir(parents=True)
        self.root = root
        self.home = self.root / "home"
        self.home.mkdir()

    def env(self, extra: dict | None = None) -> dict:
        env = {
            **os.environ,
            "HOME": str(self.home),
            "XDG_DATA_HOME": str(self.root / "data"),
            "XDG_CACHE_HOME": str(self.root / "cache"),
            "XDG_CONFIG_HOME": str(self.root / "config"),
        }
        env.update(extra or {})
        return env

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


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
