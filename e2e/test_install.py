"""The Debian package (scripts/package): what it holds, that its menu entry and metainfo
validate, and that the app unpacked from it, away from any clone, starts and shows its page."""
import configparser
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest
from pathlib import Path

from e2e.harness import BUILD, ROOT, Display, Processes, Session, TempHome, wait_for, window_rect

APP_ID = "app.tavlo.Tavlo"
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256, 512)
VERSION = re.search(r"project\(tavlo VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text()).group(1)


def png_size(path: Path) -> tuple[int, int]:
    head = path.read_bytes()[:24]
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", f"{path} is not a PNG"
    return struct.unpack(">II", head[16:24])


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        packages = sorted((BUILD / "packages").glob(f"tavlo_{VERSION}_*.deb"))
        if not packages:
            raise AssertionError(f"no tavlo_{VERSION} package in {BUILD / 'packages'}: run scripts/package first")
        cls.deb = packages[-1]
        # Away from the clone: nothing the app reads may come from the source tree.
        cls.tmp = Path(tempfile.mkdtemp(prefix="tavlo-install-"))
        cls.root = cls.tmp / "root"
        subprocess.run(["dpkg", "-x", str(cls.deb), str(cls.root)], check=True)
        cls.bin = cls.root / "usr" / "bin"

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def field(self, name: str) -> str:
        return subprocess.run(["dpkg-deb", "-f", str(self.deb), name], capture_output=True, text=True,
                              check=True).stdout.strip()

    def test_the_package_holds_the_app_its_entry_icons_and_metainfo(self):
        self.assertEqual(self.field("Package"), "tavlo")
        self.assertEqual(self.field("Version"), VERSION)
        depends = self.field("Depends")
        for library in ("libwebkit2gtk-4.1-0", "libgtk-3-0", "libsecret-1-0", "libc6"):
            self.assertIn(library, depends)
        share = self.root / "usr" / "share"
        for path in (self.bin / "tavlo", self.bin / "tavlo-headless"):
            self.assertTrue(os.access(path, os.X_OK), path)
        self.assertTrue((share / "icons/hicolor/scalable/apps" / f"{APP_ID}.svg").is_file())
        for size in ICON_SIZES:
            self.assertEqual(png_size(share / f"icons/hicolor/{size}x{size}/apps/{APP_ID}.png"), (size, size))
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(share / "applications" / f"{APP_ID}.desktop")
        self.assertEqual(entry["Desktop Entry"]["Categories"], "AudioVideo;Audio;")
        self.assertEqual(entry["Desktop Entry"]["Icon"], APP_ID)
        self.assertEqual(entry["Desktop Entry"]["Exec"], "tavlo")
        metainfo = (share / "metainfo" / f"{APP_ID}.metainfo.xml").read_text()
        self.assertIn(f'<release version="{VERSION}"', metainfo)
        self.assertIn(f"{APP_ID}.desktop", metainfo)

    def test_the_menu_entry_and_metainfo_validate(self):
        share = self.root / "usr" / "share"
        for command in (["desktop-file-validate", str(share / "applications" / f"{APP_ID}.desktop")],
                        ["appstreamcli", "validate", "--no-net", "--pedantic",
                         str(share / "metainfo" / f"{APP_ID}.metainfo.xml")]):
            result = subprocess.run(command, capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertNotIn("error", (result.stdout + result.stderr).lower(), command)

    def test_version_and_help_need_no_display(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        version = subprocess.run([str(self.bin / "tavlo"), "--version"], env=env, cwd=self.tmp,
                                 capture_output=True, text=True, timeout=30)
        self.assertEqual((version.returncode, version.stdout), (0, f"Tavlo {VERSION}\n"), version.stderr)
        usage = subprocess.run([str(self.bin / "tavlo"), "--help"], env=env, cwd=self.tmp,
                               capture_output=True, text=True, timeout=30)
        self.assertEqual(usage.returncode, 0, usage.stderr)
        self.assertIn("--automation", usage.stdout)
        wrong = subprocess.run([str(self.bin / "tavlo"), "--automaton"], env=env, cwd=self.tmp,
                               capture_output=True, text=True, timeout=30)
        self.assertEqual(wrong.returncode, 2)
        self.assertIn("unknown option '--automaton'", wrong.stderr)

    def test_the_unpacked_app_starts_from_its_menu_entry_and_shows_its_page(self):
        procs = Processes()
        home = TempHome()
        self.addCleanup(home.cleanup)
        self.addCleanup(procs.stop_all)
        display = Display(procs, window_manager=False)
        runtime = home.root / "runtime"
        runtime.mkdir(mode=0o700)
        env = home.env({"DISPLAY": display.name, "XDG_RUNTIME_DIR": str(runtime),
                        "PATH": f"{self.bin}:{os.environ.get('PATH', '/usr/bin:/bin')}"})
        # As the menu starts it: the entry's Exec line, found on PATH.
        entry = configparser.ConfigParser(interpolation=None)
        entry.read(self.root / "usr/share/applications" / f"{APP_ID}.desktop")
        app = procs.start(entry["Desktop Entry"]["Exec"].split(), env=env, cwd=home.root)
        wid = wait_for(lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(app.pid), "--name", "^Tavlo$"],
                                              env=env, capture_output=True, text=True).stdout.split(), 60,
                       message="the installed app's window")[0]
        self.assertEqual(window_rect(display, wid)[2:], (430, 840))
        procs.stop_all()

        # The page itself, driven through WebDriver on the unpacked binary.
        procs = Processes()
        self.addCleanup(procs.stop_all)
        display = Display(procs, window_manager=False)
        session = Session(procs, display, home.env({"XDG_RUNTIME_DIR": str(runtime)}), app=self.bin / "tavlo")
        self.addCleanup(session.close)
        session.wait_css(".studio-bar", 60)
        self.assertEqual(session.url(), "tavlo://app/index.html")


if __name__ == "__main__":
    unittest.main()
