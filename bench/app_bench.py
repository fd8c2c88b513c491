#!/usr/bin/env python3
"""What the producer waits for, in the real app: the demo build under Xvfb, driven through
WebKitWebDriver against the stand-ins (dev/world), side by side with a fair peer in one run.

The peer is bench/bare_webview set up as the app is (no GL compositing, persistent storage,
launched by the same WebDriver with --automation) showing a page of the app page's size: the
app's own built CSS and fonts, and a generated script of the app's script size that renders an
e-mail field with its button and a composer with its send button. Both sides are timed alike:
from the WebDriver's launch request until typing into the field enables its button.

Rows (medians of alternating runs):
  start-up to usable, signed out: until "Send Sign-In Code" responds to a typed e-mail address
  start-up to usable, stored session: until the composer takes text and enables "Send prompt"
  idle memory: PSS of the process and its WebKit children, 5 s after usable
  memory growth after N one-render turns over idle (absolute goal)
  bridge: page call to resolved promise against the same command run in process
    (build/command_bench, timing the registry's run only), with the longest gap between
    animation frames while the page waited
  per-turn overhead of a one-tool-call render turn: Enter until the turn request is sent, the
    sidebar's own shell calls while the tool call is handled (checkpoint, snapshots), and "done"
    until the turn has ended; each shell call listed (the page's bridge and fetch are wrapped
    through WebDriver, the product is unchanged)

Usage: bench/app_bench.py [--runs N] [--turns N] [--only startup|bridge|turns|memory [--bridge-before APP]]
  (TAVLO_DEMO_BUILD_DIR, TAVLO_DEMO_*_PORT as e2e)
"""
from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "bench"))
from audio_base64 import write_wav  # noqa: E402
from dev.world.driver import Session  # noqa: E402
from dev.world.procs import DEMO_APP, DEMO_BUILD, Processes, wait_for  # noqa: E402
from dev.world.standins import World, agent_project, processes_of, sign_in_with_code  # noqa: E402
from rows import record  # noqa: E402

BARE = DEMO_BUILD / "bare_webview"
COMMAND_BENCH = DEMO_BUILD / "command_bench"
PEER_ARGS = ["--automation", "--no-compositing", "--persistent"]
PROMPT = 'textarea[aria-label="Studio prompt"]'
EMAIL = 'input[aria-label="Email address"]'
ENTER = "\ue007"
IDLE_SECONDS = 5.0
# 6 bars at 120 BPM: a 12 s render, whose preview is the longest the shell attaches.
PREVIEW_CODE = "path = fl.render(bars=6)\nprint(path)\n"
TURN_PROMPT = "Render 2 bars"
# How the tool call's own run (turn_scripts.render_code) shows in the probe's labels.
TOOL_MARK = "fl.render("

BUTTON_ENABLED = """
const b = [...document.querySelectorAll('button')].find(
    b => b.textContent.trim() === arguments[0] || b.getAttribute('aria-label') === arguments[0]);
return !!b && !b.disabled;
"""


class TimedSession(Session):
    """A Session that notes when it asked the driver to launch the program."""
    launched: float | None = None

    def _request(self, method, path, body=None):
        if method == "POST" and path == "/session":
            self.launched = time.monotonic()
        return super()._request(method, path, body)


# -- the peer's page -------------------------------------------------------------------------

PEER_SCRIPT = """
const root = document.getElementById('app') || document.body.appendChild(document.createElement('div'));
const stored = localStorage.getItem('bare-session');
localStorage.setItem('bare-session', String(Date.now()));
function field(tag, label) { const e = document.createElement(tag); e.setAttribute('aria-label', label); return e; }
const card = document.createElement('section'); card.className = 'auth-card';
const email = field('input', 'Email address');
const send = document.createElement('button'); send.textContent = 'Send Sign-In Code'; send.className = 'btn btn-block'; send.disabled = true;
email.addEventListener('input', () => { send.disabled = email.value.trim() === ''; });
const prompt = field('textarea', 'Studio prompt');
const go = field('button', 'Send prompt'); go.textContent = '>'; go.disabled = true;
prompt.addEventListener('input', () => { go.disabled = prompt.value.trim() === ''; });
card.append(email, send, prompt, go);
root.append(card);
window.__bareStored = stored;
"""


