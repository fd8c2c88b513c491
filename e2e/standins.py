"""The local world the real app runs against in end-to-end tests and the demo: the studio
simulator, the sign-in service and the cloud gateway on loopback, the companion tools and the
opener stub, all under one throwaway HOME."""
from __future__ import annotations

import json
import os
import subprocess
import sys
import urllib.request
from pathlib import Path

from e2e.harness import ROOT, Processes, TempHome, wait_for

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

    # -- services
    def start_services(self, codes_to_terminal: bool = False):
        # In the interactive demo the sign-in service prints its e-mailed codes to the terminal.
        signin_out = None if codes_to_terminal else self._log("signin")
        self.procs.start([PYTHON, str(DEV / "signin" / "server.py"), "--port", str(SIGNIN_PORT)],
                         env=self.env(), stdout=signin_out, stderr=subprocess.STDOUT)
        self.procs.start([PYTHON, str(DEV / "cloud" / "gateway.py"), "--port", str(GATEWAY_PORT),
                          "--auth-url", AUTH_URL], env=self.env(), stdout=self._log("gateway"), stderr=subprocess.STDOUT)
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
        self.procs.start(args, env=self.env(), stdout=self._log("studio"), stderr=subprocess.STDOUT)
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


import urllib.error  # noqa: E402  (used by _answers)
import urllib.parse  # noqa: E402
