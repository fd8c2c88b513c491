"""Whole turns of the real app against the studio simulator, the companion engine and the local
gateway: checkpoints and revert (never under a running turn, and undoing later turns with it),
the native render preview, producer edits between turns, an engine that dies between turns,
dropped attachments and the sample-folder drawer."""
import base64
import hashlib
import json
import os
import re
import signal
import struct
import unittest
import wave
from pathlib import Path

from e2e.harness import drag_files_onto_app, wait_for
from e2e.standins import SignedInStudioTestCase, processes_of

PROMPT = 'textarea[aria-label="Studio prompt"]'
ENTER = "\ue007"

# Each card as the producer reads it, with the parts the tests look at.
CARDS = """
return [...document.querySelectorAll('.turn-card')].map(card => ({
    prompt: card.querySelector('.user-bubble')?.textContent ?? null,
    prose: card.querySelector('.assistant-prose')?.textContent ?? '',
    steps: [...card.querySelectorAll('.tool-step')].map(s => s.className.replace('tool-step', '').trim()),
    step_titles: [...card.querySelectorAll('.tool-step-title')].map(s => s.textContent),
    error: card.querySelector('.alert-banner')?.textContent ?? null,
    badge: card.querySelector('.human-edits-title')?.textContent ?? null,
    audio: [...card.querySelectorAll('.turn-audio .audio-chip-name')].map(c => c.textContent),
    foot: card.querySelector('.turn-foot button')?.textContent ?? null,
    foot_enabled: card.querySelector('.turn-foot button') ? !card.querySelector('.turn-foot button').disabled : null,
}));
"""


def write_wav(path: Path, seconds: float, rate: int = 8000):
    with wave.open(str(path), "wb") as f:
        f.setnchannels(1)
        f.setsampwidth(2)
        f.setframerate(rate)
        f.writeframes(b"".join(struct.pack("<h", (i * 97) % 4000 - 2000) for i in range(int(seconds * rate))))


def wav_duration(path: Path) -> float:
    with wave.open(str(path), "rb") as f:
        return f.getnframes() / f.getframerate()


