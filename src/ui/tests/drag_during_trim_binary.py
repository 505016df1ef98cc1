#!/usr/bin/env python3
"""A selection dragged in the real program's log while a flood makes the log drop the dragged
lines: the program must live through the drop and end with status 0 when closed.

    drag_during_trim_binary.py UDPCHAT

The log's budget follows the process's data limit, so a low RLIMIT_DATA (set with prlimit)
makes a flood of 8 KB datagrams trim within a fraction of a second, while the drag's own
event loop runs and delivers the datagrams. Runs on a private X server with a window manager,
inside namespaces of its own (network and name service): the flood goes to 127.0.0.1:7000 of
the test's own namespace. Skips (77) without Xvfb, xdotool, openbox or prlimit.
"""
import socket
import subprocess
import sys
import time

from x_session import (PATIENCE, SKIP, have_tools, stop, wait_for_window,
                       window_manager_or_skip, x_session, xdotool)

# A quarter of this is the log's budget, 40 MB: a few thousand 8 KB datagrams fill it. The
# program itself needs under 50 MB of data, and a trim's compaction up to twice the budget.
DATA_LIMIT = 160 * 1024 * 1024
ROUNDS = 3
FLOOD_DATAGRAMS = 20000  # 160 MB of payload: the log trims several times over
FLOOD_SECONDS = 5.0
# In the log's client area: the first line "Memo1" is the top row, the received lines follow,
# each sender line wrapped over two rows. Rows 1 to 4 are selected; this point is inside them
# whatever the font's row height between 12 and 16 pixels.
PRESS = (40, 40)
DROP = (60, 400)


def send(sock, payload):
    try:
        sock.sendto(payload, ("127.0.0.1", 7000))
    except OSError:
        pass  # a full socket buffer: the flood only needs most of it to arrive


def flood(sock):
    filler = b"x" * 8180
    deadline = time.monotonic() + FLOOD_SECONDS
    for i in range(FLOOD_DATAGRAMS):
        if i % 256 == 0 and time.monotonic() > deadline:
            break
        send(sock, b"f%07d" % i + filler[:8192 - 8])


def drag_round(env, window, sock, app, number):
    """Selects received lines at the top of the log, drags them, floods while the drag is
    held, and drops them further down. Whether the program is still running afterwards."""
    for i in range(3):
        send(sock, b"seed %d.%d\0" % (number, i))
    time.sleep(0.5)
    xdotool(env, "windowactivate", "--sync", window)
    # Only the first lines on screen: the view shows the top of the log.
    xdotool(env, "mousemove", "--window", window, "3", "7", "click", "1")
    xdotool(env, "key", "ctrl+Home", "Down", "Home",
            "shift+Down", "shift+Down", "shift+Down", "shift+Down")
    time.sleep(0.3)
    xdotool(env, "mousemove", "--window", window, *map(str, PRESS))
    xdotool(env, "mousedown", "1")
    # Past the toolkit's drag distance, in steps, as a hand moves: the drag begins.
    for step in range(1, 6):
        xdotool(env, "mousemove", "--window", window, str(PRESS[0] + 2 * step),
                str(PRESS[1] + 6 * step))
        time.sleep(0.05)
    flood(sock)
    time.sleep(0.5)
    for step in range(1, 6):
        xdotool(env, "mousemove", "--window", window, str(DROP[0]),
                str(PRESS[1] + (DROP[1] - PRESS[1]) * step // 5))
        time.sleep(0.05)
    xdotool(env, "mouseup", "1")
    deadline = time.monotonic() + 1.0
    while app.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    return app.poll() is None


def sanitized(program):
    """Whether the program carries a sanitizer's runtime, whose shadow memory alone is far
    more than any data limit that would make the log trim soon."""
    with open(program, "rb") as binary:
        text = binary.read()
    return b"__asan_init" in text or b"__tsan_init" in text


def main():
    program = sys.argv[1]
    if not have_tools("Xvfb", "xdotool", "openbox", "prlimit"):
        return SKIP
    if sanitized(program):
        print("SKIP: a sanitizer build cannot start under a lowered data limit")
        return SKIP
    with x_session(dpi=96) as env:
        manager = window_manager_or_skip(env)
        if manager is None:
            return SKIP
        app = subprocess.Popen(["prlimit", f"--data={DATA_LIMIT}", program], env=env)
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            window = wait_for_window(env, "Form1", app)
            if window is None:
                print(f"FAIL: no window Form1 (exit status {app.poll()})")
                return 1
            for number in range(1, ROUNDS + 1):
                if not drag_round(env, window, sock, app, number):
                    print(f"FAIL: the program ended in round {number}, status {app.returncode}"
                          " (a negative status is the signal that killed it)")
                    return 1
            xdotool(env, "windowactivate", "--sync", window)
            xdotool(env, "key", "--clearmodifiers", "alt+F4")
            try:
                status = app.wait(timeout=PATIENCE)
            except subprocess.TimeoutExpired:
                print("FAIL: the program did not end when its window was closed")
                return 1
            if status != 0:
                print(f"FAIL: exit status {status} after closing the window")
                return 1
            print(f"PASS: {ROUNDS} drags while the log trimmed the dragged lines; exit status 0")
            return 0
        finally:
            sock.close()
            stop(app)
            stop(manager)


if __name__ == "__main__":
    sys.exit(main())
