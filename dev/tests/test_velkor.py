"""velkor over stdio against the studio simulator."""

import json
import os
import unittest
import wave

from .studio_support import StandInCase, studiolink, wait_for


class VelkorTest(StandInCase):
    def setUp(self):
        super().setUp()
        self.start_studio()
        self.engine = self.velkor()
        self.engine.handshake()

    def run_code(self, code):
        reply = self.engine.run(code)["result"]
        payload = reply["structuredContent"]
        self.assertEqual(json.loads(reply["content"][0]["text"]), payload)
        self.assertEqual(reply["content"][0]["type"], "text")
        self.assertEqual(set(payload), {"outcome", "stdout", "result", "traceback", "actions", "render_path"})
        self.assertEqual(reply["isError"], payload["outcome"] != "ok")
        return payload

    def test_handshake_and_run_manual(self):
        engine = self.velkor()
        init, tools = engine.handshake()
        self.assertEqual((init["id"], init["result"]["protocolVersion"]), (1, "2024-11-05"))
        self.assertEqual(init["result"]["serverInfo"]["name"], "velkor")
        self.assertEqual(tools["id"], 2)  # the initialized notification got no answer
        (tool,) = tools["result"]["tools"]
        self.assertEqual(tool["name"], "run")
        self.assertEqual(tool["inputSchema"]["properties"]["code"]["type"], "string")
        self.assertEqual(tool["inputSchema"]["required"], ["code"])
        for documented in ("fl.tempo", "fl.channels", "fl.add_channel", "fl.remove_channel", "fl.patterns",
                           "fl.add_pattern", "fl.pattern(number)", "add_note", "clear_notes", "fl.mixer",
                           "add_effect", "remove_effect", 'fl.scene(detail="notes")', "fl.render",
                           "ctl.save", "`result`"):
            self.assertIn(documented, tool["description"])
        self.assertIn("ready", engine.stderr_text())

    def test_run_changes_the_project(self):
        payload = self.run_code("fl.tempo = 142\nprint('tempo', fl.tempo)\nresult = 'set to 142'")
        self.assertEqual(payload, {"outcome": "ok", "stdout": "tempo 142.0\n", "result": "set to 142",
                                   "traceback": None, "actions": ["Project: tempo 120 -> 142"],
                                   "render_path": None})
        self.assertEqual(self.studio_state()["project"]["tempo"], 142.0)

    def test_exception_gives_error_outcome_with_traceback(self):
        payload = self.run_code("print('partial')\nfl.tempo = 99\nfl.pattern(42)")
        self.assertEqual(payload["outcome"], "error")
        self.assertEqual(payload["stdout"], "partial\n")
        self.assertRegex(payload["traceback"], r'(?s)^Traceback.*File "<run>", line 3.*KeyError: .no pattern 42.')
        self.assertEqual(payload["actions"], ["Project: tempo 120 -> 99"])  # changes before the error stay

    def test_render_lands_under_the_kernel_root(self):
        payload = self.run_code("p = fl.pattern(1)\nfor b in range(4): p.add_note(0, 36, b)\n"
                                "print('wrote', fl.render(bars=2))")
        path = payload["render_path"]
        self.assertEqual(path, self.path("kernel", "renders", "render-1.wav"))
        self.assertIn(f"wrote {path}", payload["stdout"])
        self.assertIn(f"Rendered 2 bars to {path}", payload["actions"])
        with wave.open(path) as w:
            self.assertEqual((w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes()),
                             (2, 2, 44100, 176400))
        again = self.run_code("fl.render(bars=1, path='mix/final.wav')")
        self.assertEqual(again["render_path"], self.path("kernel", "mix", "final.wav"))
        self.assertTrue(os.path.isfile(again["render_path"]))

    def test_protocol_errors(self):
        cases = [
            ("resources/list", {}, -32601),
            ("tools/call", {"name": "delete_everything", "arguments": {}}, -32602),
            ("tools/call", {"name": "run", "arguments": {}}, -32602),
            ("tools/call", {"name": "run", "arguments": {"code": 5}}, -32602),
        ]
        for method, params, code in cases:
            with self.subTest(method=method, params=params):
                reply = self.engine.request(method, params)
                self.assertEqual(reply["error"]["code"], code)
                self.assertNotIn("result", reply)
        self.engine.proc.stdin.write(b"this is not json\n")
        self.engine.send({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 1}})
        self.engine.proc.stdin.flush()
        self.assertEqual(self.engine.read()["error"]["code"], -32700)
        self.assertEqual(self.engine.request("ping"), {"jsonrpc": "2.0", "id": self.engine.next_id - 1, "result": {}})

    def test_studio_not_running_is_an_error_outcome(self):
        studiolink.call("stop")
        wait_for(lambda: studiolink.read_state() is None, "the studio to stop")
        payload = self.run_code("fl.tempo = 100")
        self.assertEqual(payload["outcome"], "error")
        self.assertIn("FL Studio is not running", payload["traceback"])

    def test_die_after_calls(self):
        engine = self.velkor(VELKOR_DIE_AFTER_CALLS="2")
        engine.handshake()
        self.assertEqual(engine.run("fl.tempo = 111")["result"]["structuredContent"]["outcome"], "ok")
        self.assertIsNone(engine.run("fl.tempo = 5"))  # end of output instead of an answer
        self.assertNotEqual(engine.proc.wait(10), 0)
        self.assertIn("VELKOR_DIE_AFTER_CALLS=2", engine.stderr_text())
        self.assertEqual(self.studio_state()["project"]["tempo"], 111.0)

    def test_killing_the_engine_mid_run_leaves_the_project_whole(self):
        started = self.path("started")
        self.engine.send({"jsonrpc": "2.0", "id": 9, "method": "tools/call", "params": {"name": "run", "arguments": {
            "code": f"fl.tempo = 77\nopen({started!r}, 'w').close()\nimport time\ntime.sleep(0.3)\n"
                    "fl.add_channel('Late')\nfl._s.link.call('ctl.save')"}}})
        wait_for(lambda: os.path.exists(started), "the run to start")
        self.engine.kill()
        state = self.studio_state()  # waits for the run to finish
        self.assertEqual((state["project"]["tempo"], state["project"]["channels"][-1]["name"]), (77.0, "Late"))
        with open(state["project_path"]) as f:
            self.assertEqual(json.load(f)["channels"][-1]["name"], "Late")
        self.assertIsNotNone(studiolink.ping())


if __name__ == "__main__":
    unittest.main()
