"""WebKitWebDriver driving the real app (`tavlo --automation`): what the demo and the tests
use to act as a producer would."""
from __future__ import annotations

import json
import subprocess
import urllib.error
import urllib.request
from pathlib import Path

from dev.world.display import Display, app_window_id
from dev.world.procs import APP, Processes, free_port, wait_for


class WebDriverError(Exception):
    pass


class Session:
    """A WebDriver session on the real app, through WebKitWebDriver."""

    def __init__(self, procs: Processes, display: Display, env: dict, app_args=("--automation",), app: Path = APP):
        self.display = display
        self.port = free_port()
        driver_env = {**env, "DISPLAY": display.name}
        self.driver = procs.start(["WebKitWebDriver", f"--port={self.port}"], env=driver_env)
        self.base = f"http://127.0.0.1:{self.port}"
        wait_for(self._driver_ready, 30, message="WebKitWebDriver")
        caps = {
            "capabilities": {
                "alwaysMatch": {
                    "webkitgtk:browserOptions": {"binary": str(app), "args": list(app_args)},
                }
            }
        }
        value = self._request("POST", "/session", caps)
        self.id = value["sessionId"]

    def _driver_ready(self) -> bool:
        try:
            return bool(self._request("GET", "/status").get("ready", True))
        except (urllib.error.URLError, ConnectionError):
            return False

    def _request(self, method: str, path: str, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=120) as resp:
                payload = json.loads(resp.read() or b"{}")
        except urllib.error.HTTPError as e:
            payload = json.loads(e.read() or b"{}")
            raise WebDriverError(f"{method} {path}: {payload.get('value', payload)}") from None
        return payload.get("value")

    def cmd(self, method: str, path: str, body=None):
        return self._request(method, f"/session/{self.id}{path}", body)

    # -- conveniences
    def execute(self, script: str, *args):
        return self.cmd("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script: str, *args):
        return self.cmd("POST", "/execute/async", {"script": script, "args": list(args)})

    def url(self) -> str:
        return self.cmd("GET", "/url")

    def find(self, css: str) -> str:
        value = self.cmd("POST", "/element", {"using": "css selector", "value": css})
        return next(iter(value.values()))

    def find_all(self, css: str) -> list[str]:
        values = self.cmd("POST", "/elements", {"using": "css selector", "value": css})
        return [next(iter(v.values())) for v in values]

    def click(self, css: str):
        self.cmd("POST", f"/element/{self.find(css)}/click", {})

    def find_xpath(self, xpath: str) -> list[str]:
        values = self.cmd("POST", "/elements", {"using": "xpath", "value": xpath})
        return [next(iter(v.values())) for v in values]

    def button(self, label: str, timeout: float = 30.0, within: str = "") -> str:
        """The first button whose visible text or aria-label is `label`, inside the elements
        that the XPath `within` selects when given (the status pill and the setup drawer both
        have a button reading "Open Ravik Agent.flp")."""
        xpath = f'{within}//button[normalize-space(.)="{label}" or @aria-label="{label}"]'
        return wait_for(lambda: (self.find_xpath(xpath) or [None])[0], timeout, message=f"button {label!r}")

    def click_button(self, label: str, timeout: float = 30.0, within: str = ""):
        # A click on a disabled button is silently dropped (the drawers disable theirs while
        # they load), so wait until it can take the click.
        element = self.button(label, timeout, within)
        wait_for(lambda: self.enabled(element), timeout, message=f"button {label!r} to be enabled")
        self.cmd("POST", f"/element/{element}/click", {})

    def enabled(self, element: str) -> bool:
        return bool(self.cmd("GET", f"/element/{element}/enabled"))

    def set_value(self, css: str, text: str):
        element = self.find(css)
        self.cmd("POST", f"/element/{element}/clear", {})
        self.cmd("POST", f"/element/{element}/value", {"text": text})

    def type(self, css: str, text: str):
        self.cmd("POST", f"/element/{self.find(css)}/value", {"text": text})

    def text(self, css: str) -> str:
        # innerText through script: WebKitWebDriver's element text is empty for some styled
        # elements (buttons with nested spans among them).
        return self.execute("const e = document.querySelector(arguments[0]); return e ? e.innerText : null;", css)

    def attr(self, css: str, name: str):
        return self.cmd("GET", f"/element/{self.find(css)}/attribute/{name}")

    def wait_css(self, css: str, timeout=30.0) -> str:
        return wait_for(lambda: self.find_all(css) and self.find_all(css)[0], timeout, message=f"element {css}")

    def inner_text(self, css: str) -> str:
        """The element's rendered text as the page sees it (innerText). WebDriver's own element
        text skips some visible text: the atoms count an ellipsised flex child, such as the
        status pill's label, as not displayed."""
        return self.cmd("GET", f"/element/{self.find(css)}/property/innerText")

    def inner_texts(self, css: str) -> list[str]:
        return [self.cmd("GET", f"/element/{el}/property/innerText") for el in self.find_all(css)]

    def wait_text(self, css: str, needle: str, timeout=30.0) -> str:
        script = ("return Array.from(document.querySelectorAll(arguments[0]))"
                  ".map(e => e.innerText).find(t => t.includes(arguments[1])) ?? null;")
        return wait_for(lambda: self.execute(script, css, needle), timeout, message=f"text {needle!r} in {css}")

    def screenshot(self, path: Path):
        """The app's window as the X server shows it (WebDriver's own screenshot never returns
        while the page is drawn without GL compositing, as the app draws it)."""
        path.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(["/usr/bin/import", "-window", app_window_id(self.display), str(path)],
                       env=self.display.env(), check=True, timeout=30)

    def close(self):
        try:
            self._request("DELETE", f"/session/{self.id}")
        except Exception:
            pass
