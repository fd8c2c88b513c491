"""Signing the real app in against the local sign-in service: with an e-mailed code, kept across
a restart of the app, and through the system browser and the app's loopback receiver."""
import json
import re
import shlex
import subprocess
import unittest
from urllib.parse import parse_qs, urlsplit

from e2e.harness import ROOT, Session, wait_for
from e2e.standins import AUTH_URL, PYTHON, SERVICE_ORIGIN, WorldTestCase, agent_project

EMAIL_INPUT = 'input[aria-label="Email address"]'
CODE_INPUT = 'input[aria-label="6-digit verification code"]'


def signed_in_or_out(session: Session) -> str:
    """Waits until the page has settled its session: "in" (the conversation) or "out"."""
    return wait_for(lambda: ("in" if session.find_all(".empty-studio") else
                             "out" if session.find_all(".auth-card") else None), 60,
                    message="the signed-in or signed-out screen")


def account_email(session: Session) -> str:
    session.click(".account-pill")
    session.wait_css(".account-email")
    email = session.inner_text(".account-email")
    session.click_button("Close account dialog")
    wait_for(lambda: not session.find_all(".account-card"), 10, message="the account dialog to close")
    return email


class CodeSignInTest(WorldTestCase):
    """Without a Secret Service the session is kept in a file only the producer can read."""
    EMAIL = "code.producer@tavlo.example"

    @classmethod
    def start_world(cls):
        # The studio and companion let the restored session prove itself with a real turn.
        cls.world.start(install=True, studio_project=agent_project(cls.world.home.home))
        cls.world.app_env = cls.session_bus_env()
        cls.world.open_app()

    @classmethod
    def session_bus_env(cls) -> dict:
        # A bus that is not there: nothing on this machine's own session bus is touched.
        return {"DBUS_SESSION_BUS_ADDRESS": f"unix:path={cls.world.home.root / 'no-bus'}"}

    def session_file(self):
        return self.world.home.root / "data" / "tavlo" / "session.json"

    def stored_session(self) -> str | None:
        """The session where the shell keeps it, as text, or None."""
        path = self.session_file()
        if not path.exists():
            return None
        self.assertEqual(path.stat().st_mode & 0o777, 0o600)
        self.assertEqual(path.parent.stat().st_mode & 0o777, 0o700)
        return json.loads(path.read_text()).get("tavlo.auth.session")

    def assert_no_token_in_page_storage(self, session: Session):
        leaked = session.execute(
            "return Object.keys(localStorage).filter((k) => /access_token|refresh_token/.test(localStorage.getItem(k)));")
        self.assertEqual(leaked, [])

    def test_code_sign_in_is_restored_after_a_restart(self):
        session, standins = self.world.session, self.world.standins
        self.assertEqual(signed_in_or_out(session), "out")
        session.set_value(EMAIL_INPUT, self.EMAIL)
        session.click_button("Send Sign-In Code")
        session.wait_css(CODE_INPUT)
        code = wait_for(lambda: standins.last_code(self.EMAIL), 30, message="the e-mailed code")

        # A wrong code: the service's own message, and the typed code stays for correcting.
        wrong = f"{(int(code) + 1) % 1_000_000:06d}"
        session.set_value(CODE_INPUT, wrong)
        session.click_button("Verify Code")
        session.wait_text(".auth-card .alert-banner", "Token has expired or is invalid")
        self.assertEqual(session.cmd("GET", f"/element/{session.find(CODE_INPUT)}/property/value"), wrong)

        session.set_value(CODE_INPUT, code)
        session.click_button("Verify Code")
        session.wait_css(".empty-studio")
        self.assertEqual(account_email(session), self.EMAIL)

        # The shell has the session once the code is verified: no wait for page storage to flush.
        stored = self.stored_session()
        self.assertIsNotNone(stored)
        self.assertIn(self.EMAIL, stored)
        self.assert_no_token_in_page_storage(session)
        self.world.close_app()
        session = self.world.open_app()
        self.assertEqual(signed_in_or_out(session), "in")
        self.assertFalse(session.find_all(".auth-card"))
        self.assertEqual(account_email(session), self.EMAIL)
        self.assert_no_token_in_page_storage(session)

        # The restored session is one the gateway accepts: a whole turn goes through.
        session.wait_text(".status-pill", "Connected")
        session.set_value('textarea[aria-label="Studio prompt"]', "What is in my project?\ue007")
        session.wait_text(".assistant-prose", "Here's where the project stands.", 60)
        turns = [r for r in standins.gateway_requests() if r["path"] == "/api/tavlo/turn"]
        self.assertEqual([(r["user"], r["body"]["prompt"]) for r in turns], [(self.EMAIL, "What is in my project?")])
        self.assertFalse(session.find_all(".turn-card .alert-banner"))
        self.check_storage_notice(session)

        # Signing out removes the session from wherever it was kept.
        session.click(".account-pill")
        session.click_button("Sign Out")
        self.assertEqual(signed_in_or_out(session), "out")
        wait_for(lambda: self.stored_session() is None, 30, message="the stored session to go")

    def check_storage_notice(self, session: Session):
        session.click(".account-pill")
        session.wait_text(".account-note", "Session stored in a private file: no system keyring found")
        session.click_button("Close account dialog")
        wait_for(lambda: not session.find_all(".account-card"), 10, message="the account dialog to close")


