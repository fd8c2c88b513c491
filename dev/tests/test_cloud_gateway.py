"""The local cloud gateway, driven as the page drives it: a turn streamed as
server-sent events, each tool call run (here against a small in-test model of
the studio's `fl` API) and its result posted back before the stream goes on."""

import contextlib
import http.client
import io
import json
import socket
import time
import traceback
import unittest
from pathlib import Path
from urllib.parse import urlsplit

from dev.tests.test_signin_service import SIGNIN, ServerProcess, api, call, sign_in, LoopbackReceiver, parse_handoff

REPO = Path(__file__).resolve().parents[2]
GATEWAY = REPO / "dev" / "cloud" / "gateway.py"
STREAM_TIMEOUT = 60


# --- a strict model of the documented `fl` API -----------------------------------
# Only what the API promises is assignable; anything else raises, so a script
# that leans on undocumented behaviour fails here.

NAMES = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"]


class Channel:
    __slots__ = ("index", "name", "sample_path", "plugin", "volume", "pan", "muted", "mixer_track")

    def __init__(self, index, name, sample_path=None, plugin=None, mixer_track=None):
        self.index, self.name, self.sample_path, self.plugin = index, name, sample_path, plugin
        self.volume, self.pan, self.muted, self.mixer_track = 0.78, 0.0, False, mixer_track or 0


class Note:
    def __init__(self, channel, midi, start, length, velocity):
        self._data = (channel, midi, start, length, velocity)

    channel = property(lambda self: self._data[0])
    midi = property(lambda self: self._data[1])
    start = property(lambda self: self._data[2])
    length = property(lambda self: self._data[3])
    velocity = property(lambda self: self._data[4])
    key = property(lambda self: f"{NAMES[self.midi % 12]}{self.midi // 12}")


class Pattern:
    def __init__(self, fl, number, name, beats):
        self._fl, self._number, self._name, self._beats, self._notes = fl, number, name, float(beats), []

    number = property(lambda self: self._number)
    name = property(lambda self: self._name)
    beats = property(lambda self: self._beats)
    notes = property(lambda self: list(self._notes))

    def add_note(self, channel, midi, start, length=0.25, velocity=100):
        if not any(ch.index == channel for ch in self._fl.channels):
            raise IndexError(f"no channel {channel}")
        if not (isinstance(midi, int) and 0 <= midi <= 127):
            raise ValueError(f"bad midi {midi!r}")
        self._notes.append(Note(channel, midi, float(start), float(length), velocity))

    def clear_notes(self):
        self._notes.clear()


class Effect:
    def __init__(self, plugin):
        self._plugin = plugin

    plugin = property(lambda self: self._plugin)
    name = property(lambda self: self._plugin)


class Insert:
    def __init__(self, index):
        self._index, self._effects = index, []

    index = property(lambda self: self._index)
    name = property(lambda self: "Master" if self._index == 0 else f"Insert {self._index}")
    volume = property(lambda self: 0.8)
    pan = property(lambda self: 0.0)
    muted = property(lambda self: False)
    effects = property(lambda self: list(self._effects))

    def add_effect(self, plugin):
        effect = Effect(plugin)
        self._effects.append(effect)
        return effect

    def remove_effect(self, plugin):
        self._effects = [e for e in self._effects if e.plugin != plugin]


class FakeFl:
    def __init__(self):
        self._tempo = 120.0
        self._channels, self._patterns = [], []
        self._mixer = [Insert(i) for i in range(9)]
        self.renders = []

    @property
    def tempo(self):
        return self._tempo

    @tempo.setter
    def tempo(self, value):
        self._tempo = min(max(float(value), 10.0), 999.0)

    channels = property(lambda self: list(self._channels))
    patterns = property(lambda self: list(self._patterns))
    mixer = property(lambda self: list(self._mixer))

    def add_channel(self, name, sample_path=None, plugin=None, mixer_track=None):
        channel = Channel(len(self._channels), name, sample_path, plugin, mixer_track)
        self._channels.append(channel)
        return channel

    def remove_channel(self, index):
        self._channels = [c for c in self._channels if c.index != index]

    def add_pattern(self, name, beats=16.0):
        pattern = Pattern(self, len(self._patterns) + 1, name, beats)
        self._patterns.append(pattern)
        return pattern

    def pattern(self, number):
        for p in self._patterns:
            if p.number == number:
                return p
        raise KeyError(number)

    def scene(self, detail="notes"):
        scene = {"tempo": self._tempo, "channels": [{"index": c.index, "name": c.name} for c in self._channels],
                 "patterns": [{"number": p.number, "name": p.name} for p in self._patterns],
                 "mixer": [{"index": i.index} for i in self._mixer]}
        if detail == "notes":
            scene["notes"] = [{"pattern": p.number, "channel": n.channel, "midi": n.midi, "key": n.key,
                               "start": n.start, "length": n.length, "velocity": n.velocity}
                              for p in self._patterns for n in p.notes]
        return scene

    def render(self, bars=4, path=None):
        path = path or f"/kernel/renders/render-{len(self.renders) + 1}.wav"
        self.renders.append((bars, path))
        return path


