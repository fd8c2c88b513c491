"""Answers in the real app: the render player's preview label and "Show in folder" through the
opener stub, with any path the app did not report refused."""

import unittest
import wave
from pathlib import Path

from e2e.harness import wait_for
from e2e.standins import SignedInStudioTestCase

PROMPT = 'textarea[aria-label="Studio prompt"]'
ENTER = "\ue007"

INVOKE = """
const done = arguments[arguments.length - 1];
window.webkit.messageHandlers.tavlo.postMessage({command: arguments[0], args: arguments[1]})
  .then(result => done({ok: true, result}), err => done({ok: false, error: String(err && err.message)}));
"""


def wav_seconds(path: Path) -> float:
    with wave.open(str(path), "rb") as f:
        return f.getnframes() / f.getframerate()


class AnswersTest(SignedInStudioTestCase):
    EMAIL = "answers.producer@tavlo.example"

    def test_render_player_labels_the_preview_and_shows_the_file_in_its_folder(self):
        renders = self.world.home.root / "kernel" / "renders"
        before = set(renders.glob("*.wav"))
        self.session.set_value(PROMPT, "Trap drums at 120 BPM and render 16 bars" + ENTER)
        self.session.wait_css(".render-player", 120)
        wait_for(lambda: not self.session.find_all('button[aria-label="Stop turn"]'), 120, message="the turn to end")
        rendered = set(renders.glob("*.wav")) - before
        self.assertEqual(len(rendered), 1, rendered)
        rendered = rendered.pop()

        # 16 bars at 120 BPM play for 32 s; the preview holds the first 12.
        whole = wav_seconds(rendered)
        self.assertGreater(whole, 12)
        total = round(whole)
        self.assertEqual(self.session.inner_text(".render-player .render-kind"),
                         f"12 s preview of {total // 60}:{total % 60:02d}")

        reported = Path(self.session.execute(
            "return document.querySelector('.render-player .reveal-render').getAttribute('title')"))
        self.assertEqual(reported.resolve(), rendered.resolve())
        calls = len(self.standins.opener_calls())
        self.session.click_button("Show in folder", within='//div[contains(@class, "render-player")]')
        wait_for(lambda: len(self.standins.opener_calls()) > calls, 30, message="the opener to be called")
        self.assertEqual(self.standins.opener_calls()[calls:], [str(reported.parent)])
        self.assertEqual(self.session.find_all(".render-player .alert-banner"), [])

        # Only what a run reported: a path the page makes up never reaches the opener.
        calls = len(self.standins.opener_calls())
        for path in [str(self.agent), str(reported.parent / ".." / reported.parent.name / reported.name)]:
            answer = self.session.execute_async(INVOKE, "reveal_render_file", {"path": path})
            self.assertEqual(answer, {"ok": False, "error":
                                      f"Cannot show {path} in its folder: it is not a render this session produced"})
        self.assertEqual(len(self.standins.opener_calls()), calls)


if __name__ == "__main__":
    unittest.main()