def make_peer_page(dist: Path, into: Path) -> dict:
    """The app's built page with each script replaced by one of the same size that renders the
    peer's card; returns the byte counts."""
    shutil.copytree(dist, into)
    # Only the entry script renders the card; other chunks keep just their size.
    index = (into / "index.html").read_text()
    entry = re.search(r'<script[^>]*src="/?([^"]+\.js)"', index)
    entry = into / entry.group(1) if entry else None
    sizes = {"js": 0, "other": 0}
    for path in into.rglob("*"):
        if not path.is_file():
            continue
        if path.suffix == ".js":
            size = path.stat().st_size
            sizes["js"] += size
            body = PEER_SCRIPT if path == entry else ""
            i = 0
            pad = []
            while len(body) + sum(map(len, pad)) < size:
                pad.append(f"function f{i}(a,b){{const c=a*{i}+b;return c>{i}?[c,a,b].join('-'):String(c)}}\n")
                i += 1
            path.write_text(body + "".join(pad))
        else:
            sizes["other"] += path.stat().st_size
    return sizes


# -- processes and memory ----------------------------------------------------------------------

def descendants(pid: int) -> list[int]:
    out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(pid)], capture_output=True, text=True).stdout.split()
    result = []
    for child in map(int, out):
        result += [child, *descendants(child)]
    return result


def pss_mib(pids: list[int]) -> float:
    return sum(pss_by_process(pids).values())


def pss_by_process(pids: list[int]) -> dict[str, float]:
    """PSS in MiB of each process of the app by its program's name (the WebKit children apart)."""
    out: dict[str, float] = {}
    for p in {q for pid in pids for q in (pid, *descendants(pid))}:
        try:
            name = Path(f"/proc/{p}/cmdline").read_bytes().split(b"\0")[0].decode(errors="replace").rsplit("/", 1)[-1]
        except OSError:
            continue
        out[name] = out.get(name, 0) + pss_mib_of(p)
    return out


def pss_mib_of(pid: int) -> float:
    try:
        for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            if line.startswith("Pss:"):
                return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def program_pids(world: World, program: Path) -> list[int]:
    return processes_of(world.home, lambda argv: bool(argv) and argv[0] == str(program))


# -- start-up ------------------------------------------------------------------------------------

def start_and_time(world: World, program: Path, args: list[str], field: str, button: str, idle: bool):
    """Launches program through a fresh WebDriver; returns (seconds to usable, PSS MiB after
    IDLE_SECONDS idle, or None without idle)."""
    procs = Processes()
    session = None
    try:
        session = TimedSession(procs, world.display, world.standins.env(), app_args=args, app=program)
        element = wait_for(lambda: (session.find_all(field) or [None])[0], 60, interval=0.005,
                           message=f"{field} in {program.name}")
        session.cmd("POST", f"/element/{element}/value", {"text": "a"})
        wait_for(lambda: session.execute(BUTTON_ENABLED, button), 60, interval=0.005,
                 message=f"{button!r} to respond in {program.name}")
        usable = time.monotonic() - session.launched
        if not idle:
            return usable, None
        time.sleep(IDLE_SECONDS)
        return usable, pss_mib(program_pids(world, program))
    finally:
        if session is not None:
            session.close()
        procs.stop_all()  # the driver's process group holds the program it launched
        wait_for(lambda: not program_pids(world, program), 30, message=f"{program.name} to exit")


def startup_rows(world: World, peer_page: Path, runs: int, field: str, button: str, row: str, memory_row: str | None):
    peer = [str(BARE), *PEER_ARGS, "--page-dir", str(peer_page)]
    ours, theirs = [], []
    # One untimed start of each first: the first start after a build pays for cold files.
    for i in range(runs + 1):
        a = start_and_time(world, DEMO_APP, ["--automation"], field, button, bool(memory_row))
        b = start_and_time(world, BARE, peer[1:], field, button, bool(memory_row))
        if i:
            ours.append(a)
            theirs.append(b)
    med = lambda xs, k: statistics.median(x[k] for x in xs)
    print(f"{row}: tavlo {med(ours, 0):.3f} s, peer {med(theirs, 0):.3f} s "
          f"(runs: {[round(x[0], 3) for x in ours]} / {[round(x[0], 3) for x in theirs]})")
    record(row, med(ours, 0), med(theirs, 0), 1.15, "s")
    if memory_row:
        print(f"{memory_row}: tavlo {med(ours, 1):.1f} MiB, peer {med(theirs, 1):.1f} MiB")
        record(memory_row, med(ours, 1), med(theirs, 1), 1.10, "MiB")


# -- the bridge ------------------------------------------------------------------------------