def run_code(fl, code):
    """Runs a tool call as the engine would; returns the tool-result fields."""
    out = io.StringIO()
    scope = {"fl": fl, "__name__": "__main__"}
    try:
        with contextlib.redirect_stdout(out):
            exec(compile(code, "<tool_call>", "exec"), scope)
    except Exception:
        return {"outcome": "error", "stdout": out.getvalue(), "traceback": traceback.format_exc()}
    return {"outcome": "ok", "stdout": out.getvalue()}


# --- the page's side of the wire -----------------------------------------------------


class Turn:
    """One open turn stream, read event by event."""

    def __init__(self, gateway_url, token, body, headers=None):
        parts = urlsplit(gateway_url)
        self.conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=STREAM_TIMEOUT)
        hdrs = {"Content-Type": "application/json", "Accept": "text/event-stream", **(headers or {})}
        if token:
            hdrs["Authorization"] = "Bearer " + token
        self.conn.request("POST", "/api/tavlo/turn", json.dumps(body).encode(), hdrs)
        self.response = self.conn.getresponse()

    def next_event(self):
        """The next (name, data) or None at the end of the stream."""
        name, data = "message", []
        while True:
            line = self.response.readline()
            if not line:
                return None
            line = line.decode("utf-8").rstrip("\n")
            if line == "":
                if data:
                    return name, json.loads("\n".join(data))
                continue
            if line.startswith("event:"):
                name = line[6:].strip()
            elif line.startswith("data:"):
                data.append(line[5:].lstrip())

    def close(self):
        self.conn.close()


def post_result(gateway_url, token, body):
    headers = {"Authorization": "Bearer " + token} if token else {}
    return call("POST", gateway_url + "/api/tavlo/tool-result", body, headers)


def drive_turn(gateway_url, token, body, fl, on_call=None):
    """Runs a whole turn like the page: returns (events, text)."""
    turn = Turn(gateway_url, token, body)
    try:
        assert turn.response.status == 200, turn.response.read()
        events = []
        while (event := turn.next_event()) is not None:
            events.append(event)
            name, data = event
            if name == "tool_call":
                result = (on_call or run_code)(fl, data["code"])
                status, _, answer = post_result(gateway_url, token, {
                    "turn_id": data["turn_id"], "call_id": data["call_id"], **result})
                assert status == 200, answer
        text = "".join(d["delta"] for n, d in events if n == "text_delta")
        return events, text
    finally:
        turn.close()


EDITS = {
    "total_changes": 5,
    "edits": [
        {"category": "tempo", "target": "Master Tempo", "kind": "tempo_changed", "detail": "Changed tempo from 120.0 to 100.0 BPM"},
        {"category": "channel", "target": "Channel 0 (Kick)", "kind": "mute_toggled", "detail": 'Muted channel "Kick"'},
    ],
    "summary": 'Changed tempo from 120.0 to 100.0 BPM; Muted channel "Kick" (+3 more)',
}

STARTERS = [
    "808 trap bounce in F minor at 142 BPM and render 4 bars",
    "Warm Rhodes neo-soul chord progression with swing",
    "Check my mixer levels and tighten the low end",
]


class GatewayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.signin = ServerProcess(SIGNIN)
        try:
            cls.gateway = ServerProcess(GATEWAY, "--auth-url", cls.signin.url, "--pace", "0", "--tool-timeout", "60")
        except Exception:
            cls.signin.stop()
            raise
        cls.session = sign_in(cls.signin, "producer@tavlo.example")
        cls.token = cls.session["access_token"]

    @classmethod
    def tearDownClass(cls):
        cls.gateway.stop()
        cls.signin.stop()

    def turn_body(self, prompt, **extra):
        return {"session_id": "session-test", "prompt": prompt, **extra}

    def test_starter_trap_turn_runs_both_steps_and_reads_the_edits(self):
        fl = FakeFl()
        audio = {"name": "loop.wav", "mime_type": "audio/wav", "base64": "UklGRg==" * 100}
        history = [{"role": "user", "content": "hi"}, {"role": "assistant", "content": "hello"}]
        events, text = drive_turn(self.gateway.url, self.token, self.turn_body(
            STARTERS[0], fl_manual="manual", history=history, audio=[audio], human_edits=EDITS), fl)

        names = [n for n, _ in events]
        self.assertEqual(names[0], "turn_start")
        self.assertEqual(names[-1], "done")
        self.assertEqual(names.count("tool_call"), 2)
        self.assertGreater(names.count("text_delta"), 5)
        turn_id = events[0][1]["turn_id"]
        self.assertTrue(turn_id and events[0][1]["model"])
        calls = [d for n, d in events if n == "tool_call"]
        self.assertEqual([c["call_id"] for c in calls], ["call_1", "call_2"])
        self.assertTrue(all(c["turn_id"] == turn_id and c["tool"] == "run" for c in calls))
        self.assertEqual(events[-1][1], {"turn_id": turn_id, "steps": 2})

        self.assertIn('I see you changed tempo from 120.0 to 100.0 BPM; muted channel "Kick" (+3 more).', text)
        self.assertIn("loop.wav", text)
        self.assertIn("Building on our last 1 turn", text)
        self.assertIn("♪", text)
        self.assertIn("render-1.wav", text)  # taken from the posted stdout, so the result was awaited

        self.assertEqual(fl.tempo, 142.0)
        self.assertEqual(fl.renders, [(4, "/kernel/renders/render-1.wav")])
        (beat,) = fl.patterns
        self.assertEqual(beat.beats, 16.0)
        bass = next(c for c in fl.channels if c.name == "808")
        f_minor = {5, 7, 8, 10, 0, 1, 3}
        bass_notes = [n for n in beat.notes if n.channel == bass.index]
        self.assertTrue(bass_notes)
        self.assertTrue(all(n.midi % 12 in f_minor for n in bass_notes))
        self.assertEqual(bass_notes[0].midi % 12, 5)  # the progression starts on the tonic
        self.assertTrue(all(0 <= n.start < 16 for n in beat.notes))

        logged = call("GET", self.gateway.url + "/dev/requests")[2]["requests"]
        turn_log = [e for e in logged if e["path"] == "/api/tavlo/turn" and e["body"]["prompt"] == STARTERS[0]][-1]
        self.assertEqual(turn_log["body"]["human_edits"], EDITS)
        self.assertEqual(turn_log["body"]["audio"][0]["base64_length"], len(audio["base64"]))
        self.assertEqual(turn_log["user"], "producer@tavlo.example")
        results = [e["body"] for e in logged if e["path"] == "/api/tavlo/tool-result" and e["body"]["turn_id"] == turn_id]
        self.assertEqual([r["call_id"] for r in results], ["call_1", "call_2"])
        self.assertNotIn(self.token, json.dumps(logged))

    def test_prompts_produce_code_that_runs_on_the_fl_api(self):
        def keys(fl):
            return {n.midi % 12 for p in fl.patterns for n in p.notes}

        def effects(fl):
            return {e.plugin for i in fl.mixer for e in i.effects}

        cases = [
            (STARTERS[1], lambda fl: any(c.name == "Rhodes" for c in fl.channels)
             and any(n.start % 4 not in (0.0, 2.5) for p in fl.patterns for n in p.notes)),  # swung re-hits
            (STARTERS[2], lambda fl: "Fruity Parametric EQ 2" in effects(fl) and fl.channels[0].volume == 0.72),
            ("tempo 90", lambda fl: fl.tempo == 90.0 and not fl.patterns),
            ("something in C major, 8 bars", lambda fl: fl.patterns[0].beats == 32.0 and keys(fl) <= {0, 2, 4, 5, 7, 9, 11}),
            ("chords in Bb minor", lambda fl: keys(fl) <= {10, 0, 1, 3, 5, 6, 8}),
            ("add reverb and compress the drums", lambda fl: {"Fruity Reeverb 2", "Fruity Compressor"} <= effects(fl)),
            ("render 2 bars", lambda fl: fl.renders == [(2, "/kernel/renders/render-1.wav")]),
            ("hello there", lambda fl: not fl.patterns and fl.tempo == 120.0),
        ]
        for prompt, check in cases:
            with self.subTest(prompt):
                fl = FakeFl()
                # A channel the producer already had, loud, to give the mix step work.
                fl.add_channel("808", mixer_track=2).volume = 0.95
                failures = []

                def run(fl, code):
                    result = run_code(fl, code)
                    if result["outcome"] != "ok":
                        failures.append(result["traceback"])
                    return result

                events, text = drive_turn(self.gateway.url, self.token, self.turn_body(prompt), fl, run)
                self.assertEqual(failures, [])
                self.assertEqual(events[-1][0], "done")
                self.assertNotIn("Sorry", text)
                self.assertTrue(check(fl), text)
        # Running the same request twice reuses channels and patterns instead of piling them up.
        fl = FakeFl()
        for _ in range(2):
            drive_turn(self.gateway.url, self.token, self.turn_body(STARTERS[0]), fl)
        self.assertEqual(len(fl.patterns), 1)
        self.assertEqual(sorted(c.name for c in fl.channels), ["808", "Clap", "Hat", "Kick"])

    def test_failing_step_gets_an_apology_and_done(self):
        events, text = drive_turn(self.gateway.url, self.token, self.turn_body("try the broken chain"), FakeFl())
        names = [n for n, _ in events]
        self.assertEqual(names.count("tool_call"), 1)
        self.assertEqual(names[-1], "done")
        self.assertNotIn("error", names)
        self.assertIn("Sorry", text)
        self.assertIn("Broken Plugin is missing", text)  # from the posted traceback

    def test_gateway_error_event(self):
        turn = Turn(self.gateway.url, self.token, self.turn_body("please show a gateway error"))
        self.addCleanup(turn.close)
        events = []
        while (event := turn.next_event()) is not None:
            events.append(event)
        names = [n for n, _ in events]
        self.assertEqual(names[0], "turn_start")
        self.assertEqual(names[-1], "error")
        self.assertNotIn("done", names)
        self.assertIn("gateway error", events[-1][1]["error"])

    def test_utf8_characters_are_split_across_chunks(self):
        parts = urlsplit(self.gateway.url)
        sock = socket.create_connection((parts.hostname, parts.port), timeout=STREAM_TIMEOUT)
        self.addCleanup(sock.close)
        body = json.dumps(self.turn_body("gateway error")).encode()
        sock.sendall(b"POST /api/tavlo/turn HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                     b"Authorization: Bearer " + self.token.encode() + b"\r\nContent-Type: application/json\r\n"
                     b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
        raw = b""
        while chunk := sock.recv(65536):
            raw += chunk
        head, _, rest = raw.partition(b"\r\n\r\n")
        self.assertIn(b"Transfer-Encoding: chunked", head)
        chunks = []
        while True:
            size_line, _, rest = rest.partition(b"\r\n")
            size = int(size_line, 16)
            if size == 0:
                break
            chunks.append(rest[:size])
            rest = rest[size + 2:]
        split = [c for c in chunks if not _complete_utf8(c)]
        self.assertTrue(split, "no chunk ends inside a character")
        self.assertIn("…", b"".join(chunks).decode("utf-8"))

    def test_tool_results_are_matched_by_turn_and_call(self):
        turn = Turn(self.gateway.url, self.token, self.turn_body("hello"))
        self.addCleanup(turn.close)
        while (event := turn.next_event())[0] != "tool_call":
            pass
        call_data = event[1]
        good = {"turn_id": call_data["turn_id"], "call_id": call_data["call_id"], "outcome": "ok", "stdout": "Tempo 99.0 BPM\n"}
        stranger = sign_in(self.signin, "stranger@tavlo.example")["access_token"]
        cases = [
            ("other call", self.token, {**good, "call_id": "call_9"}, 404),
            ("other turn", self.token, {**good, "turn_id": "turn_0000"}, 404),
            ("other user", stranger, good, 404),
            ("no token", None, good, 401),
            ("bad outcome", self.token, {**good, "outcome": "maybe"}, 400),
        ]
        for name, token, body, expected in cases:
            with self.subTest(name):
                self.assertEqual(post_result(self.gateway.url, token, body)[0], expected)
        self.assertEqual(post_result(self.gateway.url, self.token, good)[0], 200)
        self.assertEqual(post_result(self.gateway.url, self.token, good)[0], 409)
        rest = []
        while (event := turn.next_event()) is not None:
            rest.append(event)
        text = "".join(d["delta"] for n, d in rest if n == "text_delta")
        self.assertIn("Tempo 99.0 BPM", text)
        self.assertEqual(rest[-1][0], "done")

    def test_turn_refused_without_a_valid_bearer(self):
        signed_out = sign_in(self.signin, "leaver@tavlo.example")["access_token"]
        self.assertEqual(api(self.signin, "POST", "/logout", token=signed_out)[0], 204)
        for name, headers in [("missing", {}), ("garbage", {"Authorization": "Bearer nonsense"}),
                              ("wrong scheme", {"Authorization": "Basic " + self.token}),
                              ("signed out", {"Authorization": "Bearer " + signed_out})]:
            with self.subTest(name):
                status, _, err = call("POST", self.gateway.url + "/api/tavlo/turn", self.turn_body("hi"), headers)
                self.assertEqual(status, 401)
                self.assertIsInstance(err["error"], str)
        status, _, err = call("POST", self.gateway.url + "/api/tavlo/turn", {"session_id": "s"},
                              {"Authorization": "Bearer " + self.token})
        self.assertEqual(status, 400, err)

    def test_client_abort_leaves_the_gateway_working(self):
        turn = Turn(self.gateway.url, self.token, self.turn_body("hello"))
        while (event := turn.next_event())[0] != "tool_call":
            pass
        turn.close()  # the page's Stop, while the gateway waits for the tool result
        turn_id = event[1]["turn_id"]
        self.gateway.wait_for_line(lambda line: line == f"[gateway] {turn_id}: client went away")
        late = {"turn_id": turn_id, "call_id": event[1]["call_id"], "outcome": "ok", "stdout": ""}
        self.assertEqual(post_result(self.gateway.url, self.token, late)[0], 409)
        events, _ = drive_turn(self.gateway.url, self.token, self.turn_body("tempo 100"), FakeFl())
        self.assertEqual(events[-1][0], "done")

    def test_cors_and_the_sign_in_page_on_the_service_origin(self):
        status, headers, _ = call("OPTIONS", self.gateway.url + "/api/tavlo/turn", headers={
            "Origin": "tavlo://app", "Access-Control-Request-Method": "POST",
            "Access-Control-Request-Headers": "authorization, content-type"})
        self.assertEqual(status, 204)
        self.assertEqual(headers["Access-Control-Allow-Origin"], "tavlo://app")
        self.assertIn("authorization", headers["Access-Control-Allow-Headers"].lower())
        turn = Turn(self.gateway.url, self.token, self.turn_body("gateway error"), {"Origin": "tavlo://app"})
        self.addCleanup(turn.close)
        self.assertEqual(turn.response.getheader("Access-Control-Allow-Origin"), "tavlo://app")
        self.assertTrue(turn.response.getheader("Content-Type").startswith("text/event-stream"))

        # The page opens <service origin>/tavlo; the gateway sends it on to the sign-in page.
        receiver = LoopbackReceiver("feedfacefeedfacefeedfacefeedface")
        self.addCleanup(receiver.close)
        status, _, body = call("GET", f"{self.gateway.url}/tavlo?desktop_port={receiver.port}"
                                      "&desktop_state=feedfacefeedfacefeedfacefeedface&auto=1", follow=True)
        self.assertEqual(status, 200, body)
        handoff = parse_handoff(receiver.received[-1])
        self.assertEqual(api(self.signin, "GET", "/user", token=handoff["access_token"])[0], 200)


def _complete_utf8(data):
    try:
        data.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


class ToolTimeoutTest(unittest.TestCase):
    def setUp(self):
        self.signin = ServerProcess(SIGNIN)
        self.addCleanup(self.signin.stop)
        self.gateway = ServerProcess(GATEWAY, "--auth-url", self.signin.url, "--pace", "0", "--tool-timeout", "0.5")
        self.addCleanup(self.gateway.stop)

    def test_unanswered_tool_call_ends_with_an_error_event(self):
        token = sign_in(self.signin, "slow@tavlo.example")["access_token"]
        turn = Turn(self.gateway.url, token, {"session_id": "s", "prompt": "tempo 80"})
        self.addCleanup(turn.close)
        events = []
        while (event := turn.next_event()) is not None:
            events.append(event)
        names = [n for n, _ in events]
        self.assertEqual(names[-2:], ["tool_call", "error"])
        self.assertIn("Timed out", events[-1][1]["error"])
        call_data = events[-2][1]
        status, _, _ = post_result(self.gateway.url, token, {"turn_id": call_data["turn_id"], "call_id": call_data["call_id"],
                                                             "outcome": "ok", "stdout": ""})
        self.assertEqual(status, 409)


if __name__ == "__main__":
    unittest.main()
