"""The sidebar as a desktop app: one sidebar per user (a second launch brings the first to the
front) and its size, position and pin remembered across restarts."""
import json
import subprocess
import unittest

from e2e.harness import (APP, DRAG_SOURCE, Display, Processes, Session, TempHome, app_window_id,
                         wait_for, window_rect)

PIN = 'button[aria-label="Pin on Top"]'


def desktop_env(home: TempHome, display: Display) -> dict:
    # The instance socket lives in the runtime folder: a private one per test.
    runtime = home.root / "runtime"
    runtime.mkdir(mode=0o700, exist_ok=True)
    return home.env({"DISPLAY": display.name, "XDG_RUNTIME_DIR": str(runtime)})


def tavlo_windows(display: Display) -> list[str]:
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Tavlo$"], env=display.env(),
                         capture_output=True, text=True).stdout.split()
    return [wid for wid in out if window_rect(display, wid)[2] > 100]


def active_window(display: Display) -> str:
    return subprocess.run(["xdotool", "getactivewindow"], env=display.env(), capture_output=True,
                          text=True).stdout.strip()


def above(display: Display, wid: str) -> bool:
    return "_NET_WM_STATE_ABOVE" in display.run("xprop", "-id", wid, "_NET_WM_STATE")


class DesktopTestCase(unittest.TestCase):
    def setUp(self):
        self.procs = Processes()
        self.home = TempHome()
        self.addCleanup(self.home.cleanup)
        self.addCleanup(self.procs.stop_all)
        self.display = Display(self.procs, window_manager=True)
        self.env = desktop_env(self.home, self.display)
        self.state_file = self.home.root / "config" / "tavlo" / "window-state.json"


class SingleSidebarTest(DesktopTestCase):
    def test_a_second_launch_brings_the_first_window_to_the_front(self):
        first = self.procs.start([str(APP)], env=self.env)
        app = app_window_id(self.display)
        # Another window takes the focus, as the studio would.
        other = self.procs.start([str(DRAG_SOURCE), str(self.home.root)], env=self.env, stdout=subprocess.PIPE, text=True)
        self.addCleanup(other.stdout.close)
        self.assertEqual(other.stdout.readline().strip(), "ready")
        source = wait_for(lambda: subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--pid", str(other.pid), "--name", "^drag-source$"],
            env=self.env, capture_output=True, text=True).stdout.split(), message="the other window")[0]
        self.display.run("xdotool", "windowactivate", "--sync", source)
        wait_for(lambda: active_window(self.display) == source, 10, message="the other window active")

        second = subprocess.run([str(APP)], env=self.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(second.returncode, 0, second.stderr)
        wait_for(lambda: active_window(self.display) == app, 10, message="the first sidebar in front")
        self.assertEqual(tavlo_windows(self.display), [app])
        self.assertIsNone(first.poll())

    def test_automated_runs_are_separate_sidebars(self):
        self.procs.start([str(APP)], env=self.env)
        app_window_id(self.display)
        session = Session(self.procs, self.display, self.env)
        self.addCleanup(session.close)
        session.wait_css(".studio-bar")
        self.assertEqual(len(tavlo_windows(self.display)), 2)


class RememberedPlaceTest(DesktopTestCase):
    def start(self) -> tuple[Session, str]:
        session = Session(self.procs, self.display, self.env)
        session.wait_css(".studio-bar")
        return session, app_window_id(self.display)

    def saved(self) -> dict | None:
        try:
            return json.loads(self.state_file.read_text())
        except (OSError, ValueError):
            return None

    def test_size_position_and_pin_come_back_after_a_restart(self):
        session, wid = self.start()
        session.click(PIN)
        wait_for(lambda: above(self.display, wid), 10, message="pinned")
        self.display.run("xdotool", "windowsize", "--sync", wid, "520", "700")
        self.display.run("xdotool", "windowmove", "--sync", wid, "300", "150")
        wait_for(lambda: (s := self.saved()) and (s["width"], s["height"], s["pinned"]) == (520, 700, True)
                 and s["x"] == 300, 10, message=f"the new place saved in {self.state_file}")
        before = window_rect(self.display, wid)
        session.close()
        wait_for(lambda: not tavlo_windows(self.display), 30, message="the sidebar closed")

        session, wid = self.start()
        self.addCleanup(session.close)
        self.assertEqual(window_rect(self.display, wid), before)
        self.assertTrue(above(self.display, wid))
        wait_for(lambda: session.attr(PIN, "aria-pressed") == "true", 10, message="the pin button pressed")

    def test_a_damaged_or_off_screen_state_opens_with_the_defaults_on_screen(self):
        for text in ("{\"width\": 900, \"height\"", json.dumps({"width": 500, "height": 700, "x": 5000, "y": 4000, "pinned": False})):
            with self.subTest(text=text):
                self.state_file.parent.mkdir(parents=True, exist_ok=True)
                self.state_file.write_text(text)
                session, wid = self.start()
                x, y, width, height = window_rect(self.display, wid)
                if text.startswith("{\"width\": 900"):
                    self.assertEqual((width, height), (430, 840))
                else:
                    self.assertEqual((width, height), (500, 700))
                self.assertTrue(0 <= x and x + width <= 1280 and 0 <= y and y + height <= 1024, (x, y, width, height))
                self.assertFalse(above(self.display, wid))
                session.close()
                wait_for(lambda: not tavlo_windows(self.display), 30, message="the sidebar closed")


if __name__ == "__main__":
    unittest.main()
