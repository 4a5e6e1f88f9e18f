"""Processes the Python tests start: the local service, started once it listens, and stopping any process."""

import queue
import subprocess
import threading
import time
from pathlib import Path


def stop(process, grace=30):
    """Ends a process that still runs: asked first, killed after `grace` seconds."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def start_service(command, log_file, timeout):
    """Starts the local service with `command` and returns its process once it says it listens. Its output goes
    to `log_file` as it comes; when it ends or stays silent for `timeout` seconds first, it is stopped and the
    failure shows that output."""
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = queue.Queue()

    def read():
        with open(log_file, "w") as log:
            for line in process.stdout:
                log.write(line)
                log.flush()
                lines.put(line)
        lines.put(None)

    threading.Thread(target=read, daemon=True).start()
    deadline = time.monotonic() + timeout
    while True:
        try:
            line = lines.get(timeout=max(deadline - time.monotonic(), 0.1))
        except queue.Empty:
            line = None
        if line is None:
            stop(process)
            raise AssertionError("devservice did not start listening:\n" + Path(log_file).read_text(errors="replace"))
        if line.startswith("listening "):
            return process
