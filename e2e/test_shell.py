"""The real app: page from the custom scheme, CSP, pinning, window limits, context menu, and
the command bridge with a large reply."""
import base64
import unittest

from e2e.harness import BareAppTestCase, app_window_id, wait_for, window_rect, window_size

# Under --automation the shell reports each context menu it was asked to show: what WebKit
# offered and what was left after filtering. A marker tells whether the page was replaced.
MENU_RECORDER = """
window.__menus = [];
window.__notReloaded = true;
window.addEventListener("tavlo-shell-event", e => {
    if (e.detail.event === "context-menu") window.__menus.push(e.detail.payload);
});
"""

# A point of the page with nothing under it that brings its own menu items (links, fields,
# media, buttons), in CSS pixels of the view.
PLAIN_POINT = """
const special = "a, button, input, textarea, select, img, audio, video, [contenteditable]";
for (let y = 40; y < innerHeight; y += 20) {
    for (let x = 20; x < innerWidth; x += 20) {
        const el = document.elementFromPoint(x, y);
        if (el && !el.closest(special)) return [x, y];
    }
}
return null;
"""

TEXT_ITEMS = {"cut", "copy", "paste", "paste-as-plain-text", "select-all", "spelling-guess",
              "no-guesses-found", "ignore-spelling", "learn-spelling", "ignore-grammar"}
NAVIGATION = {"go-back", "go-forward", "stop", "reload"}


