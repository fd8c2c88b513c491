#!/usr/bin/env python3
"""Runs the app under a private Xvfb until its page has painted, writes a screenshot, stops."""
import argparse
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from e2e.harness import Display, Processes, Session, TempHome  # noqa: E402


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--screenshot", required=True)
    args = parser.parse_args()
    procs = Processes()
    home = TempHome()
    try:
        display = Display(procs, window_manager=True)
        session = Session(procs, display, home.env())
        session.wait_css(".studio-bar")
        display.screenshot(Path(args.screenshot))
        session.close()
    finally:
        procs.stop_all()
        home.cleanup()
    print(f"screenshot written to {args.screenshot}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