# Calls one command through the page's bridge, as the page's own bridge code does, and watches
# animation frames meanwhile: from two frames before the call until one frame after the result
# was decoded.
BRIDGE_CALL = """
const [command, args, done] = arguments;
const handler = window.webkit.messageHandlers.tavlo;
let last = null, gap = 0, state = 'warm', frames = 0, t0 = 0, t1 = 0, result = null;
// What the page's bridge (ui/src/native/bridge.ts) does with a reply before its caller has it.
async function take({id, count}) {
  const pieces = [];
  for (let index = 0; index < count; index++)
    pieces.push(await handler.postMessage({command: 'reply_part', args: {id, index}}));
  return pieces.join('');
}
async function decode(reply) {
  if (reply === null || typeof reply !== 'object') return reply;
  if (typeof reply.tavloReplyJson === 'string') return JSON.parse(reply.tavloReplyJson);
  if (typeof reply.tavloReplyParts !== 'string') return reply;
  const held = JSON.parse(reply.tavloReplyParts);
  if (!held.members) return JSON.parse(await take(held));
  for (const m of held.members) held.rest[m.name] = await take(m);
  return held.rest;
}
function tick() {
  const now = performance.now();
  if (last !== null && state !== 'warm') gap = Math.max(gap, now - last);
  last = now; frames++;
  if (state === 'warm' && frames >= 2) {
    state = 'call'; t0 = performance.now();
    handler.postMessage({command, args}).then(decode).then(r => {
      result = r; t1 = performance.now(); state = 'after';
    }, e => done({error: String(e)}));
  } else if (state === 'after') {
    state = 'end';
    gap = Math.max(gap, performance.now() - last);
    // Measured once the frames are watched no more: the benchmark's own work, not the page's.
    done({ms: t1 - t0, gap, bytes: JSON.stringify(result).length});
    return;
  }
  if (state !== 'end') requestAnimationFrame(tick);
}
requestAnimationFrame(tick);
"""


def in_process(world: World, command: str, args: dict) -> float:
    out = subprocess.run([str(COMMAND_BENCH), command, json.dumps(args), "1"], env=world.standins.env(),
                         capture_output=True, text=True, timeout=300)
    if out.returncode != 0:
        raise RuntimeError(f"command_bench {command} failed: {out.stderr.strip()}")
    return json.loads(out.stdout)["ms"][0]


def bridge_rows(world: World, session: Session, runs: int, before: Session | None = None):
    """With `before` (the same app from another build, open beside it), each call is made on
    both in turn and the other build's figures are printed beside this one's."""
    sessions = {"": session, **({"before: ": before} if before else {})}
    for s in sessions.values():
        s.cmd("POST", "/timeouts", {"script": 300000})
    audio = world.home.root / "bench-6mib.wav"
    write_wav(str(audio))
    world.standins.studio("exec", "fl.tempo = 120")
    cases = [("read_local_audio_base64 6 MiB", "read_local_audio_base64", {"path": str(audio)}),
             ("mcp_execute_run 12 s preview", "mcp_execute_run", {"code": PREVIEW_CODE})]
    for label, command, args in cases:
        page = {k: [] for k in sessions}
        gaps = {k: [] for k in sessions}
        sizes, native = [], []
        for i in range(runs + 1):
            for key, s in sessions.items():
                result = s.execute_async(BRIDGE_CALL, command, args)
                if "error" in result:
                    raise RuntimeError(f"{key}{command} through the page failed: {result['error']}")
                if i:  # the first round warms files and the engine
                    page[key].append(result["ms"])
                    gaps[key].append(result["gap"])
                    sizes.append(result["bytes"])
            native_ms = in_process(world, command, args)
            if i:
                native.append(native_ms)
        n = statistics.median(native)
        for key in sessions:
            p, g = statistics.median(page[key]), max(gaps[key])
            print(f"{key}bridge {label}: page {p:.1f} ms, in process {n:.1f} ms = {p / n:.2f}, "
                  f"reply {sizes[-1] / 1048576:.1f} MiB, longest frame gap {g:.1f} ms "
                  f"(runs: {[round(x) for x in page[key]]} / {[round(x) for x in native]}; "
                  f"gaps {[round(x) for x in gaps[key]]})")
            record(f"{key}bridge {label}: page / in process", p, n, 1.5, "ms")
            record(f"{key}bridge {label}: longest frame gap", g, None, 50, "ms")


# -- turns ---------------------------------------------------------------------------------------

