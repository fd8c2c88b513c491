"""Saved chats in the real app: a chat outlives a reload with its Revert Turn still working, "New"
can be undone, a past chat reopened from the Chats drawer carries its history to the gateway, and
an unreadable store file is set aside for a fresh start with a notice; a chat with a render comes
back playable after a restart and a reload."""
import json
import re
import unittest

from e2e.harness import wait_for
from e2e.standins import WorldTestCase, agent_project, sign_in_with_code

PROMPT = 'textarea[aria-label="Studio prompt"]'
ENTER = "\ue007"
SET_ASIDE = "A saved chat could not be read; it was set aside and a fresh start made."
PROMPTS = "return [...document.querySelectorAll('.turn-card .user-bubble')].map(b => b.textContent);"
FOOTS = "return [...document.querySelectorAll('.turn-card .turn-foot')].map(b => b.textContent);"


class ChatsTest(WorldTestCase):
    EMAIL = "chats.producer@tavlo.example"

    @classmethod
    def start_world(cls):
        cls.agent = agent_project(cls.world.home.home)
        cls.world.start(install=True, studio_project=cls.agent)
        cls.session = cls.world.open_app()
        cls.standins = cls.world.standins
        sign_in_with_code(cls.session, cls.standins, cls.EMAIL)
        cls.session.wait_text(".status-pill", "Connected", 60)

    # -- helpers
    def prompts(self) -> list[str]:
        return self.session.execute(PROMPTS)

    def wait_prompts(self, expected: list[str], timeout=60):
        wait_for(lambda: self.prompts() == expected, timeout, message=f"the chat showing {expected}")

    def send(self, prompt: str):
        count = len(self.prompts())
        self.session.set_value(PROMPT, prompt + ENTER)
        wait_for(lambda: len(self.prompts()) == count + 1, 30, message="the new turn card")
        wait_for(lambda: not self.session.find_all('button[aria-label="Stop turn"]'), 120, message="the turn to end")

    def chat_files(self):
        return sorted((self.world.home.root / "data" / "tavlo" / "conversations").rglob("*.chat"))

    def wait_saved(self, prompt: str):
        """Saving follows a turn after a short pause; a reload before it would lose the turn."""
        wait_for(lambda: any(prompt in f.read_text(errors="replace") for f in self.chat_files()), 30,
                 message=f"a saved chat holding {prompt!r}")

    def reload(self):
        # A mark on the old page tells it apart from the reloaded one.
        self.session.execute("window.chatsTestOldPage = true; location.reload();")
        wait_for(lambda: self.session.execute("return window.chatsTestOldPage === undefined"), 60,
                 message="the page to reload")
        self.session.wait_css(".studio-bar", 60)

    def new_chat(self):
        self.session.click_button("New")
        self.session.wait_css(".empty-studio")

    def tempo(self) -> float:
        return self.standins.studio_state()["project"]["tempo"]

    def wait_live_player(self):
        """The render player is back with a preview this page can play: its metadata loads."""
        self.session.wait_css(".render-player audio", 60)
        wait_for(lambda: self.session.execute(
            "const a = document.querySelector('.render-player audio');"
            "return a !== null && a.src.startsWith('blob:') && a.readyState >= 1 && a.duration > 0"), 30,
            message="a playable preview in the render player")

    # -- tests (in name order: each builds on the chats the ones before saved)
    def test_0_a_chat_with_a_render_survives_a_restart_and_a_reload(self):
        prompt = "Trap drums at 120 BPM and render 4 bars"
        self.send(prompt)
        self.wait_live_player()
        self.wait_saved(prompt)

        self.world.close_app()
        type(self).session = self.world.open_app()
        self.session.wait_text(".status-pill", "Connected", 60)
        self.wait_prompts([prompt])
        self.wait_live_player()

        self.reload()
        self.wait_prompts([prompt])
        self.wait_live_player()
        self.new_chat()

    def test_1_a_chat_survives_a_reload_and_still_reverts(self):
        self.standins.studio("exec", "fl.tempo = 96")
        self.standins.studio("save")
        self.send("Set the tempo to 100")
        self.assertEqual(self.tempo(), 100)
        self.wait_saved("Set the tempo to 100")

        self.reload()
        self.wait_prompts(["Set the tempo to 100"])
        try:
            self.session.button("Revert Turn", 30)
        except AssertionError:
            self.fail(f"no Revert Turn after the reload; the turn's foot reads {self.session.execute(FOOTS)}")
        self.standins.studio("save")
        self.session.click_button("Revert Turn")
        confirm = self.session.button("Revert", within='//*[@role="alertdialog"]')
        wait_for(lambda: self.session.enabled(confirm), 60, message="the hand-edit check")
        self.session.cmd("POST", f"/element/{confirm}/click", {})
        self.session.button("Reverted", 60)
        self.assertEqual(self.tempo(), 96)

    def test_2_new_then_undo_brings_the_chat_back(self):
        before = self.prompts()
        self.assertTrue(before)
        self.session.click_button("New")
        self.session.wait_css(".empty-studio")
        self.assertEqual(self.prompts(), [])
        self.session.click_button("Undo", within='//div[contains(@class, "undo-toast")]')
        self.wait_prompts(before)
        self.assertFalse(self.session.find_all(".empty-studio"))

    def test_3_a_reopened_chat_sends_its_history(self):
        self.new_chat()
        self.send("Set the tempo to 104")
        self.wait_saved("Set the tempo to 104")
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
        self.assertNotIn("Set the tempo to 100", history)

    def restore(self, label: str):
        self.session.click_button(f"Restore {label}", 30, within='//section[@aria-label="Checkpoints"]')
        confirm = self.session.button("Restore", within='//*[@role="alertdialog"]')
        wait_for(lambda: self.session.enabled(confirm), 60, message="the hand-edit check")
        self.session.cmd("POST", f"/element/{confirm}/click", {})
        note = self.session.wait_text(".drawer-note", "Restored.", 60)
        kept = re.fullmatch(r"Restored\. The project as it was is kept as checkpoint (\S+)\.", note)
        self.assertIsNotNone(kept, note)
        return kept.group(1)

    def test_4_a_restored_checkpoint_is_undone_through_the_one_it_made(self):
        self.standins.studio("save")
        self.assertEqual(self.tempo(), 108)
        self.session.click_button("Checkpoints")
        # Taken before the 104 turn, with the project at 96 after the first turn's revert.
        kept = self.restore("set the tempo to 104")
        wait_for(lambda: self.tempo() == 96, 60, message="the studio to reopen the restored project")
        checkpoint = self.agent.parent / ".tavlo-checkpoints" / f"{kept}.flp"
        self.assertEqual(json.loads(checkpoint.read_text())["tempo"], 108)

        self.restore(kept.split("-", 2)[2].replace("-", " "))
        wait_for(lambda: self.tempo() == 108, 60, message="the studio to reopen the project as it was")
        self.assertEqual(json.loads(self.agent.read_text())["tempo"], 108)
        self.session.click_button("Close checkpoints")

    def test_5_an_unreadable_chat_is_set_aside_for_a_fresh_start(self):
        self.wait_saved("Set the tempo to 108")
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

    def test_6_a_second_account_never_sees_the_first_ones_chats(self):
        self.send("Set the tempo to 116")
        self.wait_saved("Set the tempo to 116")
        self.session.click(".account-pill")
        self.session.click_button("Sign Out")
        sign_in_with_code(self.session, self.standins, "second.producer@tavlo.example")
        self.session.wait_css(".empty-studio")
        self.session.click_button("Chats")
        self.session.wait_text('section[aria-label="Past Chats"] .drawer-note', "No saved chats for this project yet.")
        self.assertEqual(self.session.find_all(".chat-row"), [])
        self.assertEqual(self.prompts(), [])
        self.session.click_button("Close past chats")


if __name__ == "__main__":
    unittest.main()
