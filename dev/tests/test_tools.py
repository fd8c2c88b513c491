"""ravik-doctor, ravik-install (through the installer script) and ravik-samples."""

import json
import os
import subprocess
import unittest

from .studio_support import BIN, StandInCase


class CompanionToolsTest(StandInCase):
    def doctor(self, launcher=None):
        args = [launcher] if launcher else None
        if args:
            done = subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=30)
        else:
            done = self.tool("ravik-doctor")
        self.assertEqual(done.returncode, 0, done.stderr)
        # The app reads the last line that is a whole JSON object.
        lines = [l.strip() for l in done.stdout.splitlines() if l.strip()]
        self.assertTrue(lines[-1].startswith("{") and lines[-1].endswith("}"), done.stdout)
        return json.loads(lines[-1])

    def install(self, **env):
        return subprocess.run(["sh", os.path.join(BIN, "tavlo-dev-install.sh")],
                              env=dict(self.env, **env), capture_output=True, text=True, timeout=60)

    def agent_project(self):
        return self.path("Documents", "Image-Line", "FL Studio", "Projects", "Ravik Agent.flp")

    def test_doctor_before_install(self):
        self.start_studio()  # a running studio alone does not make the engine installed
        report = self.doctor()
        self.assertEqual(report["status"], "not_ready")
        self.assertFalse(report["control_plane"]["connected"])
        self.assertFalse(report["note_plane"]["connected"])
        self.assertEqual(report["bridge"], {"installed": False, "path": "", "source": None, "sha256": None})
        project = report["project_file"]
        self.assertEqual((project["connected"], project["path"]), (False, self.agent_project()))
        self.assertIsNotNone(project["fix"])

    def test_install_then_doctor_follows_the_studio(self):
        done = self.install()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("running ravik-install", done.stdout)
        self.assertIn("Created agent project", done.stdout)
        self.assertIn("ravik-install:", done.stderr)
        agent = self.agent_project()
        self.assertTrue(os.path.isfile(agent))

        launcher = self.path(".local", "bin", "ravik-doctor")
        report = self.doctor(launcher)  # the installed launcher runs the real tool
        self.assertTrue(report["bridge"]["installed"])
        self.assertEqual(len(report["bridge"]["sha256"]), 64)
        self.assertEqual(report["status"], "not_ready")
        self.assertEqual(report["control_plane"]["detail"], "FL Studio is not running.")
        self.assertEqual(report["project_file"]["path"], agent)
        self.assertTrue(report["project_file"]["connected"])

        proc = self.start_studio(self.path("Other.flp"))
        report = self.doctor(launcher)
        self.assertEqual(report["status"], "not_ready")
        self.assertTrue(report["control_plane"]["connected"])
        self.assertEqual(report["control_plane"]["fl_pid"], proc.pid)
        self.assertFalse(report["note_plane"]["connected"])
        self.assertIn("Other.flp", report["note_plane"]["detail"])
        # Checkpoints copy the project the studio has open.
        self.assertEqual(report["project_file"]["path"], self.path("Other.flp"))

        opened = subprocess.run([os.path.join(BIN, "xdg-open"), agent], env=self.env,
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(opened.returncode, 0, opened.stderr)
        report = self.doctor(launcher)
        self.assertEqual(report["status"], "ok")
        self.assertTrue(report["note_plane"]["connected"])
        self.assertEqual(report["project_file"]["path"], agent)

    def test_launchers_run_the_tools(self):
        self.assertEqual(self.install().returncode, 0)
        for name in ("velkor", "ravik-doctor", "ravik-samples"):
            self.assertTrue(os.access(self.path(".local", "bin", name), os.X_OK), name)
        listed = subprocess.run([self.path(".local", "bin", "ravik-samples"), "list", "--json"],
                                env=self.env, capture_output=True, text=True, timeout=30)
        self.assertEqual(json.loads(listed.stdout)["roots"], [])
        engine = subprocess.run([self.path(".local", "bin", "velkor")], env=self.env, input="",
                                capture_output=True, text=True, timeout=30)
        self.assertEqual((engine.returncode, engine.stdout), (0, ""))
        self.assertIn("ready", engine.stderr)

    def test_install_honours_agent_project_override_and_keeps_existing_work(self):
        agent = self.path("My Projects", "Agent.flp")
        self.assertEqual(self.install(RAVIK_AGENT_PROJECT=agent).returncode, 0)
        with open(agent) as f:
            json.load(f)
        with open(agent, "a") as f:
            f.write(" ")  # producer's work, as far as the installer knows
        size = os.path.getsize(agent)
        again = self.install(RAVIK_AGENT_PROJECT=agent)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn("already present", again.stdout)
        self.assertEqual(os.path.getsize(agent), size)
        self.env["RAVIK_AGENT_PROJECT"] = agent
        self.assertEqual(self.doctor()["project_file"]["path"], agent)

    def test_install_failures(self):
        failed = self.install(RAVIK_INSTALL_FAIL="1")
        self.assertNotEqual(failed.returncode, 0)
        self.assertIn("simulated failure", failed.stderr)
        self.assertFalse(os.path.exists(self.path(".ravik-studio", "install.json")))

        os.makedirs(self.path(".local", "bin"))
        with open(self.path(".local", "bin", "velkor"), "w") as f:
            f.write("#!/bin/sh\necho someone else's\n")
        refused = self.install()
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("refusing to replace", refused.stderr)
        with open(self.path(".local", "bin", "velkor")) as f:
            self.assertIn("someone else's", f.read())
        self.assertEqual(self.doctor()["bridge"]["installed"], False)


class SampleFoldersTest(StandInCase):
    def samples(self, *args, ok=True):
        done = self.tool("ravik-samples", *args, "--json")
        if ok:
            self.assertEqual(done.returncode, 0, done.stderr)
            return json.loads(done.stdout)
        self.assertNotEqual(done.returncode, 0)
        return done

    def make_folder(self, name, files):
        root = self.path(name)
        for rel in files:
            os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
            open(os.path.join(root, rel), "w").close()
        return root

    def test_add_list_sync_remove(self):
        drums = self.make_folder("drums", ["kick.wav", "Snare.WAV", "notes.txt", "wav", "loops/a.flac",
                                           "loops/deep/b.aiff", "loops/c.mid"])
        keys = self.make_folder("keys", ["pad.mp3"])
        added = self.samples("add", drums)
        self.assertEqual(added["roots"], [{"path": drums, "files": 4, "indexed": True, "exists": True}])
        self.assertEqual((added["action"], added["total_samples"]), ("add", 4))
        self.samples("add", keys + "/")
        self.samples("add", drums)  # same folder again: refreshed, not doubled
        listed = self.samples("list")
        self.assertEqual([(r["path"], r["files"]) for r in listed["roots"]], [(drums, 4), (keys, 1)])
        self.assertEqual(listed["total_samples"], 5)
        with open(self.path(".ravik-studio", "samples.json")) as f:
            self.assertEqual(json.load(f), listed["roots"])

        os.remove(os.path.join(drums, "kick.wav"))
        os.rename(keys, keys + "-moved")
        synced = self.samples("sync")
        self.assertEqual(synced["roots"], [{"path": drums, "files": 3, "indexed": True, "exists": True},
                                           {"path": keys, "files": 1, "indexed": False, "exists": False}])
        removed = self.samples("remove", keys)
        self.assertEqual([r["path"] for r in removed["roots"]], [drums])
        self.assertIn("Not registered", self.samples("remove", keys)["message"])

    def test_bad_requests(self):
        missing = self.samples("add", self.path("nowhere"), ok=False)
        self.assertIn("not a folder", missing.stderr)
        self.assertIn("needs a folder path", self.samples("add", ok=False).stderr)
        self.samples("List", ok=False)
        self.assertEqual(self.samples("list")["roots"], [])

    def test_works_through_a_symlink(self):
        link = self.path("bin", "ravik-samples")
        os.makedirs(os.path.dirname(link))
        os.symlink(os.path.join(BIN, "ravik-samples"), link)
        done = subprocess.run([link, "list", "--json"], env=self.env, capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(json.loads(done.stdout)["total_samples"], 0)


if __name__ == "__main__":
    unittest.main()