# Notes, in epoch milliseconds, the Enter that sends a prompt, each shell call, the turn request
# and the "done" event as the page reads them, and when the Stop button goes away. Installed once
# (window.__bench is replaced for each turn) and taken out by BENCH_PROBE_REMOVE, so that the
# memory row measures the page without it.
TURN_PROBE = """
window.__bench = {enter: [], calls: [], turnFetch: [], done: [], stopGone: []};
if (!window.__benchRemove) {
  const b = () => window.__bench;
  const now = () => performance.timeOrigin + performance.now();
  const onKey = e => { if (e.key === 'Enter') b().enter.push(now()); };
  document.addEventListener('keydown', onKey, true);
  const handler = window.webkit.messageHandlers.tavlo;
  const post0 = handler.postMessage;
  const post = post0.bind(handler);
  handler.postMessage = (message) => {
    const code = message.args && typeof message.args.code === 'string' ? message.args.code : '';
    const line = code.split('\\n').find(l => l.trim() && !l.startsWith('#')) || '';
    const call = {command: message.command + (line ? ` (${line.trim().slice(0, 40)})` : ''), start: now(), end: null};
    b().calls.push(call);
    const p = post(message);
    p.then(() => { call.end = now(); }, () => { call.end = now(); });
    return p;
  };
  const fetchOwn = window.fetch;
  const fetch0 = fetchOwn.bind(window);
  window.fetch = async (input, init) => {
    const url = typeof input === 'string' ? input : input.url;
    if (!url.includes('/api/tavlo/turn')) return fetch0(input, init);
    const marks = b();
    marks.turnFetch.push(now());
    const response = await fetch0(input, init);
    if (!response.body) return response;
    const [mine, theirs] = response.body.tee();
    (async () => {
      const reader = theirs.getReader(), text = new TextDecoder();
      let seen = '';
      for (;;) {
        const {value, done} = await reader.read();
        if (done) break;
        seen += text.decode(value, {stream: true});
        if (/event: *done/.test(seen)) { marks.done.push(now()); reader.cancel(); break; }
        seen = seen.slice(-64);
      }
    })();
    return new Response(mine, {status: response.status, statusText: response.statusText, headers: response.headers});
  };
  let busy = false;
  const observer = new MutationObserver(() => {
    const stop = !!document.querySelector('button[aria-label="Stop turn"]');
    if (busy && !stop) b().stopGone.push(now());
    busy = stop;
  });
  observer.observe(document.body, {subtree: true, childList: true, attributes: true});
  window.__benchRemove = () => {
    document.removeEventListener('keydown', onKey, true);
    handler.postMessage = post0;
    window.fetch = fetchOwn;
    observer.disconnect();
    window.__bench = window.__benchRemove = undefined;
  };
}
return true;
"""

BENCH_PROBE_REMOVE = "if (window.__benchRemove) window.__benchRemove(); return true;"


def send_turn(session: Session, prompt: str):
    count = len(session.find_all(".turn-card"))
    session.set_value(PROMPT, prompt + ENTER)
    wait_for(lambda: len(session.find_all(".turn-card")) == count + 1, 60, message="the new turn card")
    wait_for(lambda: not session.find_all('button[aria-label="Stop turn"]'), 180, message="the turn to end")


def turn_rows(world: World, session: Session, runs: int):
    before, middle, after, parts = [], [], [], {}
    for _ in range(runs + 1):
        if session.find_xpath('//button[normalize-space(.)="New"]'):
            session.click_button("New")
        session.wait_css(".empty-studio")
        session.execute(TURN_PROBE)
        requests_before = len(world.standins.gateway_requests())
        send_turn(session, TURN_PROMPT)
        b = wait_for(lambda: (x := session.execute("return window.__bench;")) and x["done"] and x["stopGone"] and x, 30,
                     message="the turn's probe marks")
        log = world.standins.gateway_requests()[requests_before:]
        logged = next(r for r in log if r["path"] == "/api/tavlo/turn")["time"] * 1000
        enter, sent, done, end = b["enter"][0], b["turnFetch"][0], b["done"][-1], b["stopGone"][-1]
        split = {}
        counts = {"before": 0, "during": 0, "after": 0}
        during = 0.0
        for call in b["calls"]:
            if call["end"] is None or TOOL_MARK in call["command"]:
                continue  # the tool call itself: the studio's time, not the sidebar's
            phase = "before" if call["start"] < sent else "after" if call["start"] >= done else "during"
            counts[phase] += 1
            split[f"{phase} #{counts[phase]}: {call['command']}"] = call["end"] - call["start"]
            if phase == "during":
                during += call["end"] - call["start"]
        split["(not counted) fetch sent until the gateway stand-in logged it"] = logged - sent
        before.append(sent - enter)
        middle.append(during)
        after.append(end - done)
        for k, v in split.items():
            parts.setdefault(k, []).append(v)
    # The first turn of the run warms the page's turn code: left out like the other warm-ups.
    before, middle, after = before[1:], middle[1:], after[1:]
    parts = {k: v[1:] for k, v in parts.items() if len(v) > 1}
    b, m, a = statistics.median(before), statistics.median(middle), statistics.median(after)
    print(f"per-turn overhead of {TURN_PROMPT!r}: {b + m + a:.0f} ms (Enter until the turn request is sent {b:.0f} ms, "
          f"shell calls of the sidebar around the tool call {m:.0f} ms, done until the turn has ended {a:.0f} ms; "
          f"runs {[round(x) for x in before]} / {[round(x) for x in middle]} / {[round(x) for x in after]})")
    for k, v in sorted(parts.items()):
        print(f"  {k:<70} {statistics.median(v):8.1f} ms")
    record("per-turn overhead (before request + checkpoint/snapshots + after done)", b + m + a, None, 150, "ms")


