"""The xdg-open stand-in: its log, reopening projects, browsers and fetches."""

import http.server
import json
import os
import shutil
import subprocess
import sys
import threading
import unittest

from .studio_support import BIN, StandInCase


class RecordingServer(http.server.ThreadingHTTPServer):
    def __init__(self):
        super().__init__(("127.0.0.1", 0), RecordingHandler)
        self.hits = []


class RecordingHandler(http.server.BaseHTTPRequestHandler):
    routes = {
        "/start": (302, "/landing?code=abc"),
        "/away": (302, "http://sign-in.example/elsewhere"),
        "/landing?code=abc": (200, None),
    }

    def do_GET(self):
        self.server.hits.append(self.path)
        status, location = self.routes.get(self.path, (404, None))
        self.send_response(status)
        if location:
            self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


class OpenerTest(StandInCase):
    def setUp(self):
        super().setUp()
        self.log = self.path("opener.log")
        self.env["TAVLO_OPENER_LOG"] = self.log

    def opener(self, arg, **env):
        return subprocess.run([sys.executable, os.path.join(BIN, "xdg-open"), arg],
                              env=dict(self.env, **env), capture_output=True, text=True, timeout=30)

    def logged(self):
        with open(self.log) as f:
            return [json.loads(line) for line in f]

    def test_flp_reopens_in_the_studio(self):
        project = self.path("Song.flp")
        self.start_studio(project)
        self.exec_in_studio("fl.tempo = 100\nfl._s.link.call('ctl.save')\nfl.tempo = 180")
        other = self.path("Other.flp")
        for path in (project, other):
            with self.subTest(path=path):
                if path == other:
                    shutil.copyfile(project, other)
                done = self.opener(path)
                self.assertEqual(done.returncode, 0, done.stderr)
                state = self.studio_state()
                self.assertEqual((state["project_path"], state["project"]["tempo"]), (path, 100.0))
        missing = self.opener(self.path("Gone.flp"))
        self.assertNotEqual(missing.returncode, 0)
        self.assertIn("Gone.flp", missing.stderr)
        self.assertEqual(self.logged(), [{"arg": project}, {"arg": other}, {"arg": self.path("Gone.flp")}])

    def test_flp_without_a_studio_fails(self):
        project = self.path("Song.flp")
        with open(project, "w") as f:
            f.write("{}")
        done = self.opener(project)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("not running", done.stderr)

    def test_browser_program_gets_the_url(self):
        seen = self.path("browser.out")
        browser = f"{sys.executable} -c \"import sys; open(sys.argv[1], 'w').write(sys.argv[2])\" {seen}"
        url = "https://sign-in.example/tavlo?desktop_port=1234&desktop_state=xyz"
        done = self.opener(url, TAVLO_OPENER_BROWSER=browser)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(seen) as f:
            self.assertEqual(f.read(), url)
        self.assertEqual(self.logged(), [{"arg": url}])

    def test_scripted_browser_fetches_loopback_urls_only(self):
        server = RecordingServer()
        threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        base = f"http://127.0.0.1:{server.server_address[1]}"
        cases = [
            (f"{base}/start", 0, ["/start", "/landing?code=abc"]),
            (f"{base}/away", 0, ["/away"]),
            (f"{base}/missing", 1, ["/missing"]),
            ("https://sign-in.example/tavlo", 0, []),
        ]
        for url, status, hits in cases:
            with self.subTest(url=url):
                server.hits.clear()
                done = self.opener(url)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertEqual(server.hits, hits)
        self.assertEqual([entry["arg"] for entry in self.logged()], [url for url, _, _ in cases])


if __name__ == "__main__":
    unittest.main()
