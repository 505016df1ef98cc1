#!/usr/bin/env python3
"""The real program idle with its window shown and another window focused, as when the user
works elsewhere: the only thread that wakes is the address watcher, for its check twice a
second. No caret blinks, no frame clock ticks, no listener's wait runs out, and nothing wakes
after a few datagrams have come and gone either.

Wake-ups are the voluntary context switches of every thread (/proc/PID/task/*/status), over a
few seconds: a thread that sleeps and is woken. The involuntary ones are the scheduler taking the
core from a running thread, which a busy machine (a parallel test run) does to a check that would
otherwise finish in one go. Run inside namespaces of its own (network and name service). Skips (77) without Xvfb,
xdotool, openbox or xmessage.
"""
import socket
import subprocess
import sys
import time

from x_session import (SKIP, have_tools, stop, switches_over, wait_for_window,
                       window_manager_or_skip, x_session, xdotool)

SECONDS = 4
# The watcher checks every 500 ms; a little over for a check that lands twice at the edges.
WATCHER_PER_SECOND = 2


def check(label, woken, failures):
    total = sum(woken.values())
    busiest = max(woken.values())
    # Everything but the busiest thread (the watcher) sleeps; the watcher wakes for its checks.
    others = total - busiest
    ok = busiest <= WATCHER_PER_SECOND * SECONDS + 2 and others <= 1
    print(f"{'PASS' if ok else 'FAIL'}: {label}: {total} wake-ups in {SECONDS} s: {woken}",
          flush=True)
    if not ok:
        failures.append(label)


def main():
    program = sys.argv[1]
    if not have_tools("Xvfb", "xdotool", "openbox", "xprop", "xmessage"):
        return SKIP
    failures = []
    with x_session() as env:
        manager = window_manager_or_skip(env)
        if manager is None:
            return SKIP
        app = subprocess.Popen([program], env=env)
        other = None
        try:
            window = wait_for_window(env, "Form1", app)
            if not window:
                print("FAIL: the window did not come up")
                return 1
            # Another program's window takes the focus.
            other = subprocess.Popen(["xmessage", "-name", "elsewhere", "elsewhere"], env=env)
            holder = wait_for_window(env, "elsewhere", other)
            if not holder:
                print("FAIL: the other window did not come up")
                return 1
            xdotool(env, "windowactivate", "--sync", holder)
            time.sleep(1.0)  # start-up settles
            check("idle after start", switches_over(app.pid, SECONDS), failures)

            # A few datagrams come and go: the log paints them, the listener hands them over,
            # and then everything sleeps again.
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as peer:
                for i in range(50):
                    peer.sendto(f"datagram {i}\0".encode(), ("127.0.0.1", 7000))
                    time.sleep(0.002)
            time.sleep(1.5)
            check("idle after datagrams", switches_over(app.pid, SECONDS), failures)
        finally:
            stop(other, app, manager)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
