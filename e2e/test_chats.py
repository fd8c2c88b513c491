"""Saved chats in the real app: a chat with a render outlives a restart and a reload with its
preview playable and its Revert Turn working, "New" can be undone with the preview, a past chat
reopened from the Chats drawer carries its history to the gateway, the checkpoint browser restores
and the restore is undone through the checkpoint it made, an unreadable store file is set aside for
a fresh start with a notice, and a second account never sees the first one's chats.

Each test starts from a fresh chat of the first account and makes the turns it needs, with prompts
of its own: none relies on another having run or passed."""
import json
import re
import unittest

from e2e.harness import wait_for
from e2e.standins import WorldTestCase, agent_project

PROMPT = 'textarea[aria-label="Studio prompt"]'
ENTER = "\ue007"
SET_ASIDE = "A saved chat could not be read; it was set aside and a fresh start made."
CHECKPOINT_GONE = "The checkpoint of this turn is gone"
PROMPTS = "return [...document.querySelectorAll('.turn-card .user-bubble')].map(b => b.textContent);"
FOOTS = "return [...document.querySelectorAll('.turn-card .turn-foot')].map(b => b.textContent);"
# The render player's preview as the page can play it: its URL and what the audio element made of it.
PLAYER = """
const a = document.querySelector('.render-player audio');
return a && {src: a.src, ready: a.readyState, duration: a.duration, error: a.error && a.error.code};
"""
# Whether the page can load the URL as audio now (a revoked object URL cannot).
LOADS = """
const done = arguments[arguments.length - 1];
const audio = new Audio();
audio.onloadedmetadata = () => done(audio.duration);
audio.onerror = () => done(false);
audio.src = arguments[0];
"""


