"""A scripted stand-in engine for the native engine tests (standard library only).

Speaks newline JSON-RPC on stdin/stdout. Every start and every message received is logged as
a JSON line to $FAKE_ENGINE_DIR/log. $FAKE_ENGINE_PLAN is a comma-separated list of modes,
one per start (the last one repeats); a mode may carry a delay in ms before a run is
answered, as in "ok@300":
  ok        answer runs with a structured result echoing the code
  die       on a run, say goodbye on stderr and exit without answering (first removing
            $FAKE_ENGINE_REMOVE_ON_DEATH when set)
  error     answer runs with a JSON-RPC error
  no-start  say why on stderr and exit before the handshake
Code of the form "render:NAME" writes $RAVIK_KERNEL_ROOT/renders/NAME (not a real WAV) first.
"""

import json
import os
import sys
import time

state_dir = os.environ["FAKE_ENGINE_DIR"]
plan = os.environ.get("FAKE_ENGINE_PLAN", "ok").split(",")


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
        send({"jsonrpc": "2.0", "id": message["id"],
              "result": {"protocolVersion": "2024-11-05", "capabilities": {}}})
    elif method == "tools/list":
        send({"jsonrpc": "2.0", "id": message["id"], "result": {"tools": [
            {"name": "other", "description": "not the run tool"},
            {"name": "run", "description": f"manual of engine {start}"}]}})
    elif method == "tools/call":
        time.sleep(delay_s)
        if mode == "die":
            say(f"engine {start} crashing")
            if os.environ.get("FAKE_ENGINE_REMOVE_ON_DEATH"):
                os.remove(os.environ["FAKE_ENGINE_REMOVE_ON_DEATH"])
            sys.exit(3)
        if mode == "error":
            send({"jsonrpc": "2.0", "id": message["id"],
                  "error": {"code": -32000, "message": f"run refused by engine {start}"}})
            continue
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
