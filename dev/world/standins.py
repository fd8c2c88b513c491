"""The local world the real app runs against in the demo and the end-to-end tests: the studio
simulator, the sign-in service and the cloud gateway on loopback, the companion tools and the
opener stub, all under one throwaway HOME."""
from __future__ import annotations

import json
import os
import signal
import sqlite3
import subprocess
import sys
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

from dev.world.display import Display
from dev.world.driver import Session
from dev.world.procs import DEMO_APP, ROOT, Processes, TempHome, wait_for

# Fixed loopback ports, compiled into the demo build (cmake/demo-settings.cmake); another pair
# can be used with a build configured to match.
GATEWAY_PORT = int(os.environ.get("TAVLO_DEMO_GATEWAY_PORT", "47311"))
SIGNIN_PORT = int(os.environ.get("TAVLO_DEMO_SIGNIN_PORT", "47312"))
SERVICE_ORIGIN = f"http://127.0.0.1:{GATEWAY_PORT}"
AUTH_URL = f"http://127.0.0.1:{SIGNIN_PORT}"
PUBLISHABLE_KEY = "sb_publishable_tavlo_local_dev_standin_key_001"
DEV = ROOT / "dev"
PYTHON = "/usr/bin/python3" if Path("/usr/bin/python3").exists() else sys.executable

# The demo build's settings: the page and the shell point at the stand-ins above.
DEMO_CMAKE_ARGS = [
    f"-DTAVLO_SERVICE_ORIGIN={SERVICE_ORIGIN}",
    f"-DTAVLO_AUTH_URL={AUTH_URL}",
    "-DTAVLO_AUTH_DOMAIN=auth.tavlo.example",
    f"-DTAVLO_AUTH_PUBLISHABLE_KEY={PUBLISHABLE_KEY}",
]


def agent_project(home: Path) -> Path:
    return home / "Documents" / "Image-Line" / "FL Studio" / "Projects" / "Ravik Agent.flp"


