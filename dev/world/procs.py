"""Processes, throwaway homes and polling for the local world: every process started here is
stopped together, and every home is a temporary folder."""
from __future__ import annotations

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
BUILD = Path(os.environ.get("TAVLO_BUILD_DIR", ROOT / "build"))
APP = BUILD / "tavlo"
# The build whose settings point at the local stand-ins (cmake/demo-settings.cmake).
DEMO_BUILD = Path(os.environ.get("TAVLO_DEMO_BUILD_DIR", ROOT / "build-demo"))
DEMO_APP = DEMO_BUILD / "tavlo"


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
