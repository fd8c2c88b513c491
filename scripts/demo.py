#!/usr/bin/env python3
"""The Tavlo demo: the studio simulator, the sign-in service and the cloud gateway on loopback,
the stand-in companion tools and opener, and the sidebar built against them.

With a display the sidebar opens for a person; everything stops when it closes or on Ctrl+C.
Without one, the same world runs under a private Xvfb: the demo signs in with an e-mailed code,
runs one-click setup, opens the agent project, drives one full turn, and writes screenshots."""
from __future__ import annotations

import argparse
import os
import signal
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
from dev.world.display import Display  # noqa: E402
from dev.world.driver import Session  # noqa: E402
from dev.world.procs import DEMO_APP, Processes, TempHome, wait_for  # noqa: E402
from dev.world.standins import StandIns, sign_in_with_code  # noqa: E402

DEMO_EMAIL = "producer@tavlo.example"
SETUP_DRAWER = '//section[@aria-label="FL Studio Setup"]'
STARTER = "808 trap bounce in F minor at 142 BPM and render 4 bars"


def run_setup(session: Session):
    session.click(".status-pill")
    session.click_button("Set Up FL Studio Automatically", within=SETUP_DRAWER)
    session.wait_text(".status-pill", "Open Ravik Agent.flp", 120)
    session.click_button("Open Ravik Agent.flp", within=SETUP_DRAWER)
    session.click_button("Re-check", within=SETUP_DRAWER)
    session.wait_text(".status-pill", "Connected", 60)


def headless(world: StandIns, out: Path) -> list[Path]:
    shots = {
        "signed_out": out / "tavlo-signed-out.png",
        "setup": out / "tavlo-setup-drawer.png",
        "turn": out / "tavlo-finished-turn.png",
    }
    display = Display(world.procs, window_manager=True)
    session = Session(world.procs, display, world.env(), app=DEMO_APP)
    try:
        session.wait_css('input[aria-label="Email address"]', 60)
        session.screenshot(shots["signed_out"])
        sign_in_with_code(session, world, DEMO_EMAIL)
        run_setup(session)
        session.screenshot(shots["setup"])
        session.click_button("Close setup drawer")
        session.click_button(STARTER)
        session.wait_css(".render-player audio", 180)
        wait_for(lambda: session.find_all(".turn-foot") and not session.find_all(".tool-step.running"), 180,
                 message="the turn to finish")
        session.wait_text(".turn-foot", "Revert Turn", 60)
        session.execute("document.querySelector('.render-player')?.scrollIntoView({block: 'center'})")
        session.screenshot(shots["turn"])
    except Exception:
        session.screenshot(out / "tavlo-demo-failure.png")
        print(f"the demo stopped; the screen at that moment: {out / 'tavlo-demo-failure.png'}", file=sys.stderr)
        raise
    finally:
        session.close()
    return list(shots.values())


def interactive(world: StandIns) -> int:
    print("Tavlo demo is running. Sign in with any e-mail address; the sign-in code is printed here.")
    app = subprocess.Popen([str(DEMO_APP)], env=world.env())
    try:
        return app.wait()
    except KeyboardInterrupt:
        app.terminate()
        return app.wait()


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", default=str(ROOT / "demo-out"), help="folder for the demo's home, logs and screenshots")
    parser.add_argument("--headless", action="store_true", help="run under Xvfb even when a display is available")
    args = parser.parse_args()
    out = Path(args.out).resolve()
    out.mkdir(parents=True, exist_ok=True)
    procs = Processes()
    home = TempHome(out / "world")
    world = StandIns(procs, home, log_dir=out / "logs")
    # Ctrl+C and termination stop everything this demo started.
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    try:
        world.start_services(codes_to_terminal=not args.headless and bool(os.environ.get("DISPLAY")))
        world.start_studio()
        if os.environ.get("DISPLAY") and not args.headless:
            return interactive(world)
        shots = headless(world, out)
        for shot in shots:
            print(f"screenshot: {shot}")
        return 0
    except KeyboardInterrupt:
        return 130
    finally:
        procs.stop_all()


if __name__ == "__main__":
    sys.exit(main())