class StandIns:
    def __init__(self, procs: Processes, home: TempHome, log_dir: Path | None = None):
        self.procs = procs
        self.home = home
        self.log_dir = log_dir or home.root / "logs"
        self.log_dir.mkdir(parents=True, exist_ok=True)
        # A folder holding only the opener stub: the app finds xdg-open there, but no companion
        # tool, so tool discovery sees exactly what one-click setup installed.
        self.opener_dir = home.root / "opener-bin"
        self.opener_dir.mkdir(exist_ok=True)
        link = self.opener_dir / "xdg-open"
        if not link.exists():
            link.symlink_to(DEV / "bin" / "xdg-open")
        self.opener_log = home.root / "opener.jsonl"

    # -- environment of the app and of the tools
    def env(self, extra: dict | None = None) -> dict:
        env = self.home.env({
            "PATH": f"{self.opener_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}",
            "TAVLO_INSTALL_SCRIPT": str(DEV / "bin" / "tavlo-dev-install.sh"),
            "TAVLO_OPENER_LOG": str(self.opener_log),
            "RAVIK_KERNEL_ROOT": str(self.home.root / "kernel"),
        })
        env.pop("RAVIK_AGENT_PROJECT", None)
        env.update(extra or {})
        return env

    def _log(self, name: str):
        return open(self.log_dir / f"{name}.log", "ab")

    def _start_logged(self, name: str, args: list, to_terminal: bool = False):
        if to_terminal:
            return self.procs.start(args, env=self.env(), stdout=None, stderr=subprocess.STDOUT)
        with self._log(name) as out:  # the child has its own copy of the descriptor
            return self.procs.start(args, env=self.env(), stdout=out, stderr=subprocess.STDOUT)

    # -- services
    def start_services(self, codes_to_terminal: bool = False):
        # In the interactive demo the sign-in service prints its e-mailed codes to the terminal.
        self._start_logged("signin", [PYTHON, str(DEV / "signin" / "server.py"), "--port", str(SIGNIN_PORT)],
                           to_terminal=codes_to_terminal)
        self._start_logged("gateway", [PYTHON, str(DEV / "cloud" / "gateway.py"), "--port", str(GATEWAY_PORT),
                                       "--auth-url", AUTH_URL])
        wait_for(lambda: self._answers(f"{AUTH_URL}/dev/last-code?email=nobody@tavlo.example"), 30, message="sign-in service")
        wait_for(lambda: self._answers(f"{SERVICE_ORIGIN}/dev/requests"), 30, message="cloud gateway")

    @staticmethod
    def _answers(url: str) -> bool:
        try:
            urllib.request.urlopen(url, timeout=2).close()
            return True
        except urllib.error.HTTPError:
            return True
        except OSError:
            return False

    def start_studio(self, project: Path | None = None):
        args = [PYTHON, str(DEV / "studio" / "studio.py"), "serve"]
        if project is not None:
            args += ["--project", str(project)]
        self._start_logged("studio", args)
        self.studio("wait-ready", "--timeout", "30")

    def install_companion(self):
        """What one-click setup would do: the launchers, the bridge and the agent project."""
        subprocess.run([PYTHON, str(DEV / "bin" / "ravik-install")], env=self.env(), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    # -- looking inside
    def studio(self, *args: str) -> str:
        return subprocess.run([PYTHON, str(DEV / "studio" / "studio.py"), *args], env=self.env(), check=True,
                              capture_output=True, text=True).stdout

    def studio_state(self) -> dict:
        return json.loads(self.studio("state"))

    def last_code(self, email: str) -> str | None:
        with urllib.request.urlopen(f"{AUTH_URL}/dev/last-code?email={urllib.parse.quote(email)}", timeout=5) as r:
            return json.loads(r.read()).get("code")

    def gateway_requests(self) -> list[dict]:
        with urllib.request.urlopen(f"{SERVICE_ORIGIN}/dev/requests", timeout=5) as r:
            data = json.loads(r.read())
        return data.get("requests", data) if isinstance(data, dict) else data

    def opener_calls(self) -> list[str]:
        if not self.opener_log.exists():
            return []
        return [json.loads(line)["arg"] for line in self.opener_log.read_text().splitlines() if line.strip()]

    def turn_requests(self) -> list[dict]:
        """The bodies of the turns the gateway received, oldest first."""
        return [r["body"] for r in self.gateway_requests() if r.get("path") == "/api/tavlo/turn"]

    def engine_pids(self) -> list[int]:
        """The companion engines (velkor) running for this world's HOME."""
        return processes_of(self.home, lambda argv: any(Path(a).name == "velkor" for a in argv[:2]))

    def app_pids(self, app: Path) -> list[int]:
        """The app processes running for this world's HOME."""
        return processes_of(self.home, lambda argv: bool(argv) and argv[0] == str(app))


def processes_of(home: TempHome, matches) -> list[int]:
    """Pids of this user's processes whose argv satisfies `matches` and whose HOME is `home`:
    other worlds on the machine run the same programs."""
    pids = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            argv = [a.decode(errors="replace") for a in (entry / "cmdline").read_bytes().split(b"\0") if a]
            if not matches(argv):
                continue
            environ = (entry / "environ").read_bytes().split(b"\0")
        except OSError:  # gone meanwhile, or not ours
            continue
        if f"HOME={home.home}".encode() in environ:
            pids.append(int(entry.name))
    return pids


class World:
    """One whole end-to-end world for a test class: a private display with a window manager,
    the stand-in services, optionally the companion and the studio, and the real app (the demo
    build) driven through WebDriver. Everything stops in stop(), also after a failed start."""

    def __init__(self, app_env: dict | None = None):
        self.procs = Processes()
        self.home = TempHome()
        self.standins = StandIns(self.procs, self.home)
        self.app_env = app_env or {}
        self.display: Display | None = None
        self.session: Session | None = None

    def start(self, install: bool = False, studio_project: Path | None | bool = False):
        """Starts the display and the services; with install, the companion as one-click setup
        leaves it; with studio_project a path (or None for a new untitled project), the studio."""
        self.display = Display(self.procs, window_manager=True)
        self.standins.start_services()
        if install:
            self.standins.install_companion()
        if studio_project is not False:
            self.standins.start_studio(studio_project)

    def open_app(self) -> Session:
        self.session = Session(self.procs, self.display, self.standins.env(self.app_env), app=DEMO_APP)
        self.session.wait_css(".studio-bar", 60)
        return self.session

    def close_app(self):
        """Ends the WebDriver session, which closes the app, waits until the app has exited and
        stops its driver: a restart then never meets the old instance."""
        session, self.session = self.session, None
        if session is None:
            return
        if not self.standins.app_pids(DEMO_APP):
            raise AssertionError(f"no process of {DEMO_APP} runs for this world")
        session.close()
        wait_for(lambda: not self.standins.app_pids(DEMO_APP), 30, message="the app to exit")
        try:
            os.killpg(session.driver.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        session.driver.wait(timeout=30)

    def stored_page_items(self) -> dict[str, str]:
        """The page's local storage as WebKit has committed it to disk. WebKit commits a moment
        after each write, and an app that exits before that loses the write, so a restart test
        waits for its item here first."""
        items = {}
        for db in (self.home.root / "data" / "tavlo" / "localstorage").glob("*.localstorage"):
            try:
                con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
            except sqlite3.Error:
                continue
            try:
                for key, value in con.execute("SELECT key, value FROM ItemTable"):
                    items[key] = value.decode("utf-16-le", "replace") if isinstance(value, bytes) else value
            except sqlite3.Error:  # not set up yet
                pass
            finally:
                con.close()
        return items

    def stop(self):
        try:
            if self.session is not None:
                self.session.close()
        finally:
            self.procs.stop_all()
            self.home.cleanup()


def sign_in_with_code(session: Session, standins: StandIns, email: str):
    """Signs the app in with the code the sign-in service e-mails (read from its dev endpoint)."""
    session.wait_css('input[aria-label="Email address"]', 60)
    session.set_value('input[aria-label="Email address"]', email)
    session.click_button("Send Sign-In Code")
    session.wait_css('input[aria-label="6-digit verification code"]')
    code = wait_for(lambda: standins.last_code(email), 30, message="the e-mailed code")
    session.set_value('input[aria-label="6-digit verification code"]', code)
    session.click_button("Verify Code")
    session.wait_css(".empty-studio", 30)
    return code
