#!/usr/bin/env python3
"""Local cloud gateway: answers turns with scripted server-sent events and
waits for the page's tool results before it goes on.

    python3 dev/cloud/gateway.py --port 47311 --auth-url http://127.0.0.1:47312
"""

import argparse
import copy
import hashlib
import ipaddress
import json
import os
import secrets
import select
import socket
import sys
import threading
import time
import urllib.error
import urllib.request
from collections import OrderedDict
from html import escape
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

import turn_scripts
from turn_scripts import Fail, Run, Say

DEFAULT_PORT = 47311
DEFAULT_AUTH_URL = "http://127.0.0.1:47312"
# Same development default as the sign-in service; the key is public by design.
DEFAULT_ANON_KEY = "sb_publishable_tavlo_local_dev_standin_key_001"
MAX_BODY = 64 << 20  # several attached loops in Base64
LOG_LIMIT = 200
CLOSED_LIMIT = 1024
CLIENT_CHECK_SECONDS = 0.25


class HttpError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


class ClientGone(Exception):
    pass


def is_loopback(address: str) -> bool:
    try:
        return ipaddress.ip_address(address).is_loopback
    except ValueError:
        return False


class PendingCalls:
    """Tool calls whose results the streaming turns are waiting for."""

    class Slot:
        def __init__(self, owner):
            self.owner = owner
            self.result = None
            self.arrived = threading.Event()

    def __init__(self):
        self._lock = threading.Lock()
        self._waiting = {}
        self._closed = OrderedDict()  # recently finished calls, to tell "late" from "unknown"

    def open(self, turn_id, call_id, owner):
        slot = self.Slot(owner)
        with self._lock:
            self._waiting[(turn_id, call_id)] = slot
        return slot

    def _close_locked(self, key, owner):
        self._waiting.pop(key, None)
        self._closed[key] = owner
        while len(self._closed) > CLOSED_LIMIT:
            self._closed.popitem(last=False)

    def close(self, turn_id, call_id):
        with self._lock:
            slot = self._waiting.get((turn_id, call_id))
            if slot is not None:
                self._close_locked((turn_id, call_id), slot.owner)

    def close_turn(self, turn_id):
        with self._lock:
            for key in [k for k in self._waiting if k[0] == turn_id]:
                self._close_locked(key, self._waiting[key].owner)

    def deliver(self, turn_id, call_id, owner, result):
        key = (turn_id, call_id)
        with self._lock:
            slot = self._waiting.get(key)
            # Another user's token never learns whether a call exists.
            if slot is None or slot.owner != owner:
                if self._closed.get(key) == owner:
                    raise HttpError(409, f"Tool call {call_id} of turn {turn_id} is no longer awaited.")
                raise HttpError(404, f"Unknown tool call {call_id} of turn {turn_id}.")
            slot.result = result
            self._close_locked(key, owner)
            slot.arrived.set()


class RequestLog:
    def __init__(self):
        self._lock = threading.Lock()
        self._entries = []
        self._seq = 0

    @staticmethod
    def _summarise_audio(item):
        if isinstance(item, dict) and isinstance(item.get("base64"), str):
            data = item["base64"]
            item["base64_length"] = len(data)
            item["base64_sha256"] = hashlib.sha256(data.encode()).hexdigest()
            item["base64"] = "<omitted>"

    def add(self, path, user, body):
        # Bodies only: the bearer token is never kept, and audio is cut to a digest.
        body = copy.deepcopy(body)
        if isinstance(body.get("audio"), list):
            for item in body["audio"]:
                self._summarise_audio(item)
        self._summarise_audio(body.get("render_audio"))
        with self._lock:
            self._seq += 1
            self._entries.append({"seq": self._seq, "path": path, "user": user.get("email"),
                                  "time": time.time(), "body": body})
            del self._entries[:-LOG_LIMIT]

    def snapshot(self):
        with self._lock:
            return list(self._entries)

    def clear(self):
        with self._lock:
            self._entries.clear()


