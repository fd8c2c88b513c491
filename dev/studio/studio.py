#!/usr/bin/env python3
"""The studio simulator: a long-running process that plays the studio
application. It holds the open project, runs Python sent to it with a
global `fl` bound to that project, saves, reopens and renders.

    studio.py serve [--project FILE]   run the studio (state file: ~/.ravik-studio/studio.json)
    studio.py wait-ready [--timeout S] wait until a studio answers
    studio.py exec CODE|-              run code as a producer hand edit, print the result JSON
    studio.py open FILE                reopen a project file
    studio.py save                     save the open project to its file
    studio.py state                    print the open project's path and content as JSON
    studio.py stop                     stop the running studio
"""

import argparse
import builtins
import contextlib
import hmac
import io
import json
import linecache
import os
import secrets
import signal
import socketserver
import sys
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))

import flproject  # noqa: E402
import flsynth  # noqa: E402
import studiolink  # noqa: E402

RUN_FILE = "<run>"
MAX_REQUEST_BYTES = 64 * 1024 * 1024
MAX_RENDER_BARS = 64


def log(message):
    # Run code has sys.stdout/sys.stderr redirected while it executes.
    print(f"studio: {message}", file=sys.__stderr__, flush=True)


class Link:
    """`fl._s.link`: the studio's command link; only the save command exists."""

    def __init__(self, studio, journal):
        self._studio = studio
        self._journal = journal

    def call(self, name, *args):
        if name != "ctl.save":
            raise RuntimeError(f"unknown studio command {name!r} (available: 'ctl.save')")
        path = self._studio.save()
        self._journal.add(f"Saved project to {path}")
        return path


class Session:
    """`fl._s`: what one run may use besides the project."""

    def __init__(self, studio, kernel_root):
        self.journal = flproject.Journal()
        self.link = Link(studio, self.journal)
        self.kernel_root = kernel_root
        self.render_path = None

    def render(self, project, bars=4, path=None):
        bars = flproject._number(bars, "bars")
        if not 0 < bars <= MAX_RENDER_BARS:
            raise ValueError(f"bars must be above 0 and at most {MAX_RENDER_BARS}, not {bars:g}")
        if path is None:
            folder = os.path.join(self.kernel_root, "renders")
            n = 1
            while os.path.exists(os.path.join(folder, f"render-{n}.wav")):
                n += 1
            path = os.path.join(folder, f"render-{n}.wav")
        else:
            path = os.path.join(self.kernel_root, os.path.expanduser(os.fspath(path)))
        path = os.path.abspath(path)
        if not path.lower().endswith(".wav"):
            raise ValueError(f"render path must end in .wav: {path}")
        flsynth.render_wav(project, bars, path)
        self.render_path = path
        self.journal.add(f"Rendered {bars:g} bars to {path}")
        return path


def format_run_traceback(exc):
    """The traceback of run code, without the studio's own frames."""
    frames = [f for f in traceback.extract_tb(exc.__traceback__) if f.filename == RUN_FILE]
    lines = ["Traceback (most recent call last):\n"] + traceback.format_list(frames) if frames else []
    lines += traceback.format_exception_only(type(exc), exc)
    return "".join(lines)


