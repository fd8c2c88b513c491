"""The status pill telling the truth after start-up: a studio that goes away is noticed when the
window comes back into focus, Send asks first while FL Studio is not connected, and sample
folders come from a typed home path, a drop on the open drawer or the system's folder chooser,
driven here as a producer would: the real GTK dialog, by keyboard."""
import subprocess
import unittest

from e2e.harness import app_window_id, drag_files_onto_app, wait_for
from e2e.standins import PYTHON, DEV, SignedInStudioTestCase

PROMPT = 'textarea[aria-label="Studio prompt"]'
NOT_READY = "FL Studio isn't connected yet."
KITS = '//section[@aria-label="My Sample Folders"]'
FOLDER_ROWS = """
return [...document.querySelectorAll('.folder-row .folder-path')].map(p => [p.textContent, p.title]);
"""


class StatusTest(SignedInStudioTestCase):
    EMAIL = "status.producer@tavlo.example"

    # -- helpers
    def pill_class(self) -> str:
        return self.session.attr(".status-pill", "class")

    def xdotool(self, *args) -> str:
        return self.world.display.run("xdotool", *map(str, args))

    def focus_elsewhere_and_back(self):
        """Another window takes the focus, then the app window gets it back, as when the
        producer returns from FL Studio."""
        other = self.world.procs.start(["xmessage", "-name", "elsewhere", "elsewhere"], env=self.world.display.env())
        try:
            wid = wait_for(lambda: self.xdotool("search", "--onlyvisible", "--class", "xmessage").split()[:1], 30,
                           message="the other window")[0]
            self.xdotool("windowactivate", "--sync", wid)
            self.xdotool("windowactivate", "--sync", app_window_id(self.world.display))
        finally:
            other.terminate()
            other.wait(timeout=10)

    def open_kits(self):
        if not self.session.find_xpath(KITS):
            self.session.click_button("My Kits")
        self.session.wait_css(".drawer .input-row")

    def folder_rows(self) -> list[tuple[str, str]]:
        return [tuple(r) for r in self.session.execute(FOLDER_ROWS)]

    def wait_folder(self, path) -> None:
        wait_for(lambda: str(path) in [title for _, title in self.folder_rows()], 60, message=f"folder {path}")

    # -- tests (in name order: the studio stops in the first)
    def test_1_a_stopped_studio_shows_on_focus_and_send_asks_first(self):
        session = self.session
        self.assertEqual(self.pill_class(), "status-pill ok")
        subprocess.run([PYTHON, str(DEV / "studio" / "studio.py"), "stop"], env=self.standins.env(), check=True,
                       capture_output=True)
        self.focus_elsewhere_and_back()
        # At most one check per 10 s: the pill turns once the next one is due.
        wait_for(lambda: self.pill_class() != "status-pill ok", 25, message="the pill to leave Connected")
        self.assertIn(self.pill_class(), ("status-pill warn", "status-pill setup"))

        requests = len(self.standins.turn_requests())
        session.set_value(PROMPT, "make a beat")
        session.click('button[aria-label="Send prompt"]')
        session.wait_text(".not-ready-line", NOT_READY)
        self.assertEqual(len(self.standins.turn_requests()), requests)
        self.assertEqual(session.execute(f"return document.querySelector('{PROMPT}').value"), "make a beat")
        session.click_button("Send anyway")
        wait_for(lambda: len(self.standins.turn_requests()) > requests, 60, message="the turn to reach the gateway")
        self.assertEqual(self.standins.turn_requests()[-1]["prompt"], "make a beat")
        self.assertFalse(session.find_all(".not-ready-line"))

    def test_2_a_home_path_and_a_dropped_folder_are_added(self):
        home = self.world.home.home
        typed = home / "Drum Kits"
        dropped = home / "Splice" / "Sounds" / "packs" / "A Rather Long Pack Name For Lo-Fi Keys"
        for folder in (typed, dropped):
            folder.mkdir(parents=True)
            (folder / "one.wav").write_bytes(b"RIFF\x04\x00\x00\x00WAVE")
        self.open_kits()
        self.session.set_value('input[aria-label="Sample folder path"]', "~/Drum Kits")
        self.session.click_button("Add Folder")
        self.wait_folder(typed)

        drag_files_onto_app(self.world.display, [dropped], 200, 300)
        self.wait_folder(dropped)
        shown = dict((title, text) for text, title in self.folder_rows())
        # The pack's name stays readable; the middle gives way.
        self.assertTrue(shown[str(dropped)].endswith("/A Rather Long Pack Name For Lo-Fi Keys"), shown)
        self.assertIn("…", shown[str(dropped)])
        # Nothing became an attachment.
        self.assertFalse(self.session.find_all(".composer-box .audio-chip"))

    def chooser_windows(self) -> list[str]:
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Choose a sample folder$"],
                             env=self.world.display.env(), capture_output=True, text=True)
        return out.stdout.split()

    def open_chooser(self) -> None:
        """Browse… brings up the system's folder chooser (the app's own GTK dialog: no portal
        here), which then takes the keyboard."""
        self.session.click_button("Browse…")
        wid = wait_for(lambda: self.chooser_windows()[:1], 30, message="the folder chooser")[0]
        self.xdotool("windowactivate", "--sync", wid)

    def test_3_the_system_folder_chooser_adds_the_chosen_folder(self):
        chosen = self.world.home.home / "Loops From The Chooser"
        chosen.mkdir()
        (chosen / "loop.wav").write_bytes(b"RIFF\x04\x00\x00\x00WAVE")
        self.open_kits()
        before = self.folder_rows()

        # Cancelled: nothing is added and the drawer stays usable.
        self.open_chooser()
        self.xdotool("key", "--clearmodifiers", "Escape")
        wait_for(lambda: not self.chooser_windows(), 30, message="the chooser to close")
        self.assertTrue(self.session.enabled(self.session.button("Browse…")))
        self.assertEqual(self.folder_rows(), before)

        # Chosen: the folder typed into the chooser's location field, then selected.
        self.open_chooser()
        self.xdotool("key", "--clearmodifiers", "ctrl+l")
        self.xdotool("type", "--delay", "20", f"{chosen}/")
        self.xdotool("key", "--clearmodifiers", "Return")
        self.wait_folder(chosen)
        wait_for(lambda: not self.chooser_windows(), 30, message="the chooser to close")
        self.assertFalse(self.session.find_all(".drawer .alert-banner"))


if __name__ == "__main__":
    unittest.main()
