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
import time
import urllib.error
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("TAVLO_BUILD_DIR", ROOT / "build"))
APP = BUILD / "tavlo"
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
            procs.start(["openbox", "--sm-disable"], env={**os.environ, "DISPLAY": self.name})
            wait_for(lambda: self._wm_running(), 20, message="openbox")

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

    def __init__(self, procs: Processes, display: Display, env: dict, app_args=("--automation",)):
        self.port = free_port()
        driver_env = {**env, "DISPLAY": display.name}
        self.driver = procs.start(["WebKitWebDriver", f"--port={self.port}"], env=driver_env)
        self.base = f"http://127.0.0.1:{self.port}"
        wait_for(self._driver_ready, 30, message="WebKitWebDriver")
        caps = {
            "capabilities": {
                "alwaysMatch": {
                    "webkitgtk:browserOptions": {"binary": str(APP), "args": list(app_args)},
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

    def type(self, css: str, text: str):
        self.cmd("POST", f"/element/{self.find(css)}/value", {"text": text})

    def text(self, css: str) -> str:
        return self.cmd("GET", f"/element/{self.find(css)}/text")

    def attr(self, css: str, name: str):
        return self.cmd("GET", f"/element/{self.find(css)}/attribute/{name}")

    def wait_css(self, css: str, timeout=30.0) -> str:
        return wait_for(lambda: self.find_all(css) and self.find_all(css)[0], timeout, message=f"element {css}")

    def wait_text(self, css: str, needle: str, timeout=30.0) -> str:
        def check():
            for el in self.find_all(css):
                t = self.cmd("GET", f"/element/{el}/text")
                if needle in t:
                    return t
            return None
        return wait_for(check, timeout, message=f"text {needle!r} in {css}")

    def screenshot(self, path: Path):
        import base64
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(base64.b64decode(self.cmd("GET", "/screenshot")))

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
        return out[0] if out else None
    return wait_for(find, 30, message="the Tavlo window")


def window_size(display: Display, wid: str) -> tuple[int, int]:
    out = display.run("xwininfo", "-id", wid)
    width = int(next(l for l in out.splitlines() if "Width:" in l).split()[-1])
    height = int(next(l for l in out.splitlines() if "Height:" in l).split()[-1])
    return width, height


class TempHome:
    """A throwaway HOME and XDG data/cache folders for one app instance (or its restarts)."""

    def __init__(self):
        self.root = Path(tempfile.mkdtemp(prefix="tavlo-e2e-"))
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
