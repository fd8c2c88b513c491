"""The project model and `fl` object, in process."""

import json
import os
import shutil
import tempfile
import unittest
import wave

from .studio_support import STUDIO_DIR  # noqa: F401  (puts the studio modules on sys.path)
import flproject
import flsynth


class Session:
    """The studio's session stand-in: only what the model calls."""

    def render(self, project, bars=4, path=None):
        flsynth.render_wav(project, bars, path)
        return path


def fresh_fl():
    project = flproject.new_project()
    project.attach_journal(flproject.Journal())
    return project, flproject.FL(project, Session())


class FlApiTest(unittest.TestCase):
    def test_key_names(self):
        for midi, key in ((60, "C5"), (61, "C#5"), (54, "F#4"), (0, "C0"), (127, "G10"), (69, "A5")):
            self.assertEqual(flproject.key_name(midi), key, midi)

    def test_tempo_is_clamped_and_checked(self):
        _, fl = fresh_fl()
        for value, expected in ((142, 142.0), (5, 10.0), (5000, 999.0), (120.5, 120.5)):
            fl.tempo = value
            self.assertEqual(fl.tempo, expected)
        for bad, error in (("fast", TypeError), (float("nan"), ValueError), (True, TypeError)):
            with self.assertRaises(error):
                fl.tempo = bad
        self.assertEqual(fl.tempo, 120.5)

    def test_default_project(self):
        _, fl = fresh_fl()
        self.assertEqual([(c.index, c.name) for c in fl.channels], [(0, "Kick"), (1, "Snare"), (2, "Hat")])
        self.assertTrue(all(c.sample_path.endswith(".wav") and c.volume == 0.78 and c.mixer_track == 0
                            for c in fl.channels))
        self.assertEqual([(p.number, p.beats) for p in fl.patterns], [(1, 16.0)])
        self.assertEqual([i.name for i in fl.mixer][:2], ["Master", "Insert 1"])
        self.assertEqual(len(fl.mixer), 9)

    def test_channel_indices_stay_stable(self):
        _, fl = fresh_fl()
        fl.pattern(1).add_note(1, 62, 0)
        fl.pattern(1).add_note(2, 66, 1)
        fl.remove_channel(1)
        self.assertEqual([c.index for c in fl.channels], [0, 2])
        self.assertEqual([n.channel for n in fl.pattern(1).notes], [2])
        self.assertEqual(fl.add_channel("808", plugin="Sub", mixer_track=4).index, 3)
        with self.assertRaises(KeyError):
            fl.remove_channel(1)

    def test_bad_assignments_raise(self):
        _, fl = fresh_fl()
        kick = fl.channels[0]
        cases = [
            (lambda: setattr(kick, "volum", 1), AttributeError),
            (lambda: setattr(kick, "index", 5), AttributeError),
            (lambda: setattr(kick, "mixer_track", 9), ValueError),
            (lambda: setattr(kick, "name", 3), TypeError),
            (lambda: setattr(fl, "channels", []), AttributeError),
            (lambda: fl.pattern(7), KeyError),
            (lambda: fl.pattern(1).add_note(9, 60, 0), ValueError),
            (lambda: fl.pattern(1).add_note(0, 128, 0), ValueError),
            (lambda: fl.pattern(1).add_note(0, 60, -1), ValueError),
            (lambda: fl.pattern(1).add_note(0, 60, 0, length=0), ValueError),
            (lambda: fl.mixer[1].remove_effect("Nothing"), ValueError),
            (lambda: fl.scene(detail="everything"), ValueError),
        ]
        for i, (action, error) in enumerate(cases):
            with self.subTest(case=i), self.assertRaises(error):
                action()

    def test_pan_and_volume_are_clamped(self):
        _, fl = fresh_fl()
        ch = fl.channels[0]
        ch.pan, ch.volume = -3, 7
        self.assertEqual((ch.pan, ch.volume), (-1.0, 1.25))

    def test_scene_lists_notes_with_keys(self):
        project, fl = fresh_fl()
        p2 = fl.add_pattern("Hook", beats=8)
        p2.add_note(0, 54, 1.5, length=0.5, velocity=90)
        fl.mixer[2].add_effect("Fruity Reeverb 2")
        scene = fl.scene(detail="notes")
        json.dumps(scene)  # plain data only
        self.assertEqual(scene["notes"], [{"pattern": 2, "channel": 0, "key": "F#4", "midi": 54,
                                           "start": 1.5, "length": 0.5, "velocity": 90}])
        self.assertEqual(scene["patterns"][1], {"number": 2, "name": "Hook", "beats": 8.0, "note_count": 1})
        self.assertEqual(scene["mixer"][2]["effects"], [{"plugin": "Fruity Reeverb 2", "name": "Fruity Reeverb 2"}])
        self.assertNotIn("notes", fl.scene(detail="summary"))
        self.assertEqual(project.journal.actions()[-1], "Added 1 note to pattern 2")

    def test_journal_records_changes_only(self):
        project, fl = fresh_fl()
        fl.tempo = 120  # unchanged
        fl.tempo = 140
        fl.channels[0].muted = True
        self.assertEqual(project.journal.actions(),
                         ["Project: tempo 120 -> 140", "Channel 0 (Kick): muted False -> True"])


class FlpFormatTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def test_save_and_load_round_trip(self):
        project, fl = fresh_fl()
        fl.tempo = 97.5
        fl.add_pattern("B", beats=4).add_note(2, 70, 0.75, 0.125, 64)
        fl.mixer[3].add_effect("Fruity Limiter")
        fl.channels[1].pan = -0.25
        path = os.path.join(self.dir, "sub dir", "song.flp")
        flproject.save(project, path)
        self.assertEqual(os.listdir(os.path.dirname(path)), ["song.flp"])  # no temp file left
        self.assertEqual(flproject.load(path).to_dict(), project.to_dict())

    def test_malformed_files_are_refused(self):
        good = flproject.new_project().to_dict()
        dup = json.loads(json.dumps(good))
        dup["channels"][1]["index"] = 0
        bad_route = json.loads(json.dumps(good))
        bad_route["channels"][0]["mixer_track"] = 42
        cases = {"empty": "", "garbage": "{not json", "other json": '{"a": 1}',
                 "duplicate channel": json.dumps(dup), "bad routing": json.dumps(bad_route)}
        for name, text in cases.items():
            path = os.path.join(self.dir, f"{name}.flp")
            with open(path, "w") as f:
                f.write(text)
            with self.subTest(name), self.assertRaises(flproject.FlpError) as caught:
                flproject.load(path)
            self.assertIn(path, str(caught.exception))
        with self.assertRaises(flproject.FlpError):
            flproject.load(os.path.join(self.dir, "missing.flp"))


class RenderTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def render(self, project, bars=1):
        path = os.path.join(self.dir, f"r{len(os.listdir(self.dir))}.wav")
        flsynth.render_wav(project, bars, path)
        with wave.open(path, "rb") as w:
            params = (w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes())
            frames = w.readframes(w.getnframes())
        return params, frames

    def test_format_length_and_content(self):
        project, fl = fresh_fl()
        fl.tempo = 120
        (params, silence) = self.render(project)
        self.assertEqual(params, (2, 2, 44100, 88200))  # 1 bar of 4 beats at 120 BPM = 2 s
        self.assertEqual(silence.count(0), len(silence))
        pattern = fl.pattern(1)
        for beat in range(4):
            pattern.add_note(0, 36, beat)
        pattern.add_note(fl.add_channel("Lead", plugin="3x Osc").index, 72, 0.5, length=1)
        params, sound = self.render(project)
        self.assertGreater(len(sound) - sound.count(0), len(sound) // 4)
        self.assertEqual(self.render(project)[1], sound, "rendering must be deterministic")
        fl.channels[0].muted = True
        fl.channels[-1].mixer_track = 5
        fl.mixer[5].muted = True
        self.assertEqual(self.render(project)[1].count(0), len(sound))


if __name__ == "__main__":
    unittest.main()
