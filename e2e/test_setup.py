"""The status pill and the setup drawer of the real app following the connection doctor, from a
studio without the companion through one-click setup to a connected agent project."""
import shlex
import unittest

from e2e.harness import wait_for
from e2e.standins import DEV, WorldTestCase, agent_project

# Collects the shell's setup-progress events as they arrive, afresh for each run.
RECORDER = """
window.__setup = [];
if (!window.__setupListener) {
    window.__setupListener = e => {
        if (e.detail.event === "setup-progress") window.__setup.push(e.detail.payload);
    };
    window.addEventListener("tavlo-shell-event", window.__setupListener);
}
"""
ROWS = """
return [...document.querySelectorAll('.checklist .check-row')].map(row =>
    [row.className, row.querySelector('.check-detail').textContent]);
"""
SETUP = "Set Up FL Studio Automatically"
DRAWER = '//section[@aria-label="FL Studio Setup"]'

ROW_1_TODO = "Installs uv, controller scripts, and Ravik Bridge plugin."
ROW_1_DONE = "Engine scripts, Ravik Agent.flp, and Ravik Bridge installed."
ROW_3_TODO = "Waiting for FL Studio live session."
ROW_3_DONE = "Live control, piano roll notes, and mix rendering active."

FAILING_INSTALLER = """\
echo "Fetching the Tavlo installer..."
echo "installer: download failed" >&2
exit 1
"""


class SetupTest(WorldTestCase):
    @classmethod
    def start_world(cls):
        # The installer the app runs; the test swaps its content between attempts.
        cls.installer = cls.world.home.root / "installer.sh"
        cls.installer.write_text(FAILING_INSTALLER)
        cls.world.app_env = {"TAVLO_INSTALL_SCRIPT": str(cls.installer)}
        # The studio runs with some other project open, and nothing is installed yet.
        cls.world.start(studio_project=None)
        cls.session = cls.world.open_app()

    def pill(self) -> tuple[str, str]:
        return (self.session.attr(".status-pill", "class"), self.session.inner_text(".status-pill").strip())

    def rows(self) -> list[tuple[str, str]]:
        return [tuple(row) for row in self.session.execute(ROWS)]

    def click_in_drawer(self, label: str):
        self.session.click_button(label, within=DRAWER)

    def run_setup(self) -> list[dict]:
        """Presses setup and waits for it to end; returns the progress events it streamed."""
        self.session.execute(RECORDER)
        self.click_in_drawer(SETUP)
        wait_for(lambda: any(e["step"] == "complete" for e in self.session.execute("return window.__setup")), 60,
                 message="the setup to complete")
        wait_for(lambda: self.session.enabled(self.session.button(SETUP, within=DRAWER)), 30, message="the setup button")
        events = self.session.execute("return window.__setup")
        # The log box shows the run's whole log: exactly the lines streamed.
        self.assertEqual(self.session.inner_text(".log-box"), "\n".join(e["line"] for e in events))
        return events

    def test_pill_and_checklist_follow_setup_to_connected(self):
        session, standins = self.session, self.world.standins
        agent = agent_project(self.world.home.home)
        # The doctor's not-installed record (its own fix text shows in row 2).
        session.click(".status-pill")
        wait_for(lambda: self.rows()[1][1] == "Run 1-click setup with FL Studio closed.", 30,
                 message="the doctor's first answer")
        self.assertEqual(self.pill(), ("status-pill setup", "Setup Required"))
        self.assertEqual(session.attr(".status-pill", "aria-expanded"), "true")
        self.assertEqual(self.rows(), [("check-row active", ROW_1_TODO),
                                       ("check-row", "Run 1-click setup with FL Studio closed."),
                                       ("check-row", ROW_3_TODO)])

        # A failing installer: its output in the log, the drawer's error, nothing installed.
        events = self.run_setup()
        self.assertEqual(events, [
            {"step": "bootstrap", "status": "running", "line": "Starting Tavlo 1-click setup..."},
            {"step": "install", "status": "running", "line": "Fetching the Tavlo installer..."},
            {"step": "install", "status": "running", "line": "installer: download failed"},
            {"step": "doctor", "status": "running", "line": "Verifying FL Studio connection state..."},
            {"step": "complete", "status": "error", "line": "Setup encountered an error. Check logs below."},
        ])
        session.wait_text(".drawer .alert-banner",
                          "Setup reported an issue. Make sure FL Studio is closed during initial install.")
        self.assertEqual(self.pill(), ("status-pill setup", "Setup Required"))
        self.assertFalse(agent.exists())

        # The real installer: progress lines stream in, then the doctor wants the agent project.
        self.installer.write_text(f"exec sh {shlex.quote(str(DEV / 'bin' / 'tavlo-dev-install.sh'))}\n")
        events = self.run_setup()
        self.assertEqual(events[0], {"step": "bootstrap", "status": "running", "line": "Starting Tavlo 1-click setup..."})
        self.assertEqual(events[-2:], [
            {"step": "doctor", "status": "running", "line": "Verifying FL Studio connection state..."},
            {"step": "complete", "status": "ok", "line": "Setup complete. Open Ravik Agent.flp in FL Studio to connect."},
        ])
        install = [e["line"] for e in events[1:-2]]
        self.assertTrue(all(e["step"] == "install" and e["status"] == "running" for e in events[1:-2]), events)
        self.assertEqual(install[0], "Tavlo dev installer: running ravik-install...")
        self.assertIn(f"Created agent project {agent}", install)
        # Standard error comes after standard output, in one burst.
        done = install.index("Ravik engine installed.")
        self.assertTrue(install[done + 1:] and all(line.startswith("ravik-install: ") for line in install[done + 1:]), install)
        self.assertFalse(session.find_all(".drawer .alert-banner"))
        session.wait_text(".status-pill", "Open Ravik Agent.flp")
        self.assertEqual(self.pill(), ("status-pill warn", "Open Ravik Agent.flp"))
        self.assertEqual(self.rows(), [("check-row done", ROW_1_DONE),
                                       ("check-row active", "Open Ravik Agent.flp in FL Studio."),
                                       ("check-row", ROW_3_TODO)])
        for tool in ("velkor", "ravik-doctor", "ravik-samples"):
            self.assertTrue((self.world.home.home / ".local" / "bin" / tool).is_file(), tool)

        # Opening the agent project puts it in the studio; Re-check finds it connected.
        self.click_in_drawer("Open Ravik Agent.flp")  # the pill reads the same
        wait_for(lambda: standins.studio_state()["project_path"] == str(agent), 30, message="the studio to open the agent project")
        self.assertEqual(standins.opener_calls(), [str(agent)])
        self.click_in_drawer("Re-check")
        session.wait_text(".status-pill", "Connected")
        self.assertEqual(self.pill(), ("status-pill ok", "Connected"))
        self.assertEqual(self.rows(), [("check-row done", ROW_1_DONE),
                                       ("check-row done", "Ravik Bridge is live in Ravik Agent.flp."),
                                       ("check-row done", ROW_3_DONE)])


if __name__ == "__main__":
    unittest.main()
