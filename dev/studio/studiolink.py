"""Where the stand-ins keep their state under $HOME, and the client side of
the studio simulator's line-JSON protocol.

One request per TCP connection: the client sends one JSON object on one line
(with the token from the state file), the studio answers one JSON object on
one line: {"ok": true, ...} or {"ok": false, "error": "..."}.
"""

import json
import os
import socket

STATE_DIR_NAME = ".ravik-studio"
AGENT_PROJECT_NAME = "Ravik Agent.flp"


def home_dir():
    home = os.environ.get("HOME")
    if home is None:
        home = os.environ.get("USERPROFILE")
    return home if home is not None else os.path.expanduser("~")


def studio_home():
    return os.path.join(home_dir(), STATE_DIR_NAME)


def state_path():
    return os.path.join(studio_home(), "studio.json")


def install_marker_path():
    return os.path.join(studio_home(), "install.json")


def samples_registry_path():
    return os.path.join(studio_home(), "samples.json")


def default_kernel_root():
    return os.path.join(studio_home(), "kernel")


def agent_project_path():
    """Where the companion install puts the agent project (RAVIK_AGENT_PROJECT overrides)."""
    override = os.environ.get("RAVIK_AGENT_PROJECT")
    if override:
        return override
    home = os.environ.get("HOME")
    if home is None:
        home = os.environ.get("USERPROFILE")
    if home is None:
        return AGENT_PROJECT_NAME
    return os.path.join(home, "Documents", "Image-Line", "FL Studio", "Projects", AGENT_PROJECT_NAME)


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


class StudioUnavailable(Exception):
    """The studio is not running or cannot be reached."""


class StudioError(Exception):
    """The studio answered with an error."""


def read_state():
    """The running studio's state file as a dict, or None when absent or unreadable."""
    try:
        with open(state_path(), encoding="utf-8") as f:
            state = json.load(f)
    except (OSError, ValueError):
        return None
    if not isinstance(state, dict) or not isinstance(state.get("port"), int):
        return None
    return state


def call(op, timeout=None, state=None, **fields):
    """Send one request; returns the reply dict, raises StudioUnavailable or StudioError.

    `timeout` bounds the wait for the answer; None waits as long as the run takes.
    """
    state = state or read_state()
    if state is None:
        raise StudioUnavailable(f"FL Studio is not running (no studio state at {state_path()})")
    request = dict(fields, op=op, token=state.get("token", ""))
    try:
        with socket.create_connection(("127.0.0.1", state["port"]), timeout=5) as sock:
            sock.settimeout(timeout)
            sock.sendall(json.dumps(request).encode("utf-8") + b"\n")
            with sock.makefile("rb") as reader:
                line = reader.readline()
    except OSError as exc:
        raise StudioUnavailable(
            f"FL Studio is not reachable on 127.0.0.1:{state['port']}: {exc.strerror or exc}") from None
    if not line:
        raise StudioUnavailable("FL Studio closed the connection without answering")
    try:
        reply = json.loads(line)
    except ValueError as exc:
        raise StudioError(f"FL Studio answered with invalid JSON: {exc}") from None
    if not isinstance(reply, dict) or not reply.get("ok"):
        raise StudioError(reply.get("error", "unknown error") if isinstance(reply, dict) else "bad reply")
    return reply


def ping(timeout=2.0):
    """The studio's ping reply (pid, port, project), or None when it does not answer."""
    state = read_state()
    if state is None:
        return None
    try:
        return call("ping", timeout=timeout, state=state)
    except (StudioUnavailable, StudioError):
        return None
