"""Files dragged from another application onto the app window: the shell's drag-enter,
drag-leave and drag-drop events with the native paths, next to the page's own DOM drag events."""
import unittest

from e2e.harness import BareAppTestCase, drag_files_onto_app, wait_for

# Records the shell's drag events and the page's DOM drag events in one list, in arrival order.
# While `cancel` is set it stands in for the sidebar's drop zone, which cancels the DOM drag
# events so that the page accepts the drop.
RECORDER = """
window.__drops = {log: [], cancel: true};
window.addEventListener("tavlo-shell-event", e => {
    if (e.detail.event.startsWith("drag-")) window.__drops.log.push({event: e.detail.event, paths: e.detail.payload.paths});
});
for (const type of ["dragenter", "dragover", "drop"]) {
    document.addEventListener(type, e => {
        if (window.__drops.cancel) e.preventDefault();
        if (type === "drop") window.__drops.log.push({event: "dom-drop"});
    }, true);
}
"""

NATIVE = ("drag-enter", "drag-leave", "drag-drop")


class FileDropTest(BareAppTestCase):
    @classmethod
    def prepare_class(cls):
        cls.samples = cls.home.root / "samples"
        cls.samples.mkdir()
        for name in ("kick one.wav", "snare.wav", "hat.wav"):
            (cls.samples / name).write_bytes(b"RIFF\x04\x00\x00\x00WAVE")

    @classmethod
    def after_start(cls):
        cls.session.execute(RECORDER)

    def log(self) -> list[dict]:
        # Fails once the page has been replaced: a navigation would take the recorder with it.
        return self.session.execute("return window.__drops.log.slice()")

    def test_drags_report_enter_then_drop_or_leave_with_the_paths(self):
        cases = [
            # files, released over the window, the page cancels the DOM drag events, shell events
            (["kick one.wav"], True, True, ["drag-enter", "drag-drop"]),
            (["snare.wav", "hat.wav"], True, True, ["drag-enter", "drag-drop"]),
            # Nothing in the page takes the drop: WebKit would open the file instead, which must
            # not replace the page; the shell still reports the drop.
            (["hat.wav"], True, False, ["drag-enter", "drag-drop"]),
            (["snare.wav", "kick one.wav"], False, True, ["drag-enter", "drag-leave"]),
        ]
        expected: list[dict] = []  # the shell events of all drags so far
        for names, release_inside, cancel, events in cases:
            paths = [str(self.samples / name) for name in names]
            msg = f"{names}, {'drop' if release_inside else 'leave'}, cancel={cancel}"
            start = len(self.log())
            self.session.execute("window.__drops.cancel = arguments[0]", cancel)

            accepted = drag_files_onto_app(self.display, paths, 200, 400, drop=release_inside)
            self.assertEqual(accepted, release_inside, msg)

            expected += [{"event": event, "paths": paths} for event in events]
            wait_for(lambda: len([e for e in self.log() if e["event"] in NATIVE]) >= len(expected), 30,
                     message=f"the shell events of {msg}")
            log = self.log()
            # The whole history so far: a late drag-leave after an earlier drop shows up here.
            self.assertEqual([e for e in log if e["event"] in NATIVE], expected, msg)
            page_dropped = any(e["event"] == "dom-drop" for e in log[start:])
            if release_inside and cancel:
                self.assertTrue(page_dropped, f"{msg}: the page got no DOM drop")
            if not release_inside:
                self.assertFalse(page_dropped, msg)
            self.assertEqual(self.session.url(), "tavlo://app/index.html", msg)


if __name__ == "__main__":
    unittest.main()
