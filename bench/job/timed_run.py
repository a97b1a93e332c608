#!/usr/bin/env python3
"""Times commands from start to exit, as a user waits for them.

    timed_run.py LINES -- COMMAND [ARGS...] [--- COMMAND [ARGS...]]...

Runs the commands one after the other, each started from this process (no
shell in between), and prints each one's seconds from start to exit on one
line. The first command's standard output is read as it comes, each line
written to LINES with the seconds since that command started, so a script can
time the stretch between two of its lines; the other commands' output
and errors are dropped. The clock starts before the command is started and stops once it
has exited: the reader's own start and exit (a pipeline through an
interpreter would add them) are not part of it. Exits 1 if a command fails.
"""
import os
import subprocess
import sys
import time


def ordinary_priority():
    # The timer may run at real-time priority, so that on a busy machine it
    # stamps each line when it comes; what it times runs as anything else
    # would.
    if os.sched_getscheduler(0) != os.SCHED_OTHER:
        os.sched_setscheduler(0, os.SCHED_OTHER, os.sched_param(0))


def split_commands(argv):
    commands, current = [], []
    for word in argv:
        if word == "---":
            commands.append(current)
            current = []
        else:
            current.append(word)
    commands.append(current)
    return [c for c in commands if c]


def main():
    if len(sys.argv) < 4 or sys.argv[2] != "--":
        sys.exit(__doc__)
    lines_path = sys.argv[1]
    elapsed = []
    failed = False
    for index, command in enumerate(split_commands(sys.argv[3:])):
        if index == 0:
            with open(lines_path, "w") as lines:
                start = time.perf_counter()
                child = subprocess.Popen(command, stdout=subprocess.PIPE, text=True, preexec_fn=ordinary_priority)
                for line in child.stdout:
                    lines.write("%.6f %s\n" % (time.perf_counter() - start, line.rstrip("\n")))
                status = child.wait()
                elapsed.append(time.perf_counter() - start)
        else:
            start = time.perf_counter()
            status = subprocess.call(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     preexec_fn=ordinary_priority)
            elapsed.append(time.perf_counter() - start)
        failed = failed or status != 0
    print(" ".join("%.6f" % e for e in elapsed))
    sys.exit(1 if failed else 0)


main()