class Studio:
    def __init__(self):
        # Runs, saves and reopens are serialised, as in the real single-threaded studio.
        self.lock = threading.RLock()
        self.project = None
        self.path = None
        self.token = secrets.token_hex(16)
        self.port = None

    def start(self, path):
        path = os.path.abspath(path)
        if os.path.exists(path):
            self.project = flproject.load(path)
        else:
            self.project = flproject.new_project()
            flproject.save(self.project, path)
        self.path = path

    def state_record(self):
        return {"port": self.port, "pid": os.getpid(), "project": self.path, "token": self.token}

    def write_state(self):
        target = studiolink.state_path()
        os.makedirs(os.path.dirname(target), mode=0o700, exist_ok=True)
        tmp = f"{target}.{os.getpid()}.tmp"
        # The token in this file lets a client run code in the studio: owner only.
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(self.state_record(), f)
        os.replace(tmp, target)

    def remove_state(self):
        state = studiolink.read_state()
        if state is not None and state.get("pid") == os.getpid():
            with contextlib.suppress(OSError):
                os.unlink(studiolink.state_path())

    def execute(self, code, kernel_root):
        with self.lock:
            session = Session(self, kernel_root)
            scope = {"__name__": "__main__", "__builtins__": builtins,
                     "fl": flproject.FL(self.project, session)}
            out = io.StringIO()
            outcome, tb = "ok", None
            linecache.cache[RUN_FILE] = (len(code), None, code.splitlines(True), RUN_FILE)
            self.project.attach_journal(session.journal)
            try:
                with contextlib.redirect_stdout(out), contextlib.redirect_stderr(out):
                    exec(compile(code, RUN_FILE, "exec"), scope)
            except BaseException as exc:  # SystemExit included: a run never stops the studio
                outcome, tb = "error", format_run_traceback(exc)
            finally:
                self.project.attach_journal(None)
                linecache.cache.pop(RUN_FILE, None)
            result = scope.get("result")
            return {"outcome": outcome, "stdout": out.getvalue(),
                    "result": None if result is None else str(result), "traceback": tb,
                    "actions": session.journal.actions(), "render_path": session.render_path}

    def save(self):
        with self.lock:
            flproject.save(self.project, self.path)
            log(f"saved {self.path}")
            return self.path

    def open(self, path):
        path = os.path.abspath(path)
        with self.lock:
            project = flproject.load(path)  # the open project stays when this fails
            self.project, self.path = project, path
            self.write_state()
        log(f"opened {path}")
        return path

    def snapshot(self):
        with self.lock:
            return {"project_path": self.path, "project": self.project.to_dict()}


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        studio = self.server.studio
        line = self.rfile.readline(MAX_REQUEST_BYTES)
        try:
            request = json.loads(line)
            if not isinstance(request, dict):
                raise ValueError("request is not an object")
        except ValueError as exc:
            return self.reply({"ok": False, "error": f"bad request: {exc}"})
        token = request.get("token")
        if not isinstance(token, str) or not hmac.compare_digest(token.encode(), studio.token.encode()):
            log("refused a request without the studio token")
            return self.reply({"ok": False, "error": "refused: wrong or missing studio token"})
        op = request.get("op")
        try:
            self.reply(dict(self.dispatch(studio, op, request), ok=True))
        except (flproject.FlpError, ValueError, TypeError) as exc:
            self.reply({"ok": False, "error": str(exc)})
        except Exception as exc:  # keep serving; the caller gets the reason
            log(f"{op} failed: {exc!r}")
            self.reply({"ok": False, "error": f"{type(exc).__name__}: {exc}"})
        if op == "stop":
            self.server.stop_requested.set()

    def dispatch(self, studio, op, request):
        if op == "ping":
            return {"pid": os.getpid(), "port": studio.port, "project": studio.path}
        if op == "state":
            return dict(studio.snapshot(), pid=os.getpid(), port=studio.port)
        if op == "exec":
            code, kernel_root = request.get("code"), request.get("kernel_root")
            if not isinstance(code, str):
                raise TypeError("exec needs a string 'code'")
            if not isinstance(kernel_root, str) or not kernel_root:
                kernel_root = studiolink.default_kernel_root()
            origin = request.get("origin", "engine")
            result = studio.execute(code, kernel_root)
            log(f"run from {origin}: {result['outcome']}"
                + (f", rendered {result['render_path']}" if result["render_path"] else ""))
            return result
        if op == "open":
            path = request.get("path")
            if not isinstance(path, str) or not path:
                raise TypeError("open needs a string 'path'")
            return {"project_path": studio.open(path)}
        if op == "save":
            return {"project_path": studio.save()}
        if op == "stop":
            return {}
        raise ValueError(f"unknown op {op!r}")

    def reply(self, message):
        try:
            self.wfile.write(json.dumps(message).encode("utf-8") + b"\n")
        except OSError:
            # The engine that asked was killed; the project is unaffected.
            log("client went away before the answer")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    block_on_close = False


class _Stop(Exception):
    pass


def _raise_stop(signum, frame):
    raise _Stop()


