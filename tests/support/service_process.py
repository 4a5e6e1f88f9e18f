"""Processes the Python tests start: each ends with the test's own process; the local service is started once it
listens; and stopping any process."""

import ctypes
import functools
import os
import queue
import signal
import subprocess
import threading
import time
from pathlib import Path

PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None)


def _end_with(parent):
    # Runs in the child between fork and exec: keep it to these two calls.
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    if os.getppid() != parent:  # the test ended before the call above, and no signal will come
        os._exit(127)


def popen(command, **kwargs):
    """subprocess.Popen for a process that must not outlive the test: the kernel kills it (SIGKILL) when the
    test process ends, however it ends, also when it is killed and its cleanups never run. The kernel ties
    this to the thread that starts it, so start it from the test's own thread."""
    return subprocess.Popen(command, preexec_fn=functools.partial(_end_with, os.getpid()), **kwargs)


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
    process = popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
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
