"""Shared fixtures for the studio stand-in tests: a private HOME per test, the
studio simulator as a child process, and a velkor session over stdio."""

import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock

DEV = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.join(DEV, "bin")
STUDIO_DIR = os.path.join(DEV, "studio")
STUDIO_PY = os.path.join(STUDIO_DIR, "studio.py")
sys.path.insert(0, STUDIO_DIR)

import studiolink  # noqa: E402

TIMEOUT = 30.0


def wait_for(predicate, what, timeout=TIMEOUT, interval=0.02):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


def stop_process(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class StandInCase(unittest.TestCase):
    """Each test gets its own HOME (also patched into this process, so that
    studiolink finds the test's studio) and a clean stand-in environment."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="ravik-home-")
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)
        clean = {k: v for k, v in os.environ.items()
                 if not k.startswith(("RAVIK_", "TAVLO_", "VELKOR_"))}
        clean["HOME"] = self.home
        patch = mock.patch.dict(os.environ, clean, clear=True)
        patch.start()
        self.addCleanup(patch.stop)
        self.env = dict(os.environ)

    def path(self, *parts):
        return os.path.join(self.home, *parts)

    def tool(self, name, *args, env=None, timeout=TIMEOUT):
        return subprocess.run([sys.executable, os.path.join(BIN, name), *args],
                              env=dict(self.env, **(env or {})), capture_output=True,
                              text=True, timeout=timeout)

    def studio_cli(self, *args):
        return subprocess.run([sys.executable, STUDIO_PY, *args], env=self.env,
                              capture_output=True, text=True, timeout=TIMEOUT)

    def start_studio(self, project=None):
        args = [sys.executable, STUDIO_PY, "serve"] + (["--project", project] if project else [])
        log = open(self.path("studio.log"), "ab")
        self.addCleanup(log.close)
        proc = subprocess.Popen(args, env=self.env, stdout=log, stderr=log)
        self.addCleanup(stop_process, proc)
        wait_for(lambda: proc.poll() is not None or studiolink.ping(), "the studio to answer")
        self.assertIsNone(proc.poll(), "studio exited at start")
        return proc

    def studio_state(self):
        return studiolink.call("state", timeout=TIMEOUT)

    def exec_in_studio(self, code):
        reply = studiolink.call("exec", code=code, kernel_root=self.path("kernel"), timeout=TIMEOUT)
        return reply

    def velkor(self, **env):
        self.velkor_count = getattr(self, "velkor_count", 0) + 1
        log = self.path(f"velkor-{self.velkor_count}.log")
        session = VelkorSession(dict(self.env, RAVIK_KERNEL_ROOT=self.path("kernel"), **env), log)
        self.addCleanup(session.close)
        return session


class VelkorSession:
    """velkor as a child with pipes; every stdout line must be one JSON message."""

    def __init__(self, env, stderr_path):
        self.stderr_path = stderr_path
        self._stderr = open(stderr_path, "wb")
        self.proc = subprocess.Popen([sys.executable, os.path.join(BIN, "velkor")], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._stderr)
        self.messages = queue.Queue()
        self.next_id = 1
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.messages.put(json.loads(line))  # a non-JSON line fails the read below
        self.messages.put(None)

    def send(self, message):
        self.proc.stdin.write(json.dumps(message).encode() + b"\n")
        self.proc.stdin.flush()

    def read(self, timeout=TIMEOUT):
        """The next message, or None at end of output."""
        try:
            return self.messages.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("velkor did not answer in time") from None

    def request(self, method, params=None):
        rid = self.next_id
        self.next_id += 1
        self.send({"jsonrpc": "2.0", "id": rid, "method": method, "params": params or {}})
        reply = self.read()
        if reply is not None and reply.get("id") != rid:
            raise AssertionError(f"expected the answer to {rid}, got {reply}")
        return reply

    def handshake(self):
        init = self.request("initialize", {"protocolVersion": "2024-11-05", "capabilities": {},
                                           "clientInfo": {"name": "tavlo-desktop", "version": "0.1.1"}})
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        tools = self.request("tools/list")
        return init, tools

    def run(self, code):
        return self.request("tools/call", {"arguments": {"code": code}, "name": "run"})

    def stderr_text(self):
        self._stderr.flush()
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def close(self):
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self._stderr.close()