def first_free_untitled():
    folder = os.path.join(studiolink.studio_home(), "projects")
    n = 1
    while True:
        path = os.path.join(folder, "Untitled.flp" if n == 1 else f"Untitled {n}.flp")
        if not os.path.exists(path):
            return path
        n += 1


def cmd_serve(args):
    running = studiolink.ping()
    if running is not None:
        print(f"studio: already running (pid {running['pid']}, port {running['port']})", file=sys.stderr)
        return 1
    studio = Studio()
    try:
        studio.start(args.project or first_free_untitled())
    except flproject.FlpError as exc:
        print(f"studio: {exc}", file=sys.stderr)
        return 2
    server = Server(("127.0.0.1", 0), Handler)
    server.studio = studio
    server.stop_requested = threading.Event()
    studio.port = server.server_address[1]
    signal.signal(signal.SIGTERM, _raise_stop)
    signal.signal(signal.SIGINT, _raise_stop)
    threading.Thread(target=server.serve_forever, args=(0.05,), name="studio-server", daemon=True).start()
    try:
        studio.write_state()
        log(f"listening on 127.0.0.1:{studio.port} (pid {os.getpid()}), project {studio.path}")
        while not server.stop_requested.wait(0.5):
            pass
    except _Stop:
        pass
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        studio.remove_state()
        server.shutdown()
        server.server_close()
        log("stopped")
    return 0


def cmd_wait_ready(args):
    deadline = time.monotonic() + args.timeout
    while time.monotonic() < deadline:
        reply = studiolink.ping()
        if reply is not None:
            print(json.dumps(reply))
            return 0
        time.sleep(0.05)
    print(f"studio: not ready after {args.timeout:g} s", file=sys.stderr)
    return 1


def _client(op, **fields):
    try:
        return studiolink.call(op, **fields)
    except studiolink.StudioUnavailable as exc:
        print(f"studio: {exc}", file=sys.stderr)
        sys.exit(3)
    except studiolink.StudioError as exc:
        print(f"studio: {op} failed: {exc}", file=sys.stderr)
        sys.exit(1)


def cmd_exec(args):
    code = sys.stdin.read() if args.code == "-" else args.code
    reply = _client("exec", code=code, kernel_root=args.kernel_root, origin="producer")
    reply.pop("ok", None)
    print(json.dumps(reply, indent=1))
    return 0 if reply["outcome"] == "ok" else 1


def cmd_simple(op):
    def run(args):
        fields = {"path": os.path.abspath(args.file)} if op == "open" else {}
        reply = _client(op, **fields)
        reply.pop("ok", None)
        print(json.dumps(reply, indent=1 if op == "state" else None))
        return 0
    return run


def cmd_stop(args):
    state = studiolink.read_state()
    _client("stop")
    deadline = time.monotonic() + args.timeout
    while time.monotonic() < deadline:
        if not studiolink.pid_alive(state["pid"]) or studiolink.read_state() is None:
            return 0
        time.sleep(0.05)
    print("studio: did not stop in time", file=sys.stderr)
    return 1


def main(argv=None):
    parser = argparse.ArgumentParser(prog="studio.py", description="Studio simulator")
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("serve", help="run the studio")
    p.add_argument("--project", help="project file to open (created when missing)")
    p.set_defaults(func=cmd_serve)
    p = sub.add_parser("wait-ready", help="wait until the studio answers")
    p.add_argument("--timeout", type=float, default=10.0)
    p.set_defaults(func=cmd_wait_ready)
    p = sub.add_parser("exec", help="run code as a producer hand edit ('-' reads stdin)")
    p.add_argument("code")
    p.add_argument("--kernel-root", default=None, help="where renders go")
    p.set_defaults(func=cmd_exec)
    p = sub.add_parser("open", help="reopen a project file")
    p.add_argument("file")
    p.set_defaults(func=cmd_simple("open"))
    sub.add_parser("save", help="save the open project").set_defaults(func=cmd_simple("save"))
    sub.add_parser("state", help="print the open project").set_defaults(func=cmd_simple("state"))
    p = sub.add_parser("stop", help="stop the studio")
    p.add_argument("--timeout", type=float, default=10.0)
    p.set_defaults(func=cmd_stop)
    args = parser.parse_args(argv)
    return args.func(args)


if __name__ == "__main__":
    sys.exit(main())