class ChatsTest(WorldTestCase):
    EMAIL = "chats.producer@tavlo.example"
    SECOND_EMAIL = "second.producer@tavlo.example"

    @classmethod
    def start_world(cls):
        cls.agent = agent_project(cls.world.home.home)
        cls.world.start(install=True, studio_project=cls.agent)
        cls.standins = cls.world.standins
        cls.world.open_app()

    @property
    def session(self):
        return self.world.session

    def setUp(self):
        # A test that failed half-way may have left the app closed, another account signed in,
        # a drawer open or a chat on screen.
        if self.session is None:
            self.world.open_app()
        self.session.wait_css(".studio-bar", 60)
        account = self.signed_in_as()
        if account != self.EMAIL:
            if account is not None:
                self.sign_out()
            self.sign_in(self.EMAIL)
        self.session.wait_text(".status-pill", "Connected", 60)
        for close in ("Close past chats", "Close checkpoints"):
            if self.session.find_xpath(f'//button[@aria-label="{close}"]'):
                self.session.click_button(close)
        if self.prompts():
            self.new_chat()

    # -- helpers
    def signed_in_as(self):
        """The signed-in account's e-mail; None on the sign-in screen."""
        wait_for(lambda: self.session.find_all(".account-pill") or self.session.find_all(".auth-card"),
                 60, message="the account pill or the sign-in screen")
        if not self.session.find_all(".account-pill"):
            return None
        self.session.click(".account-pill")
        self.session.wait_css(".account-email")
        email = self.session.inner_text(".account-email")
        self.session.click_button("Close account dialog")
        wait_for(lambda: not self.session.find_all(".account-card"), 10, message="the account dialog to close")
        return email

    def sign_in(self, email: str):
        """Signs in with the code the sign-in service e-mails. The account's latest chat may come
        back at once, so this waits for the signed-in bar rather than an empty chat."""
        self.session.wait_css(".auth-card", 60)
        # Every sign-in here starts at the e-mail field, also after an earlier code sign-in.
        self.session.wait_css('input[aria-label="Email address"]', 30)
        self.session.set_value('input[aria-label="Email address"]', email)
        self.session.click_button("Send Sign-In Code")
        self.session.wait_css('input[aria-label="6-digit verification code"]')
        code = wait_for(lambda: self.standins.last_code(email), 30, message="the e-mailed code")
        self.session.set_value('input[aria-label="6-digit verification code"]', code)
        self.session.click_button("Verify Code")
        self.session.wait_css(".account-pill", 30)

    def sign_out(self):
        self.session.click(".account-pill")
        self.session.click_button("Sign Out")
        self.session.wait_css(".auth-card", 60)

    def prompts(self) -> list[str]:
        return self.session.execute(PROMPTS)

    def wait_prompts(self, expected: list[str], timeout=60):
        wait_for(lambda: self.prompts() == expected, timeout, message=f"the chat showing {expected}")

    def send(self, prompt: str):
        count = len(self.prompts())
        self.session.set_value(PROMPT, prompt + ENTER)
        wait_for(lambda: len(self.prompts()) == count + 1, 30, message="the new turn card")
        wait_for(lambda: not self.session.find_all('button[aria-label="Stop turn"]'), 120, message="the turn to end")
        error = self.session.execute("const e = [...document.querySelectorAll('.turn-card')].pop()"
                                     ".querySelector('.alert-banner'); return e && e.textContent;")
        self.assertIsNone(error, f"the turn {prompt!r} failed")

    def chat_files(self):
        return sorted((self.world.home.root / "data" / "tavlo" / "conversations").rglob("*.chat"))

    def saved_chats(self) -> list[dict]:
        """The saved conversations: each file is a summary line, then the conversation."""
        chats = []
        for f in self.chat_files():
            try:
                chats.append(json.loads(f.read_text().split("\n", 1)[1]))
            except (OSError, ValueError, IndexError):  # being written
                pass
        return chats

    def wait_saved(self, prompts: list[str], previews: int = 0) -> dict:
        """The saved chat whose turns are `prompts`, all ended, once it holds `previews` render
        previews: a chat is also saved while a turn runs, and that save has no checkpoint yet."""
        def find():
            for chat in self.saved_chats():
                steps = [s for t in chat["turns"] for s in t["steps"]]
                if [t["user_prompt"] for t in chat["turns"]] == prompts and \
                        all(t["status"] != "streaming" for t in chat["turns"]) and \
                        sum(bool(s.get("render_preview_base64")) for s in steps) == previews:
                    return chat
            return None
        return wait_for(find, 30, message=f"a saved chat of {prompts} with {previews} previews")

    def reload(self):
        # A mark on the old page tells it apart from the reloaded one.
        self.session.execute("window.chatsTestOldPage = true; location.reload();")
        wait_for(lambda: self.session.execute("return window.chatsTestOldPage === undefined"), 60,
                 message="the page to reload")
        self.session.wait_css(".studio-bar", 60)

    def restart(self):
        self.world.close_app()
        self.world.open_app()
        self.session.wait_text(".status-pill", "Connected", 60)

    def new_chat(self):
        self.session.click_button("New")
        self.session.wait_css(".empty-studio")

    def tempo(self) -> float:
        return self.standins.studio_state()["project"]["tempo"]

    def set_tempo(self, bpm: int):
        """The project saved at `bpm`, as if the producer had set it and saved."""
        self.standins.studio("exec", f"fl.tempo = {bpm}")
        self.standins.studio("save")

    def playable_preview(self) -> str:
        """The render player's preview URL, once the producer has played it and it has loaded a
        duration (a player loads nothing before that)."""
        self.session.click_button("Play preview", 60)
        player = wait_for(lambda: (p := self.session.execute(PLAYER)) and p["src"].startswith("blob:")
                          and p["ready"] >= 1 and p["duration"] > 0 and p, 30,
                          message=f"a playable preview in the render player (last: {self.session.execute(PLAYER)})")
        self.session.click_button("Pause preview")
        return player["src"]

    def revert_last_turn(self):
        try:
            revert = self.session.button("Revert Turn", 30)
        except AssertionError:
            self.fail(f"no Revert Turn; the turns' feet read {self.session.execute(FOOTS)}")
        self.assertTrue(self.session.enabled(revert), self.session.execute(FOOTS))
        self.session.cmd("POST", f"/element/{revert}/click", {})
        confirm = self.session.button("Revert", within='//*[@role="alertdialog"]')
        wait_for(lambda: self.session.enabled(confirm), 60, message="the hand-edit check")
        self.session.cmd("POST", f"/element/{confirm}/click", {})
        self.session.button("Reverted", 60)

    def restore(self, label: str) -> str:
        """Restores the newest checkpoint labelled `label`; the id of the checkpoint it made."""
        self.session.click_button(f"Restore {label}", 30, within='//section[@aria-label="Checkpoints"]')
        confirm = self.session.button("Restore", within='//*[@role="alertdialog"]')
        wait_for(lambda: self.session.enabled(confirm), 60, message="the hand-edit check")
        self.session.cmd("POST", f"/element/{confirm}/click", {})
        note = self.session.wait_text(".drawer-note", "Restored.", 60)
        kept = re.fullmatch(r"Restored\. The project as it was is kept as checkpoint (\S+)\.", note)
        self.assertIsNotNone(kept, note)
        return kept.group(1)

    # -- tests
    def test_a_chat_with_a_render_survives_a_restart_and_a_reload_and_still_reverts(self):
        self.set_tempo(96)
        prompt = "Trap drums at 120 BPM and render 4 bars"
        self.send(prompt)
        self.assertEqual(self.tempo(), 120)
        before = self.playable_preview()
        self.wait_saved([prompt], previews=1)

        self.restart()
        self.wait_prompts([prompt])
        after_restart = self.playable_preview()
        self.assertNotEqual(after_restart, before)

        self.reload()
        self.wait_prompts([prompt])
        self.assertNotEqual(self.playable_preview(), after_restart)

        self.standins.studio("save")
        self.revert_last_turn()
        self.assertEqual(self.tempo(), 96)

    def test_a_turn_whose_checkpoint_is_gone_cannot_be_reverted_after_a_reload(self):
        checkpoints = self.agent.parent / ".tavlo-checkpoints"
        before = set(checkpoints.glob("*.flp"))
        prompt = "Set the tempo to 132"
        self.send(prompt)
        self.wait_saved([prompt])
        made = set(checkpoints.glob("*.flp")) - before
        self.assertEqual(len(made), 1, made)
        made.pop().unlink()

        self.reload()
        self.wait_prompts([prompt])
        revert = self.session.button("Revert Turn", 30)
        wait_for(lambda: not self.session.enabled(revert), 30, message="Revert Turn to be disabled")
        self.assertEqual(self.session.attr(".turn-foot button", "title"), CHECKPOINT_GONE)

    def test_new_then_undo_brings_the_chat_back_with_its_preview(self):
        prompt = "Trap drums at 124 BPM and render 2 bars"
        self.send(prompt)
        src = self.playable_preview()

        self.new_chat()
        self.assertEqual(self.prompts(), [])
        self.session.click_button("Undo", within='//div[contains(@class, "undo-toast")]')
        self.wait_prompts([prompt])
        self.assertFalse(self.session.find_all(".empty-studio"))
        self.assertEqual(self.playable_preview(), src)

        # Once the toast has gone no chat on this page shows the preview, and its URL is let go.
        self.new_chat()
        wait_for(lambda: not self.session.find_all(".undo-toast"), 30, message="the Undo toast to go")
        wait_for(lambda: self.session.execute_async(LOADS, src) is False, 30, message="the preview's URL to be let go")

    def test_a_reopened_chat_sends_its_history(self):
        self.send("Set the tempo to 104")
        self.wait_saved(["Set the tempo to 104"])
        self.new_chat()
        self.send("Set the tempo to 112")
        self.wait_saved(["Set the tempo to 112"])
        self.new_chat()

        self.session.click_button("Chats")
        row = ('//section[@aria-label="Past Chats"]//button[contains(@class, "chat-open")]'
               '[.//span[@class="chat-title" and normalize-space(.)="Set the tempo to 104"]]')
        found = wait_for(lambda: (self.session.find_xpath(row) or [None])[0], 30, message="the past chat's row")
        self.session.cmd("POST", f"/element/{found}/click", {})
        self.wait_prompts(["Set the tempo to 104"])

        requests = len(self.standins.turn_requests())
        self.send("Set the tempo to 108")
        wait_for(lambda: len(self.standins.turn_requests()) > requests, 30, message="the turn at the gateway")
        sent = self.standins.turn_requests()[-1]
        self.assertEqual(sent["prompt"], "Set the tempo to 108")
        self.assertIsInstance(sent.get("history"), list)
        history = json.dumps(sent["history"])
        self.assertIn("Set the tempo to 104", history)
        self.assertNotIn("Set the tempo to 112", history)

    def test_a_restored_checkpoint_is_undone_through_the_one_it_made(self):
        self.set_tempo(90)
        self.send("Set the tempo to 144")
        self.standins.studio("save")
        self.assertEqual(self.tempo(), 144)

        self.session.click_button("Checkpoints")
        # Taken before the turn, with the project at 90.
        kept = self.restore("set the tempo to 144")
        wait_for(lambda: self.tempo() == 90, 60, message="the studio to reopen the restored project")
        checkpoint = self.agent.parent / ".tavlo-checkpoints" / f"{kept}.flp"
        self.assertEqual(json.loads(checkpoint.read_text())["tempo"], 144)

        # The list shows the new checkpoint first.
        newest = self.session.execute(
            "const t = document.querySelector('section[aria-label=\"Checkpoints\"] .chat-title'); return t && t.textContent;")
        label = kept.split("-", 2)[2].replace("-", " ")
        self.assertEqual(newest, label)
        self.restore(label)
        wait_for(lambda: self.tempo() == 144, 60, message="the studio to reopen the project as it was")
        self.assertEqual(json.loads(self.agent.read_text())["tempo"], 144)
        self.session.click_button("Close checkpoints")

    def test_an_unreadable_chat_is_set_aside_for_a_fresh_start(self):
        self.send("Set the tempo to 118")
        self.wait_saved(["Set the tempo to 118"])
        files = self.chat_files()
        self.assertTrue(files)
        for f in files:
            f.write_text("this is no saved chat\n\x00\x01")
        self.reload()
        self.session.wait_text(".chat-notice", SET_ASIDE, 60)
        self.session.wait_css(".empty-studio")
        self.assertEqual(self.prompts(), [])
        self.assertEqual(self.chat_files(), [])
        for f in files:
            self.assertTrue(list(f.parent.glob(f.name + ".unreadable-*")), f)
        self.session.click_button("Dismiss notice")

    def test_a_second_account_never_sees_the_first_ones_chats(self):
        self.send("Set the tempo to 116")
        self.wait_saved(["Set the tempo to 116"])
        self.sign_out()
        self.sign_in(self.SECOND_EMAIL)
        self.session.wait_css(".empty-studio")
        self.session.wait_text(".status-pill", "Connected", 60)
        self.session.click_button("Chats")
        self.session.wait_text('section[aria-label="Past Chats"] .drawer-note', "No saved chats for this project yet.")
        self.assertEqual(self.session.find_all(".chat-row"), [])
        self.assertEqual(self.prompts(), [])
        self.session.click_button("Close past chats")

        # Back as the first account, its latest chat is there again.
        self.sign_out()
        self.sign_in(self.EMAIL)
        self.wait_prompts(["Set the tempo to 116"])


if __name__ == "__main__":
    unittest.main()