class KeyringSignInTest(CodeSignInTest):
    """With a Secret Service on the session bus the session is kept there, and nowhere else."""
    EMAIL = "keyring.producer@tavlo.example"

    @classmethod
    def session_bus_env(cls) -> dict:
        procs, home = cls.world.procs, cls.world.home
        bus = procs.start(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE,
                          text=True, env=home.env())
        address = bus.stdout.readline().strip()
        if not address:
            raise AssertionError("the private session bus did not start")
        env = {"DBUS_SESSION_BUS_ADDRESS": address}
        keyring = procs.start(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                              stdin=subprocess.PIPE, text=True, env=home.env(env))
        keyring.stdin.write("e2e-keyring-password")
        keyring.stdin.close()
        cls.keyring_env = home.env(env)
        wait_for(cls.keyring_answers, 30, message="the keyring to answer")
        return env

    @classmethod
    def keyring_answers(cls) -> bool:
        probe = subprocess.run(["secret-tool", "store", "--label=probe", "tavlo-e2e", "probe"], input="x",
                               env=cls.keyring_env, capture_output=True, text=True)
        return probe.returncode == 0

    def stored_session(self) -> str | None:
        self.assertFalse(self.session_file().exists(), "no file copy beside the keyring")
        found = subprocess.run(["secret-tool", "lookup", "key", "tavlo.auth.session"], env=self.keyring_env,
                               capture_output=True, text=True)
        return found.stdout if found.returncode == 0 and found.stdout else None

    def check_storage_notice(self, session: Session):
        session.click(".account-pill")
        session.wait_css(".account-email")
        self.assertFalse(session.find_all(".account-note"))
        session.click_button("Close account dialog")
        wait_for(lambda: not session.find_all(".account-card"), 10, message="the account dialog to close")


class BrowserSignInTest(WorldTestCase):
    EMAIL = "browser.producer@tavlo.example"

    @classmethod
    def start_world(cls):
        cls.browser_log = cls.world.home.root / "browser.jsonl"
        browser = [PYTHON, str(ROOT / "e2e" / "scripted_browser.py"), "--log", str(cls.browser_log),
                   "--email", cls.EMAIL]
        cls.world.app_env = {"TAVLO_OPENER_BROWSER": " ".join(shlex.quote(a) for a in browser)}
        cls.world.start()
        cls.world.open_app()

    def test_browser_sign_in_comes_back_through_the_loopback_receiver(self):
        session, standins = self.world.session, self.world.standins
        self.assertEqual(signed_in_or_out(session), "out")
        session.click_button("Continue with Google")
        session.wait_css(".empty-studio", 60)
        self.assertEqual(account_email(session), self.EMAIL)

        # The page opened the service's sign-in page for its receiver ...
        opened = standins.opener_calls()
        self.assertEqual(len(opened), 1, opened)
        url = urlsplit(opened[0])
        self.assertEqual(f"{url.scheme}://{url.netloc}{url.path}", f"{SERVICE_ORIGIN}/tavlo")
        query = {k: v[0] for k, v in parse_qs(url.query).items()}
        self.assertEqual(set(query), {"desktop_port", "desktop_state"})
        self.assertRegex(query["desktop_state"], r"^[0-9a-f]{32}$")
        port = int(query["desktop_port"])
        self.assertNotIn(port, (urlsplit(SERVICE_ORIGIN).port, urlsplit(AUTH_URL).port))

        # ... and the browser went from the service to the sign-in service to that receiver,
        # which took the handoff for its own state.
        hops = [json.loads(line) for line in self.browser_log.read_text().splitlines()]
        where = [urlsplit(h["url"]) for h in hops]
        self.assertEqual([f"{u.scheme}://{u.netloc}{u.path}" for u in where],
                         [f"{SERVICE_ORIGIN}/tavlo", f"{AUTH_URL}/tavlo", f"http://127.0.0.1:{port}/callback"])
        self.assertTrue(all(300 <= h["status"] < 400 for h in hops[:-1]), hops)
        self.assertEqual(hops[-1]["status"], 200)
        callback = {k: v[0] for k, v in parse_qs(where[-1].query).items()}
        self.assertEqual(callback["state"], query["desktop_state"])
        self.assertTrue(re.match(r"^tavlo-session:[A-Za-z0-9_-]+$", callback["token"]), callback["token"])


if __name__ == "__main__":
    unittest.main()
