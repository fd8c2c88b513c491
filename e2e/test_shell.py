"""The real app: page from the custom scheme, CSP, pinning, window limits."""
import unittest

from e2e.harness import BareAppTestCase, app_window_id, wait_for, window_size


class ShellTest(BareAppTestCase):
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


if __name__ == "__main__":
    unittest.main()
