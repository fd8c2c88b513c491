"""The one table bench/run prints at the end: each benchmark script records its rows into the
file named by BENCH_ROWS (one JSON object a line); bench/rows.py then prints them all.
  python3 bench/rows.py FILE"""
import json
import os
import sys


def record(row: str, ours: float, peer: float | None, goal: float, unit: str = "", lower_is_met: bool = True,
           ratio: float | None = None):
    """One row: ours against peer (ratio ours/peer, unless given), or, without a peer, ours against
    an absolute goal. Printed as well when BENCH_ROWS is not set, so a script alone shows it."""
    if ratio is None and peer:
        ratio = ours / peer
    value = ratio if peer is not None or ratio is not None else ours
    met = value <= goal if lower_is_met else value >= goal
    entry = {"row": row, "ours": ours, "peer": peer, "ratio": ratio, "goal": goal, "unit": unit, "met": met}
    path = os.environ.get("BENCH_ROWS")
    if path:
        with open(path, "a") as f:
            f.write(json.dumps(entry) + "\n")
    return entry


def fmt(value):
    if value is None:
        return "-"
    return f"{value:.3f}" if abs(value) < 10 else f"{value:.1f}"


def print_table(entries):
    print(f"{'row':<76} {'ours':>10} {'peer':>10} {'ratio':>7} {'goal':>9}  met?")
    for e in entries:
        label = f"{e['row']} ({e['unit']})" if e["unit"] else e["row"]
        print(f"{label:<76} {fmt(e['ours']):>10} {fmt(e['peer']):>10} {fmt(e['ratio']):>7} "
              f"{'<= ' + format(e['goal'], 'g'):>9}  {'yes' if e['met'] else 'NO'}")


if __name__ == "__main__":
    with open(sys.argv[1]) as f:
        print_table([json.loads(line) for line in f if line.strip()])
