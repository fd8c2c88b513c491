"""The studio simulator process: runs, state, save/open, lifecycle."""

import json
import os
import socket
import stat
import subprocess
import sys
import unittest

from .studio_support import STUDIO_PY, StandInCase, studiolink

# Reads `fl` the way the page's project snapshot does: attribute reads with
# defaults, the notes from fl.scene(), one marker line of compact JSON.
# Unlike the page's script it guards nothing, so a missing attribute fails.
SNAPSHOT_SCRIPT = r'''
import json, os
def _tavlo_base(v):
    return os.path.basename(str(v or "").strip().rstrip("/"))[:120]
_tavlo_notes = {}
for _n in fl.scene(detail="notes").get("notes") or []:
    _tavlo_notes.setdefault(int(_n.get("pattern") or 0), []).append(_n)
_tavlo_channels = []
for _c in fl.channels:
    _src = next((getattr(_c, a, None) for a in ("sample_path", "sample", "path", "source", "plugin", "kind", "about")
                 if getattr(_c, a, None)), "")
    _tavlo_channels.append({"index": int(_c.index), "name": _tavlo_base(_c.name), "kind_or_source": _tavlo_base(_src),
                            "volume": round(float(_c.volume), 4), "pan": round(float(_c.pan), 4),
                            "muted": bool(_c.muted), "mixer_track": int(_c.mixer_track)})
_tavlo_patterns = []
for _p in fl.patterns:
    _ns = _tavlo_notes.get(int(_p.number), [])
    _keys = sorted({str(n.get("key") or n.get("midi")) for n in _ns})
    _starts = ",".join(f"{round(float(n['start']), 2):g}" for n in sorted(_ns, key=lambda n: (n["start"], n["midi"]))[:12])
    _tavlo_patterns.append({"number": int(_p.number), "name": _tavlo_base(_p.name),
                            "length": round(float(getattr(_p, "beats", 0.0)), 3), "note_count": len(_ns),
                            "pitch_summary": (" ".join(_keys[:8]) + "@[" + _starts + "]") if _ns else ""})
_tavlo_mixer = []
for _m in fl.mixer:
    _fx = [_tavlo_base(getattr(e, "plugin", None) or getattr(e, "name", None) or e) for e in (_m.effects or [])]
    _tavlo_mixer.append({"index": int(_m.index), "name": _tavlo_base(_m.name), "volume": round(float(_m.volume), 4),
                         "pan": round(float(_m.pan), 4), "muted": bool(_m.muted), "effects": [f for f in _fx if f]})
print("__TAVLO_SNAP__:" + json.dumps({"tempo": round(float(fl.tempo), 3), "channels": _tavlo_channels,
      "patterns": _tavlo_patterns, "mixer": _tavlo_mixer}, separators=(",", ":")))
'''

# What the app sends before it copies a checkpoint.
LIVE_SAVE = "import contextlib\nwith contextlib.suppress(Exception):\n    fl._s.link.call('ctl.save')"