class SseStream:
    """Server-sent events over a chunked response, flushed event by event."""

    def __init__(self, wfile, pace):
        self._wfile = wfile
        self._pace = pace

    def _chunk(self, data: bytes):
        try:
            self._wfile.write(f"{len(data):x}\r\n".encode() + data + b"\r\n")
            self._wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ConnectionAbortedError, socket.timeout) as err:
            raise ClientGone() from err

    def event(self, name, payload):
        data = f"event: {name}\ndata: {json.dumps(payload, ensure_ascii=False)}\n\n".encode()
        # Cut inside the first multi-byte character so clients must decode across reads.
        cut = next((i + 1 for i, b in enumerate(data) if b >= 0x80), None)
        if cut is not None:
            self._chunk(data[:cut])
            if self._pace:
                time.sleep(self._pace / 2)
            self._chunk(data[cut:])
        else:
            self._chunk(data)
        if self._pace:
            time.sleep(self._pace)

    def text(self, text):
        words = text.split(" ")
        for start in range(0, len(words), 3):
            piece = " ".join(words[start:start + 3])
            if start + 3 < len(words):
                piece += " "
            if piece:
                self.event("text_delta", {"delta": piece})

    def end(self):
        self._chunk(b"")  # the zero-length chunk ends the body


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TavloDevGateway/1"

    def log_message(self, fmt, *args):
        sys.stderr.write("[gateway] %s %s\n" % (self.address_string(), fmt % args))

    # --- plumbing --------------------------------------------------------------

    def _cors(self):
        self.send_header("Access-Control-Allow-Origin", self.headers.get("Origin") or "*")
        self.send_header("Vary", "Origin")

    def _send(self, status, body=b"", content_type="application/json", headers=(), cors=False):
        self.send_response(status)
        if cors:
            self._cors()
        for name, value in headers:
            self.send_header(name, value)
        if status != 204:
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if status != 204:
            self.wfile.write(body)

    def _json(self, status, obj, cors=True):
        self._send(status, json.dumps(obj).encode(), cors=cors)

    def _read_body(self) -> bytes:
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            length = -1
        if length < 0 or length > MAX_BODY:
            self.close_connection = True  # the body stays unread
            raise HttpError(413 if length > MAX_BODY else 400, "Request body too large or without a valid length.")
        return self.rfile.read(length) if length else b""

    def _read_json(self, raw: bytes) -> dict:
        try:
            data = json.loads(raw or b"null")
        except (ValueError, UnicodeDecodeError):
            raise HttpError(400, "Request body is not valid JSON.") from None
        if not isinstance(data, dict):
            raise HttpError(400, "Request body must be a JSON object.")
        return data

    def _authenticate(self) -> dict:
        scheme, _, token = (self.headers.get("Authorization") or "").partition(" ")
        if scheme.lower() != "bearer" or not token.strip():
            raise HttpError(401, "Missing bearer token.")
        if not token.strip().isascii():
            raise HttpError(401, "Invalid or expired access token.")
        request = urllib.request.Request(
            self.server.auth_url + "/auth/v1/user",
            headers={"apikey": self.server.anon_key, "Authorization": "Bearer " + token.strip()},
        )
        try:
            with self.server.opener.open(request, timeout=10) as response:
                user = json.load(response)
        except urllib.error.HTTPError as err:
            if err.code in (401, 403):
                raise HttpError(401, "Invalid or expired access token.") from None
            raise HttpError(502, f"Sign-in service answered {err.code}.") from None
        except (urllib.error.URLError, OSError, ValueError) as err:
            raise HttpError(502, f"Sign-in service unreachable: {err}") from None
        if not isinstance(user, dict) or not isinstance(user.get("id"), str):
            raise HttpError(502, "Sign-in service gave no user.")
        return user

    def _client_gone(self) -> bool:
        try:
            readable, _, _ = select.select([self.connection], [], [], 0)
            return bool(readable) and self.connection.recv(1, socket.MSG_PEEK) == b""
        except OSError:
            return True

    # --- dispatch ----------------------------------------------------------------

    def do_OPTIONS(self):
        if not urlsplit(self.path).path.startswith("/api/"):
            self._send(404, b'{"error":"not found"}')
            return
        headers = [
            ("Access-Control-Allow-Methods", "GET, POST, OPTIONS"),
            ("Access-Control-Allow-Headers", self.headers.get("Access-Control-Request-Headers") or "authorization, content-type, accept"),
            ("Access-Control-Max-Age", "600"),
        ]
        if self.headers.get("Access-Control-Request-Private-Network"):
            headers.append(("Access-Control-Allow-Private-Network", "true"))
        self._send(204, headers=headers, cors=True)

    def do_GET(self):
        parts = urlsplit(self.path)
        if parts.path == "/tavlo":
            # The page opens the sign-in page on the service origin, which is this gateway.
            target = self.server.auth_url + "/tavlo" + ("?" + parts.query if parts.query else "")
            self._send(302, b"", "text/plain", [("Location", target)])
        elif parts.path == "/dev/requests":
            if self._dev_allowed():
                self._json(200, {"requests": self.server.log.snapshot()}, cors=False)
        elif parts.path == "/":
            self._send(200, LANDING_PAGE, "text/html; charset=utf-8")
        else:
            self._send(404, b'{"error":"not found"}')

    def do_DELETE(self):
        if urlsplit(self.path).path != "/dev/requests":
            self._send(404, b'{"error":"not found"}')
        elif self._dev_allowed():
            self.server.log.clear()
            self._send(204)

    def _dev_allowed(self) -> bool:
        if is_loopback(self.client_address[0]):
            return True
        self._send(403, b'{"error":"loopback only"}')
        return False

    def do_POST(self):
        path = urlsplit(self.path).path
        try:
            # Read first: a refused request must not leave its body on the connection.
            raw = self._read_body()
            if path == "/api/tavlo/turn":
                user = self._authenticate()
                body = self._read_json(raw)
                request = validate_turn(body)
                self.server.log.add(path, user, body)
                self._stream_turn(user, request)
            elif path == "/api/tavlo/tool-result":
                user = self._authenticate()
                body = self._read_json(raw)
                result = validate_tool_result(body)
                self.server.log.add(path, user, body)
                self.server.pending.deliver(body["turn_id"], body["call_id"], user["id"], result)
                print(f"[gateway] {body['turn_id']} {body['call_id']}: {result['outcome']}", flush=True)
                self._json(200, {"ok": True})
            else:
                self._json(404, {"error": "not found"})
        except HttpError as err:
            self._json(err.status, {"error": err.message})

    # --- the turn -------------------------------------------------------------------

    def _stream_turn(self, user, request):
        turn_id = "turn_" + secrets.token_hex(8)
        self.send_response(200)
        self._cors()
        self.send_header("Content-Type", "text/event-stream; charset=utf-8")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("X-Accel-Buffering", "no")
        self.end_headers()
        stream = SseStream(self.wfile, self.server.pace)
        script = turn_scripts.turn_script(request)
        pending = self.server.pending
        calls = 0
        print(f"[gateway] {turn_id} for {user.get('email')}: {request['prompt'][:80]!r}", flush=True)
        try:
            stream.event("turn_start", {"turn_id": turn_id, "model": turn_scripts.MODEL})
            reply = None
            while True:
                try:
                    action = script.send(reply)
                except StopIteration:
                    break
                reply = None
                if isinstance(action, Say):
                    stream.text(action.text)
                elif isinstance(action, Fail):
                    stream.event("error", {"error": action.message})
                    stream.end()
                    return
                elif isinstance(action, Run):
                    calls += 1
                    call_id = f"call_{calls}"
                    # Registered before the event leaves, so a fast result cannot miss it.
                    slot = pending.open(turn_id, call_id, user["id"])
                    stream.event("tool_call", {"turn_id": turn_id, "call_id": call_id, "tool": "run", "code": action.code})
                    reply = self._await_result(slot)
                    if reply is None:
                        pending.close(turn_id, call_id)
                        stream.event("error", {"error": f"Timed out after {self.server.tool_timeout:g} s waiting for the result of {call_id}."})
                        stream.end()
                        return
            stream.event("done", {"turn_id": turn_id, "steps": calls})
            stream.end()
        except ClientGone:
            # The page's Stop: nothing to answer, just forget the turn.
            print(f"[gateway] {turn_id}: client went away", flush=True)
            self.close_connection = True
        except Exception as err:  # a fault in a script must still end the stream properly
            print(f"[gateway] {turn_id}: script failed: {err!r}", flush=True)
            try:
                stream.event("error", {"error": f"Gateway script failed: {err}"})
                stream.end()
            except ClientGone:
                self.close_connection = True
        finally:
            pending.close_turn(turn_id)

    def _await_result(self, slot):
        deadline = time.monotonic() + self.server.tool_timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return None
            if slot.arrived.wait(min(CLIENT_CHECK_SECONDS, remaining)):
                return slot.result
            if self._client_gone():
                raise ClientGone()


