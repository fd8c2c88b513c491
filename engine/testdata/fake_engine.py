"""A scripted stand-in engine for the native engine tests (standard library only).

Speaks newline JSON-RPC on stdin/stdout. Every start, every message received and every run
executed is logged as a JSON line to $FAKE_ENGINE_DIR/log. $FAKE_ENGINE_PLAN is a
comma-separated list of modes, one per start (the last one repeats); a mode may carry a delay in
ms before a run is answered, as in "ok@300". What each mode does with a run:
  ok            executes it and answers with a structured result echoing the code
  error         executes it, then answers with a JSON-RPC error
  garbage       executes it, then answers with a line that is not JSON
  bad-length    executes it, then answers with a Content-Length header that is not a number
  die           executes it, closes its output, and only then, $FAKE_ENGINE_LAST_WORDS_MS
                (default 100) later, says its last words on stderr and exits
  hang          never answers
  helper        starts a long-lived helper process (its pid logged as "helper"), which holds
                the engine's output and error pipes, and never answers
  helper-ok     starts that helper, then answers as "ok" does
  deaf          closes its stdin during the handshake, so no run ever reaches it
  flood-stdout  writes $FAKE_ENGINE_FLOOD_MIB MiB (default 400, what once grew the app past
                500 MiB) with no line feed, a MiB at a time, then hangs
  flood-stderr  writes that much on stderr as one line, then answers as "ok" does
  bad-stderr    writes a line that is not UTF-8 on stderr, then far more than a pipe holds,
                then answers as "ok" does
  brackets      answers with a framed body of 16 MiB less one byte, all "["
  wide          answers with a line just under 16 MiB whose result is [{},{},...]
and before any run:
  no-start      says why on stderr and exits before the handshake
  hang-start    never answers the handshake
Dying and going deaf first remove $FAKE_ENGINE_UNINSTALL when set (the engine's launcher, to
play an engine uninstalled in the meantime).
Code of the form "render:NAME" writes $RAVIK_KERNEL_ROOT/renders/NAME (not a real WAV) first.
"""

import json
import os
import subprocess
import sys
import time

state_dir = os.environ["FAKE_ENGINE_DIR"]
plan = os.environ.get("FAKE_ENGINE_PLAN", "ok").split(",")
MIB = 1024 * 1024


def log(entry):
    with open(os.path.join(state_dir, "log"), "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


counter = os.path.join(state_dir, "starts")
start = int(open(counter).read()) + 1 if os.path.exists(counter) else 1
with open(counter, "w") as f:
    f.write(str(start))
mode, _, delay = plan[min(start, len(plan)) - 1].partition("@")
delay_s = int(delay) / 1000 if delay else 0

log({"start": start, "pid": os.getpid(), "kernel_root": os.environ.get("RAVIK_KERNEL_ROOT"),
     "path": os.environ.get("PATH"), "extra": os.environ.get("FAKE_ENGINE_EXTRA")})


def say(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def send(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


def send_bytes(data):
    sys.stdout.buffer.write(data)
    sys.stdout.flush()


def hang():
    while True:
        time.sleep(60)


def uninstall():
    if os.environ.get("FAKE_ENGINE_UNINSTALL"):
        os.remove(os.environ["FAKE_ENGINE_UNINSTALL"])


def answer_run(message, code):
    if code.startswith("render:"):
        renders = os.path.join(os.environ["RAVIK_KERNEL_ROOT"], "renders")
        os.makedirs(renders, exist_ok=True)
        with open(os.path.join(renders, code[len("render:"):]), "w") as f:
            f.write("not audio")
    structured = {"outcome": "ok", "stdout": f"engine {start} ran: {code}",
                  "actions": [f"run {message['id']}"]}
    send({"jsonrpc": "2.0", "id": message["id"],
          "result": {"content": [{"type": "text", "text": json.dumps(structured)}],
                     "structuredContent": structured}})


def start_helper():
    # Inherits the engine's pipes, as a render started by the engine would.
    helper = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
    log({"start": start, "helper": helper.pid})


def run(message, code):
    time.sleep(delay_s)
    if mode == "hang":
        hang()
    if mode in ("helper", "helper-ok"):
        start_helper()
        if mode == "helper":
            hang()
    if mode == "flood-stdout":
        chunk = b"{" + b"x" * (MIB - 1)
        for _ in range(int(os.environ.get("FAKE_ENGINE_FLOOD_MIB", "400"))):
            sys.stdout.buffer.write(chunk)
        sys.stdout.flush()
        hang()
    if mode == "flood-stderr":
        chunk = b"e" * MIB
        for _ in range(int(os.environ.get("FAKE_ENGINE_FLOOD_MIB", "400"))):
            sys.stderr.buffer.write(chunk)
        sys.stderr.buffer.write(b"\n")
        sys.stderr.flush()
    if mode == "bad-stderr":
        sys.stderr.buffer.write(b"bad \xc3\x28 byte\n")
        for i in range(20000):
            sys.stderr.buffer.write(b"filler line %05d of a chatty engine\n" % i)
        sys.stderr.buffer.write(b"after the bad line\n")
        sys.stderr.flush()

    log({"start": start, "executed": code})
    if mode == "die":
        # The output ends before the last words: a reader that does not wait for them misses them.
        sys.stdout.flush()
        os.close(1)
        time.sleep(int(os.environ.get("FAKE_ENGINE_LAST_WORDS_MS", "100")) / 1000)
        uninstall()
        say(f"engine {start} crashing")
        os._exit(3)
    if mode == "error":
        send({"jsonrpc": "2.0", "id": message["id"],
              "error": {"code": -32000, "message": f"run refused by engine {start}"}})
    elif mode == "garbage":
        send_bytes(b'{"jsonrpc": "2.0", "id": %d, "result": oops}\n' % message["id"])
    elif mode == "bad-length":
        send_bytes(b"Content-Length: lots\r\n\r\n")
    elif mode == "brackets":
        body = b"[" * (16 * MIB - 1)
        send_bytes(b"Content-Length: %d\r\n\r\n" % len(body) + body)
    elif mode == "wide":
        head = b'{"jsonrpc":"2.0","id":%d,"result":[' % message["id"]
        count = (16 * MIB - len(head) - 16) // 3
        send_bytes(head + b"{}," * count + b"{}]}\n")
    else:
        answer_run(message, code)


# Only the modes that end the engine talk on stderr, so the other replies never race the tail.
if mode in ("die", "no-start"):
    say(f"fake engine {start} starting")
if mode == "no-start":
    say(f"engine {start} cannot start")
    sys.exit(1)
sys.stdout.write("fake engine banner\n")
sys.stdout.flush()

for raw in sys.stdin:
    message = json.loads(raw)
    method = message.get("method")
    code = message.get("params", {}).get("arguments", {}).get("code")
    log({"start": start, "method": method, "id": message.get("id"), "code": code, "raw": raw})
    if method == "initialize":
        if mode == "hang-start":
            hang()
        send({"jsonrpc": "2.0", "id": message["id"],
              "result": {"protocolVersion": "2024-11-05", "capabilities": {}}})
    elif method == "tools/list":
        if mode == "deaf":
            # Closed before the answer, so every later request meets a closed pipe.
            uninstall()
            os.close(0)
        send({"jsonrpc": "2.0", "id": message["id"], "result": {"tools": [
            {"name": "other", "description": "not the run tool"},
            {"name": "run", "description": f"manual of engine {start}"}]}})
        if mode == "deaf":
            hang()
    elif method == "tools/call":
        run(message, code)