class TurnsTest(SignedInStudioTestCase):
    EMAIL = "turns.producer@tavlo.example"

    def setUp(self):
        # Every test starts a fresh chat: no turns, and no baseline for producer edits.
        if self.session.find_xpath('//button[normalize-space(.)="New"]'):
            self.session.click_button("New")
        self.session.wait_css(".empty-studio")

    # -- helpers
    def cards(self) -> list[dict]:
        return self.session.execute(CARDS)

    def send(self, prompt: str | None) -> dict:
        """Sends a prompt from the composer (None: the send button with an empty composer) and
        waits for the turn to end; returns its card."""
        count = len(self.cards())
        if prompt is None:
            self.session.click('button[aria-label="Send prompt"]')
        else:
            self.session.set_value(PROMPT, prompt + ENTER)
        # The card is added while the turn is busy, so once it is there the Stop button goes
        # away only when the turn has ended.
        wait_for(lambda: len(self.cards()) == count + 1, 30, message="the new turn card")
        wait_for(lambda: not self.session.find_all('button[aria-label="Stop turn"]'), 120, message="the turn to end")
        return self.cards()[-1]

    def tempo(self) -> float:
        return self.standins.studio_state()["project"]["tempo"]

    def studio_pid(self) -> int:
        pids = processes_of(self.world.home, lambda argv: any(Path(a).name == "studio.py" for a in argv[:2])
                            and "serve" in argv)
        self.assertEqual(len(pids), 1, pids)
        return pids[0]

    # -- tests
    def test_turn_checkpoints_renders_and_reverts(self):
        self.standins.studio("exec", "fl.tempo = 96")
        self.standins.studio("save")
        checkpoints = self.agent.parent / ".tavlo-checkpoints"
        before = set(checkpoints.glob("*.flp"))
        renders = self.world.home.root / "kernel" / "renders"
        renders_before = set(renders.glob("*.wav"))

        card = self.send("Trap drums at 150 BPM and render 2 bars")
        self.assertIsNone(card["error"])
        self.assertEqual(card["steps"], ["ok", "ok"])
        self.assertEqual(card["foot"], "Revert Turn")
        self.assertEqual(self.tempo(), 150)

        # One checkpoint next to the project: the project as it was before the turn.
        new = set(checkpoints.glob("*.flp")) - before
        self.assertEqual(len(new), 1, new)
        checkpoint = new.pop()
        self.assertRegex(checkpoint.name, r"^\d{13}-\d{6}-trap-drums-at-150-bpm[a-z0-9-]*\.flp$")
        self.assertLessEqual(len(checkpoint.name.split("-", 2)[2]) - len(".flp"), 28)
        self.assertEqual((checkpoints / ".target_project").read_text(), str(self.agent))
        self.assertEqual(json.loads(checkpoint.read_text())["tempo"], 96)

        # The render player plays the native preview of the rendered file (an object URL made
        # once from it): 16 kHz mono 16-bit PCM of the render's length, at most 12 s.
        rendered = set(renders.glob("*.wav")) - renders_before
        self.assertEqual(len(rendered), 1, rendered)
        rendered = rendered.pop()
        self.assertEqual(self.session.inner_text(".render-player .render-name"), rendered.name)
        src = self.session.attr(".render-player audio", "src")
        self.assertTrue(src.startswith("blob:"), src[:40])
        seconds = min(wav_duration(rendered), 12.0)
        played = self.session.execute_async("""
            const done = arguments[arguments.length - 1];
            const audio = document.querySelector('.render-player audio');
            audio.play().then(() => done({ok: true, duration: audio.duration}),
                              e => done({ok: false, error: String(e), duration: audio.duration}));
        """)
        self.assertTrue(played["ok"], played)
        self.assertAlmostEqual(played["duration"], seconds, delta=0.01)
        wait_for(lambda: self.session.execute("return document.querySelector('.render-player audio').currentTime") > 0,
                 10, message="the preview to play")
        self.session.execute("document.querySelector('.render-player audio').pause()")
        # The same preview went back to the gateway with the step's result: a 44-byte header
        # and two bytes a sample.
        posted = [r["body"] for r in self.standins.gateway_requests()
                  if r["path"] == "/api/tavlo/tool-result" and r["body"].get("render_audio")]
        preview_bytes = posted[-1]["render_audio"]["base64_length"] * 3 // 4
        self.assertAlmostEqual((preview_bytes - 44) / 2 / 16000, seconds, delta=0.01)

        # The producer saves; then Revert Turn puts the checkpoint back and reopens it.
        self.standins.studio("save")
        self.assertNotEqual(self.agent.read_bytes(), checkpoint.read_bytes())
        opened_before = len(self.standins.opener_calls())
        self.session.click_button("Revert Turn")
        confirm = self.session.button("Revert", within='//*[@role="alertdialog"]')
        wait_for(lambda: self.session.enabled(confirm), 60, message="the hand-edit check")
        self.session.cmd("POST", f"/element/{confirm}/click", {})
        self.session.button("Reverted")
        self.assertFalse(self.session.enabled(self.session.button("Reverted")))
        self.assertEqual(self.agent.read_bytes(), checkpoint.read_bytes())
        self.assertEqual(self.standins.opener_calls()[opened_before:], [str(self.agent)])
        self.assertEqual(self.tempo(), 96)
        self.assertEqual(self.standins.studio_state()["project_path"], str(self.agent))
        self.assertFalse(list(self.agent.parent.glob("*.reverting")))

    def test_render_previews_hold_media_only_while_played(self):
        self.send("Render 2 bars")
        self.send("Render 2 bars again")
        state = """
            return [...document.querySelectorAll('.render-player audio')].map(
                a => ({ready: a.readyState, paused: a.paused, at: a.currentTime}));
        """
        # A player loads nothing until it is played: no media pipeline per render.
        self.assertEqual([s["ready"] for s in self.session.execute(state)], [0, 0])
        plays = lambda: self.session.find_xpath('//button[@aria-label="Play preview"]')
        self.session.cmd("POST", f"/element/{plays()[0]}/click", {})
        wait_for(lambda: (s := self.session.execute(state))[0]["ready"] >= 1 and s[0]["at"] > 0, 30,
                 message="the first preview to play")
        self.session.cmd("POST", f"/element/{plays()[0]}/click", {})  # the second's: the first shows Pause
        wait_for(lambda: not self.session.execute(state)[1]["paused"], 30, message="the second preview to play")
        # Starting the second stopped the first and gave its media back.
        first = self.session.execute(state)[0]
        self.assertEqual((first["ready"], first["paused"]), (0, True))
        self.session.click_button("Pause preview")

    def test_revert_waits_for_the_running_turn_and_undoes_later_turns(self):
        before = self.tempo()
        self.assertEqual(self.send("Set the tempo to 100")["foot"], "Revert Turn")

        # The studio holds the next turn (its snapshot and tool call wait on it): while that
        # turn runs, the finished turn offers no Revert.
        studio = self.studio_pid()
        os.kill(studio, signal.SIGSTOP)
        try:
            self.session.set_value(PROMPT, "Set the tempo to 104" + ENTER)
            self.session.wait_css('button[aria-label="Stop turn"]')
            self.assertFalse(self.cards()[0]["foot_enabled"])
            self.session.click(".turn-foot button")
            self.assertFalse(self.session.find_all('[role="alertdialog"]'))
        finally:
            os.kill(studio, signal.SIGCONT)
        wait_for(lambda: not self.session.find_all('button[aria-label="Stop turn"]'), 120, message="the turn to end")
        self.assertEqual(self.tempo(), 104)
        self.send("Set the tempo to 108")
        self.assertEqual([c["foot_enabled"] for c in self.cards()], [True, True, True])

        # A hand edit after the last turn; reverting the first turn says what else it undoes.
        self.standins.studio("exec", "fl.tempo = 90")
        self.session.click(".turn-card:first-of-type .turn-foot button")
        confirm = self.session.button("Revert", within='//*[@role="alertdialog"]')
        wait_for(lambda: self.session.enabled(confirm), 60, message="the hand-edit check")
        lines = self.session.inner_texts('[role="alertdialog"] p')
        self.assertEqual(lines, [
            "FL Studio reopens the project as it was before this turn.",
            "This also undoes 2 later turns.",
            "Your 1 hand edit in FL Studio since the last turn will be undone too: "
            "Changed tempo from 108.0 to 90.0 BPM",
        ])
        self.assertEqual(self.tempo(), 90)
        self.session.cmd("POST", f"/element/{confirm}/click", {})
        wait_for(lambda: [c["foot"] for c in self.cards()] == ["Reverted"] * 3, 60, message="all turns reverted")
        self.assertEqual([c["foot_enabled"] for c in self.cards()], [False, False, False])
        self.assertEqual(self.tempo(), before)

    def test_producer_edits_between_turns_reach_the_next_turn(self):
        first = self.send("Set the tempo to 120")
        self.assertIsNone(first["error"])
        self.assertIsNone(first["badge"])
        self.assertEqual(self.tempo(), 120)

        insert = self.standins.studio_state()["project"]["mixer"][5]
        self.standins.studio("exec", "fl.tempo = 100\nfl.mixer[5].volume = 0.35")
        expected = [
            ("tempo", "Changed tempo from 120.0 to 100.0 BPM"),
            ("mixer", f"Changed Insert 5 ({insert['name']}) fader from {round(insert['volume'] * 100)}% to 35%"),
        ]

        second = self.send("What is in my project?")
        self.assertIsNone(second["error"])
        self.assertEqual(second["badge"], "Synced 2 producer edits from FL Studio")
        self.session.click(".turn-card:last-of-type .human-edits-pill summary")
        listed = self.session.execute("""
            return [...document.querySelectorAll('.turn-card:last-of-type .human-edits-list li')].map(li =>
                [li.querySelector('.edit-category').textContent, li.querySelector('.edit-detail').textContent]);
        """)
        self.assertEqual([tuple(e) for e in listed], expected)

        first_request, second_request = self.standins.turn_requests()[-2:]
        self.assertNotIn("human_edits", first_request)
        edits = second_request["human_edits"]
        self.assertEqual(edits["total_changes"], 2)
        self.assertEqual([(e["category"], e["detail"]) for e in edits["edits"]], expected)
        self.assertEqual(edits["summary"], "; ".join(detail for _, detail in expected))
        self.assertEqual(len(second_request["history"]), 2)

    def test_a_killed_engine_is_replaced_for_the_next_turn(self):
        first = self.send("Set the tempo to 110")
        self.assertEqual(first["steps"], ["ok"])
        engines = self.standins.engine_pids()
        self.assertEqual(len(engines), 1, engines)
        os.kill(engines[0], signal.SIGKILL)
        wait_for(lambda: engines[0] not in self.standins.engine_pids(), 10, message="the engine to die")

        second = self.send("Trap drums at 128 BPM")
        self.assertIsNone(second["error"])
        self.assertEqual(second["steps"], ["ok"])
        self.assertEqual(second["foot"], "Revert Turn")
        self.assertEqual(self.tempo(), 128)
        results = [r["body"] for r in self.standins.gateway_requests() if r["path"] == "/api/tavlo/tool-result"]
        self.assertEqual(results[-1]["outcome"], "ok")
        replacement = self.standins.engine_pids()
        self.assertEqual(len(replacement), 1, replacement)
        self.assertNotEqual(replacement, engines)

    def test_dropped_files_become_attachments(self):
        loop = self.world.home.root / "drops" / "loop.wav"
        notes = self.world.home.root / "drops" / "notes.txt"
        loop.parent.mkdir(exist_ok=True)
        write_wav(loop, 0.25)
        notes.write_text("not audio\n")
        chips = lambda: self.session.inner_texts(".composer-box .audio-chip-name")

        self.assertTrue(drag_files_onto_app(self.world.display, [loop], 200, 400))
        wait_for(lambda: chips(), 30, message="the attachment chip")
        self.assertTrue(drag_files_onto_app(self.world.display, [notes], 200, 400))
        self.session.wait_css(".composer-error", 30)
        self.assertEqual(self.session.inner_text(".composer-error").strip(),
                         f"Unsupported audio format for {notes}. Drop a WAV, MP3, FLAC, or OGG file.")
        self.assertEqual(chips(), ["loop.wav"])
        self.session.click('button[aria-label="Dismiss error"]')
        wait_for(lambda: not self.session.find_all(".composer-error"), 10, message="the error to go")

        # With only the attachment, Send sends it with the default prompt.
        card = self.send(None)
        self.assertEqual(card["prompt"], "Analyze and work with this attached audio loop in FL Studio.")
        self.assertEqual(card["audio"], ["loop.wav"])
        self.assertEqual(chips(), [])
        audio = self.standins.turn_requests()[-1]["audio"]
        data = base64.b64encode(loop.read_bytes()).decode()
        self.assertEqual(audio, [{"name": "loop.wav", "mime_type": "audio/wav", "base64": "<omitted>",
                                  "base64_length": len(data),
                                  "base64_sha256": hashlib.sha256(data.encode()).hexdigest()}])

    def test_a_multi_mib_dropped_wav_reaches_the_turn_whole(self):
        # Just under the page's 6 MiB limit: its result is one of the largest the bridge carries.
        loop = self.world.home.root / "drops" / "long loop.wav"
        loop.parent.mkdir(exist_ok=True)
        with wave.open(str(loop), "wb") as f:
            f.setnchannels(2)
            f.setsampwidth(2)
            f.setframerate(44100)
            f.writeframes(bytes(range(256)) * (6 * 1024 * 1024 // 256 - 1))
        self.assertGreater(loop.stat().st_size, 5 * 1024 * 1024)
        chips = lambda: self.session.inner_texts(".composer-box .audio-chip-name")

        self.assertTrue(drag_files_onto_app(self.world.display, [loop], 200, 400))
        wait_for(lambda: chips(), 60, message="the attachment chip")
        self.assertEqual(chips(), ["long loop.wav"])
        card = self.send("Tell me the tempo of this loop")
        self.assertEqual(card["audio"], ["long loop.wav"])
        audio = self.standins.turn_requests()[-1]["audio"]
        data = base64.b64encode(loop.read_bytes()).decode()
        self.assertEqual(audio, [{"name": "long loop.wav", "mime_type": "audio/wav", "base64": "<omitted>",
                                  "base64_length": len(data),
                                  "base64_sha256": hashlib.sha256(data.encode()).hexdigest()}])

    def test_sample_folder_drawer_adds_resyncs_and_removes(self):
        kits = self.world.home.root / "kits"
        (kits / "drums").mkdir(parents=True, exist_ok=True)
        for name in ("kick.wav", "snare.WAV", "drums/hat.flac", "drums/rim.mp3"):
            write_wav(kits / name, 0.01)
        (kits / "readme.txt").write_text("not a sample\n")
        title = lambda: self.session.inner_text(".drawer-title")

        self.session.click_button("My Kits")
        self.session.wait_text(".drawer-title", "My Sample Folders (0 sounds)")
        self.session.wait_text(".drawer-note", "Add your Splice, Drum Kits, or one-shot folders")

        missing = kits / "gone"
        self.session.set_value('input[aria-label="Sample folder path"]', str(missing))
        self.session.click_button("Add Folder")
        self.session.wait_text(".drawer .alert-banner", f"Sample folder does not exist: {missing}")

        self.session.set_value('input[aria-label="Sample folder path"]', f"  {kits}  ")
        self.session.click_button("Add Folder")
        self.session.wait_text(".drawer-title", "My Sample Folders (4 sounds)")
        self.assertFalse(self.session.find_all(".drawer .alert-banner"))
        self.assertEqual(self.session.inner_texts(".folder-row .folder-path"), [str(kits)])
        self.assertEqual(self.session.inner_texts(".folder-row .folder-count"), ["4"])
        path_input = self.session.find('input[aria-label="Sample folder path"]')
        self.assertEqual(self.session.cmd("GET", f"/element/{path_input}/property/value"), "")

        for name in ("clap.wav", "drums/shaker.ogg"):
            write_wav(kits / name, 0.01)
        self.session.click_button("Re-sync")
        self.session.wait_text(".drawer-title", "My Sample Folders (6 sounds)")
        self.assertEqual(self.session.inner_texts(".folder-row .folder-count"), ["6"])
        registry = json.loads((self.world.home.home / ".tavlo" / "sample_folders.json").read_text())
        self.assertEqual(registry, [{"path": str(kits), "sample_count": 6, "indexed": True}])

        self.session.click(f'button[aria-label="Remove {kits}"]')
        self.session.wait_text(".drawer-note", "Add your Splice, Drum Kits, or one-shot folders")
        self.assertEqual(title(), "My Sample Folders (0 sounds)")
        self.session.click_button("Close sample folders drawer")
        wait_for(lambda: not self.session.find_all(".drawer"), 10, message="the drawer to close")


if __name__ == "__main__":
    unittest.main()