def memory_after_turns(world: World, session: Session, turns: int, idle: dict[str, float]):
    """idle: the PSS of each process of the same app instance, idle before any bridge call or turn."""
    session.execute(BENCH_PROBE_REMOVE)
    if session.find_xpath('//button[normalize-space(.)="New"]'):
        session.click_button("New")
    session.wait_css(".empty-studio")
    for _ in range(turns):
        send_turn(session, TURN_PROMPT)
    time.sleep(IDLE_SECONDS)
    after = pss_by_process(program_pids(world, DEMO_APP))
    grown, before = sum(after.values()), sum(idle.values())
    print(f"memory after the turns before and {turns} more render turns: {grown:.1f} MiB, "
          f"idle before them {before:.1f} MiB, growth {grown - before:.1f} MiB")
    for name in sorted(after, key=after.get, reverse=True):
        print(f"  {name:<24} {idle.get(name, 0.0):7.1f} -> {after[name]:7.1f} MiB")
    record(f"memory growth over idle, bridge calls + {turns} render turns", grown - before, None, 50, "MiB")


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--turns", type=int, default=50)
    parser.add_argument("--only", choices=["startup", "bridge", "turns", "memory"],
                        help="only the start-up rows, the bridge rows, the per-turn row or the memory turns "
                             "(from idle, without the bridge calls before them, each process listed)")
    parser.add_argument("--bridge-before", type=Path, metavar="APP",
                        help="with --only bridge: the app of another build, measured beside this one")
    args = parser.parse_args()
    for program in (DEMO_APP, BARE, COMMAND_BENCH):
        if not os.access(program, os.X_OK):
            sys.exit(f"missing {program}: build the demo build first (bench/run does)")
    scratch = Path(tempfile.mkdtemp(prefix="tavlo-app-bench-"))
    world = World()
    try:
        sizes = make_peer_page(DEMO_BUILD / "ui-dist", scratch / "page")
        print(f"peer page: {sizes['js'] / 1024:.0f} KiB of script, {sizes['other'] / 1024:.0f} KiB of other files, "
              f"as the app's page")
        agent = agent_project(world.home.home)
        world.start(install=True, studio_project=agent)
        if args.only == "bridge":
            session = world.open_app()
            before = None
            if args.bridge_before:
                before = Session(world.procs, world.display, world.standins.env(), app=args.bridge_before)
                before.wait_css(".studio-bar", 60)
            bridge_rows(world, session, args.runs, before)
            return 0
        if args.only not in ("turns", "memory"):
            startup_rows(world, scratch / "page", args.runs, EMAIL, "Send Sign-In Code",
                         "start-up to usable, signed out", None)
        session = world.open_app()
        sign_in_with_code(session, world.standins, "bench.producer@tavlo.example")
        session.wait_text(".status-pill", "Connected", 60)
        if args.only == "turns":
            turn_rows(world, session, args.runs)
            return 0
        if args.only == "memory":
            time.sleep(IDLE_SECONDS)
            memory_after_turns(world, session, args.turns, pss_by_process(program_pids(world, DEMO_APP)))
            return 0
        # The shell holds the session once the code is verified: no page storage to wait for.
        world.close_app()
        startup_rows(world, scratch / "page", args.runs, PROMPT, "Send prompt",
                     "start-up to usable, stored session", "idle memory PSS, stored session")
        if args.only == "startup":
            return 0
        session = world.open_app()
        session.wait_text(".status-pill", "Connected", 60)
        time.sleep(IDLE_SECONDS)
        idle = pss_by_process(program_pids(world, DEMO_APP))
        bridge_rows(world, session, args.runs)
        turn_rows(world, session, args.runs)
        memory_after_turns(world, session, args.turns, idle)
    finally:
        world.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