def validate_turn(body: dict) -> dict:
    if not isinstance(body.get("session_id"), str) or not body["session_id"]:
        raise HttpError(400, "session_id is required.")
    if not isinstance(body.get("prompt"), str) or not body["prompt"].strip():
        raise HttpError(400, "prompt is required.")
    for key, kind in (("fl_manual", str), ("history", list), ("audio", list), ("human_edits", dict)):
        if key in body and not isinstance(body[key], kind):
            raise HttpError(400, f"{key} has the wrong type.")
    return body


def validate_tool_result(body: dict) -> dict:
    for key in ("turn_id", "call_id"):
        if not isinstance(body.get(key), str) or not body[key]:
            raise HttpError(400, f"{key} is required.")
    if body.get("outcome") not in ("ok", "error"):
        raise HttpError(400, 'outcome must be "ok" or "error".')
    if not isinstance(body.get("stdout", ""), str) or not isinstance(body.get("traceback", ""), str):
        raise HttpError(400, "stdout and traceback must be text.")
    audio = body.get("render_audio")
    if audio is not None and not (isinstance(audio, dict) and all(isinstance(audio.get(k), str) for k in ("name", "mime_type", "base64"))):
        raise HttpError(400, "render_audio needs name, mime_type and base64.")
    return {
        "outcome": body["outcome"],
        "stdout": body.get("stdout", ""),
        "traceback": body.get("traceback", ""),
        "render_audio": audio,
    }