class ShellTest(BareAppTestCase):
    @classmethod
    def prepare_class(cls):
        # The largest attachment the page may read: 6 MiB, about 8 MiB of reply.
        cls.clip = cls.home.root / "clip.wav"
        cls.clip.write_bytes(b"RIFF" + bytes(range(256)) * (6 * 1024 * 1024 // 256 - 1) + bytes(252))

    @classmethod
    def after_start(cls):
        cls.wid = app_window_id(cls.display)

    def test_page_is_served_from_the_custom_scheme(self):
        self.assertEqual(self.session.url(), "tavlo://app/index.html")
        self.assertEqual(self.session.execute("return document.title"), "Tavlo")
        self.assertTrue(self.session.execute("return window.isSecureContext"))
        self.assertEqual(self.session.execute("return getComputedStyle(document.body).backgroundColor"), "rgb(17, 18, 20)")

    def test_inline_script_is_blocked_by_the_content_security_policy(self):
        blocked = self.session.execute_async(
            """
            const done = arguments[arguments.length - 1];
            let violation = null;
            document.addEventListener('securitypolicyviolation', e => { violation = e.violatedDirective; });
            const s = document.createElement('script');
            s.textContent = 'window.__inlineRan = true;';
            document.body.appendChild(s);
            setTimeout(() => done({ran: window.__inlineRan === true, violation}), 200);
            """
        )
        self.assertFalse(blocked["ran"])
        self.assertIn("script-src", blocked["violation"])

    def test_pin_button_round_trips_and_window_follows(self):
        def above() -> bool:
            return "_NET_WM_STATE_ABOVE" in self.display.run("xprop", "-id", self.wid, "_NET_WM_STATE")

        pin = 'button[aria-label="Pin on Top"]'
        self.assertEqual(self.session.attr(pin, "aria-pressed"), "false")
        self.session.click(pin)
        wait_for(lambda: self.session.attr(pin, "aria-pressed") == "true", 10, message="pin pressed")
        self.assertEqual(self.session.attr(pin, "title"), "Unpin sidebar")
        wait_for(above, 10, message="_NET_WM_STATE_ABOVE set")
        self.session.click(pin)
        wait_for(lambda: self.session.attr(pin, "aria-pressed") == "false", 10, message="pin released")
        wait_for(lambda: not above(), 10, message="_NET_WM_STATE_ABOVE cleared")

    def test_window_starts_at_its_size_and_refuses_to_shrink(self):
        self.display.run("xdotool", "windowsize", self.wid, "430", "840")
        wait_for(lambda: window_size(self.display, self.wid) == (430, 840), 10, message="start size")
        self.display.run("xdotool", "windowsize", self.wid, "200", "300")
        wait_for(lambda: window_size(self.display, self.wid) != (430, 840), 10, message="resize handled")
        width, height = window_size(self.display, self.wid)
        self.assertGreaterEqual(width, 360)
        self.assertGreaterEqual(height, 560)
        self.display.run("xdotool", "windowsize", self.wid, "430", "840")

    def test_large_reply_is_held_and_the_page_takes_it_in_pieces(self):
        # The raw wire: a reply over 1 MiB is held by the shell; its long Base64 member comes as
        # text of its own, piece by piece, beside the rest of the record as JSON text.
        reply = self.session.execute_async(
            """
            const done = arguments[arguments.length - 1];
            const shell = window.webkit.messageHandlers.tavlo;
            (async () => {
                const r = await shell.postMessage({command: "read_local_audio_base64", args: {path: arguments[0]}});
                const held = JSON.parse(r.tavloReplyParts);
                const pieces = [];
                for (const m of held.members)
                    for (let index = 0; index < m.count; index++) {
                        const piece = await shell.postMessage({command: "reply_part", args: {id: m.id, index}});
                        pieces.push({name: m.name, length: piece.length, text: piece});
                    }
                const base64 = pieces.filter(p => p.name === "base64").map(p => p.text).join("");
                const again = await shell.postMessage({command: "reply_part", args: {id: held.members[0].id, index: 0}})
                    .then(() => null, e => e.message);
                return {keys: Object.keys(r), names: held.members.map(m => m.name), rest: held.rest,
                        longest: Math.max(...pieces.map(p => p.length)), length: base64.length,
                        head: base64.slice(0, 64), tail: base64.slice(-64), again};
            })().then(done, e => done({error: e.message}));
            """, str(self.clip))
        expected = base64.b64encode(self.clip.read_bytes()).decode()
        self.assertEqual(reply.get("keys"), ["tavloReplyParts"], reply)
        self.assertEqual(reply["names"], ["base64"])
        self.assertEqual((reply["rest"]["size_bytes"], reply["rest"]["base64"]), (6 * 1024 * 1024, ""))
        self.assertLessEqual(reply["longest"], 1024 * 1024)
        self.assertEqual(reply["length"], len(expected))
        self.assertEqual((reply["head"], reply["tail"]), (expected[:64], expected[-64:]))
        # The last piece let the reply go.
        self.assertRegex(reply["again"], r"^reply \d+ is no longer held$")

    def test_page_messages_are_read_as_harness_lines_are(self):
        answers = self.session.execute_async(
            """
            const done = arguments[arguments.length - 1];
            const post = m => window.webkit.messageHandlers.tavlo.postMessage(m)
                .then(r => ({value: JSON.parse(r.tavloReplyJson)}), e => ({error: e.message}));
            Promise.all([
                post({command: "get_always_on_top", args: null}),
                post({command: "get_always_on_top"}),
                post({args: {}}),
                post([1]),
                post({command: "set_always_on_top", args: []}),
            ]).then(done);
            """)
        self.assertEqual(answers, [
            {"value": False},
            {"value": False},
            {"error": "invalid command request: `command` must be a string"},
            {"error": 'invalid command request: expected an object {"command", "args"}'},
            {"error": "invalid args for command set_always_on_top: arguments must be a JSON object"},
        ])

    def right_click(self, x: int, y: int) -> dict:
        """A real right button click at (x, y) of the view; returns the shell's menu report."""
        ax, ay, _, _ = window_rect(self.display, self.wid)
        count = self.session.execute("return window.__menus.length")
        self.display.run("xdotool", "mousemove", "--sync", str(ax + x), str(ay + y), "click", "3")
        return wait_for(lambda: self.session.execute("return window.__menus[arguments[0]] || null", count), 20,
                        message="the context menu report")

    def test_context_menu_offers_only_text_items(self):
        self.session.execute(MENU_RECORDER)
        x, y = self.session.execute(PLAIN_POINT)
        plain = self.right_click(x, y)
        # WebKit's own menu here is navigation; none of it stays, so no menu is shown at all.
        self.assertIn("reload", plain["offered"])
        self.assertEqual(plain["kept"], [])

        # The first text field on screen (the sign-in e-mail field in a signed-out app), with
        # text in it selected.
        centre = self.session.execute("""
            const fields = [...document.querySelectorAll('textarea, input[type=email], input[type=text]')];
            const field = fields.find(f => f.getBoundingClientRect().width > 0 && !f.disabled);
            if (!field) return null;
            field.value = "808 trap bounce";
            field.focus();
            field.select();
            const r = field.getBoundingClientRect();
            return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];
        """)
        self.assertIsNotNone(centre, "no text field on screen")
        editing = self.right_click(*centre)
        self.display.run("xdotool", "key", "Escape")  # this menu is shown: close it
        self.assertTrue({"cut", "copy", "paste", "select-all"} <= set(editing["kept"]), editing)
        for report in (plain, editing):
            self.assertTrue(set(report["kept"]) <= TEXT_ITEMS, report)
            self.assertFalse(NAVIGATION & set(report["kept"]), report)
        self.assertTrue(self.session.execute("return window.__notReloaded === true"))
        self.assertEqual(self.session.url(), "tavlo://app/index.html")


if __name__ == "__main__":
    unittest.main()