class StudioTest(StandInCase):
    def test_new_studio_opens_untitled_and_never_overwrites_it(self):
        proc = self.start_studio()
        untitled = self.path(".ravik-studio", "projects", "Untitled.flp")
        state = studiolink.read_state()
        self.assertEqual(state["project"], untitled)
        self.assertEqual(state["pid"], proc.pid)
        self.assertEqual(stat.S_IMODE(os.stat(studiolink.state_path()).st_mode), 0o600)
        self.assertTrue(os.path.isfile(untitled))
        snapshot = self.studio_state()
        self.assertEqual([c["name"] for c in snapshot["project"]["channels"]], ["Kick", "Snare", "Hat"])

        stopped = self.studio_cli("stop")
        self.assertEqual(stopped.returncode, 0, stopped.stderr)
        self.assertEqual(proc.wait(10), 0)
        self.assertIsNone(studiolink.read_state())
        self.start_studio()
        self.assertEqual(studiolink.read_state()["project"],
                         self.path(".ravik-studio", "projects", "Untitled 2.flp"))

    def test_sigterm_removes_state_and_a_second_studio_is_refused(self):
        proc = self.start_studio()
        second = subprocess.run([sys.executable, STUDIO_PY, "serve"], env=self.env,
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(second.returncode, 1)
        self.assertIn("already running", second.stderr)
        self.assertEqual(studiolink.read_state()["pid"], proc.pid)
        proc.terminate()
        self.assertEqual(proc.wait(10), 0)
        self.assertFalse(os.path.exists(studiolink.state_path()))
        self.assertEqual(self.studio_cli("state").returncode, 3)

    def test_state_outlives_engine_processes(self):
        self.start_studio()
        first = self.velkor()
        first.handshake()
        self.assertEqual(first.run("fl.tempo = 133\nfl.pattern(1).add_note(0, 36, 0)")
                         ["result"]["structuredContent"]["outcome"], "ok")
        first.kill()
        second = self.velkor()
        second.handshake()
        out = second.run("print(fl.tempo, len(fl.pattern(1).notes))")["result"]["structuredContent"]
        self.assertEqual(out["stdout"], "133.0 1\n")

    def test_save_writes_the_flp_and_open_reloads_it(self):
        project = self.path("work", "Song.flp")
        self.start_studio(project)
        self.exec_in_studio("fl.tempo = 150\nfl.add_channel('Pad', plugin='Sytrus')")
        saved = self.exec_in_studio(LIVE_SAVE)
        self.assertEqual(saved["outcome"], "ok", saved["traceback"])
        self.assertEqual(saved["actions"], [f"Saved project to {project}"])
        with open(project) as f:
            on_disk = json.load(f)
        self.assertEqual((on_disk["tempo"], on_disk["channels"][-1]["name"]), (150.0, "Pad"))

        self.exec_in_studio("fl.tempo = 90")  # not saved
        opened = self.studio_cli("open", project)
        self.assertEqual(opened.returncode, 0, opened.stderr)
        self.assertEqual(self.studio_state()["project"]["tempo"], 150.0)

        broken = self.path("work", "Broken.flp")
        with open(broken, "w") as f:
            f.write("{}")
        refused = self.studio_cli("open", broken)
        self.assertEqual(refused.returncode, 1)
        self.assertIn("Broken.flp", refused.stderr)
        state = self.studio_state()
        self.assertEqual((state["project_path"], state["project"]["tempo"]), (project, 150.0))

    def test_other_link_commands_fail_the_run(self):
        self.start_studio()
        reply = self.exec_in_studio("fl._s.link.call('ctl.quit')")
        self.assertEqual(reply["outcome"], "error")
        self.assertIn("ctl.quit", reply["traceback"])

    def test_producer_exec_from_the_command_line(self):
        self.start_studio()
        ok = self.studio_cli("exec", "fl.channels[0].volume = 0.5\nresult = 'half'")
        self.assertEqual(ok.returncode, 0, ok.stderr)
        self.assertEqual(json.loads(ok.stdout)["result"], "half")
        failed = self.studio_cli("exec", "print('before')\n1/0")
        self.assertEqual(failed.returncode, 1)
        reply = json.loads(failed.stdout)
        self.assertEqual(reply["stdout"], "before\n")
        self.assertIn('File "<run>", line 2', reply["traceback"])
        self.assertEqual(self.studio_state()["project"]["channels"][0]["volume"], 0.5)

    def test_requests_without_the_token_are_refused(self):
        self.start_studio()
        marker = self.path("ran")
        port = studiolink.read_state()["port"]
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            sock.sendall(json.dumps({"op": "exec", "token": "guess",
                                     "code": f"open({marker!r}, 'w').close()"}).encode() + b"\n")
            reply = json.loads(sock.makefile("rb").readline())
        self.assertFalse(reply["ok"])
        self.assertIn("token", reply["error"])
        self.exec_in_studio("pass")  # a run after it completes, so the refused one would have run by now
        self.assertFalse(os.path.exists(marker))

    def test_snapshot_script_reads_the_project(self):
        self.start_studio()
        setup = self.exec_in_studio(
            "p = fl.pattern(1)\n"
            "for b in (2, 0): p.add_note(0, 60, b)\n"
            "p.add_note(2, 66, 1.5)\n"
            "fl.mixer[1].add_effect('Fruity Limiter')\n"
            "fl.channels[2].mixer_track = 1")
        self.assertEqual(setup["outcome"], "ok", setup["traceback"])
        reply = self.exec_in_studio(SNAPSHOT_SCRIPT)
        self.assertEqual(reply["outcome"], "ok", reply["traceback"])
        line = [l for l in reply["stdout"].splitlines() if l.startswith("__TAVLO_SNAP__:")][-1]
        snap = json.loads(line.split(":", 1)[1])
        self.assertEqual(snap["tempo"], 120.0)
        self.assertEqual(snap["channels"][0], {"index": 0, "name": "Kick", "kind_or_source": "Kick 01.wav",
                                               "volume": 0.78, "pan": 0.0, "muted": False, "mixer_track": 0})
        self.assertEqual(snap["patterns"], [{"number": 1, "name": "Pattern 1", "length": 16.0, "note_count": 3,
                                             "pitch_summary": "C5 F#5@[0,1.5,2]"}])
        self.assertEqual((len(snap["mixer"]), snap["mixer"][1]["effects"]), (9, ["Fruity Limiter"]))


if __name__ == "__main__":
    unittest.main()
