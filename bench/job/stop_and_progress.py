#!/usr/bin/env python3
"""Runs one `nullvane-cli wipe` on a terminal of its own, times every redraw
of its progress line and every log line, presses Ctrl-C after STOP_AFTER
seconds of the fill, and prints, as "name value" lines:

  stop_to_canceled   seconds from the Ctrl-C to the "Canceled." line
  progress_max_gap   the longest wait between two progress redraws of the fill
  progress_median_gap
  progress_redraws   how many there were

usage: stop_and_progress.py STOP_AFTER nullvane-cli wipe X ...
"""
import os
import pty
import re
import select
import signal
import statistics
import sys
import time


def main():
    stop_after = float(sys.argv[1])
    argv = sys.argv[2:]
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(argv[0], argv)
    buffer = b""
    fill_started = None
    stopped_at = None
    canceled_at = None
    redraws = []
    deadline = time.monotonic() + 600
    while time.monotonic() < deadline:
        if fill_started and stopped_at is None and time.monotonic() - fill_started >= stop_after:
            stopped_at = time.monotonic()
            os.kill(pid, signal.SIGINT)
        ready, _, _ = select.select([fd], [], [], 0.02)
        if not ready:
            continue
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        now = time.monotonic()
        buffer += chunk
        # Log lines end in "\n"; progress redraws start with "\r[".
        while True:
            m = re.search(rb"\r\n|\n|\r(?=\[)", buffer)
            if not m:
                break
            piece, buffer = buffer[: m.start()], buffer[m.end():]
            text = piece.decode("utf-8", "replace").strip("\r")
            if text.startswith("Secure erasing disk"):
                fill_started = now
            elif text == "Canceled.":
                canceled_at = now
            elif text.startswith("[") and fill_started and canceled_at is None and "Erasing" in text:
                redraws.append(now)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    os.waitpid(pid, 0)
    if stopped_at is None or canceled_at is None or len(redraws) < 2:
        print("failed: the fill ended before the stop, or showed no progress", file=sys.stderr)
        return 1
    gaps = [b - a for a, b in zip([fill_started] + redraws, redraws + [stopped_at]) if b <= stopped_at]
    print("stop_to_canceled %.3f" % (canceled_at - stopped_at))
    print("progress_max_gap %.3f" % max(gaps))
    print("progress_median_gap %.3f" % statistics.median(gaps))
    print("progress_redraws %d" % len(redraws))
    return 0


if __name__ == "__main__":
    sys.exit(main())