LANDING_PAGE = (
    "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Tavlo</title>"
    "<style>body{margin:0;min-height:100vh;display:grid;place-items:center;background:#111214;"
    "color:#f5f6f8;font:14px/1.5 system-ui,sans-serif}p{color:#9ca3af;max-width:34em}</style></head>"
    "<body><main><h2>Tavlo local gateway</h2><p>If a sign-in brought you here, copy this page's "
    "full address from the address bar and paste it into the sidebar's sign-in box.</p></main></body></html>"
).encode()


def main(argv=None):
    parser = argparse.ArgumentParser(description="Local cloud gateway for Tavlo development.")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT, help="TCP port on 127.0.0.1 (0: any free port)")
    parser.add_argument("--auth-url", default=DEFAULT_AUTH_URL, help="base URL of the sign-in service")
    parser.add_argument("--tool-timeout", type=float, default=900.0, help="seconds to wait for each tool result")
    parser.add_argument("--pace", type=float, default=0.03, help="seconds between streamed events")
    args = parser.parse_args(argv)

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.auth_url = args.auth_url.rstrip("/")
    server.anon_key = os.environ.get("DEV_AUTH_ANON_KEY", "").strip() or DEFAULT_ANON_KEY
    # Loopback calls must not wander through a proxy from the environment.
    server.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    server.pending = PendingCalls()
    server.log = RequestLog()
    server.tool_timeout = args.tool_timeout
    server.pace = max(args.pace, 0.0)
    print(f"listening on http://127.0.0.1:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
