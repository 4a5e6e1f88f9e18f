#!/usr/bin/env python3
"""Stamps lines with the wall-clock time they were seen, in milliseconds since the epoch (as `date +%s%3N`).

    bench/stamp_lines.py FILE...

Follows each FILE from its start as it grows (one that does not exist yet is waited for) and appends every
whole line it gains to FILE.stamped as "MILLISECONDS LINE", until SIGTERM or SIGINT; then it takes what is
left and stops. Lines are seen within about 20 ms of their being written: the benchmarks use this to time what
a launcher's log and events say (a host dropped, the next byte) more finely than the log's own seconds.
"""

import os
import signal
import sys
import time


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: stamp_lines.py FILE...")
    followed = {path: {"in": None, "rest": b"", "out": None} for path in sys.argv[1:]}
    stopping = []
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stopping.append(True))

    def take():
        now = int(time.time() * 1000)
        for path, state in followed.items():
            if state["in"] is None:
                try:
                    state["in"] = open(path, "rb")
                except FileNotFoundError:
                    continue
            data = state["in"].read()
            if not data:
                continue
            lines = (state["rest"] + data).split(b"\n")
            state["rest"] = lines.pop()
            if state["out"] is None:
                state["out"] = open(path + ".stamped", "ab")
            for line in lines:
                state["out"].write(b"%d %s\n" % (now, line))
            state["out"].flush()

    while not stopping:
        take()
        time.sleep(0.02)
    take()
    for state in followed.values():
        for f in (state["in"], state["out"]):
            if f is not None:
                f.close()


if __name__ == "__main__":
    main()
