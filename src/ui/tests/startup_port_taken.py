#!/usr/bin/env python3
"""The real program started while port 7000 is taken, on a private X server.

Runs inside a network namespace of its own (tests/netns-run.sh), so the port taken here is
nobody else's. Expected: exactly one error box captioned "udpchat", no window "Form1" at any
time, and exit status 0 once the box is answered, whatever the command line says. Skips (77)
without Xvfb or xdotool.
"""
import socket
import subprocess
import sys
import time

from x_session import PATIENCE, SKIP, have_tools, stop, windows_named, x_session, xdotool


def main():
    program = sys.argv[1]
    if not have_tools("Xvfb", "xdotool"):
        return SKIP

    blocker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    blocker.bind(("0.0.0.0", 7000))
    try:
        with x_session() as env:
            return answered_box(env, program)
    finally:
        blocker.close()


def answered_box(env, program):
    # Toolkit options on the command line must change nothing: the program reads none, so the
    # box still comes up on this X server and not on an offscreen one.
    app = subprocess.Popen([program, "-platform", "offscreen", "-display", ":9999"], env=env)
    try:
        boxes = []
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline and app.poll() is None:
            if windows_named(env, "Form1"):
                print("FAIL: the main window was shown although the bind failed")
                return 1
            boxes = windows_named(env, "udpchat")
            if boxes:
                break
            time.sleep(0.1)
        if len(boxes) != 1:
            print(f"FAIL: expected one error box, found {len(boxes)}; exit status {app.poll()}")
            return 1
        if windows_named(env, "Form1"):
            print("FAIL: the main window is shown beside the error box")
            return 1

        box = boxes[0]
        xdotool(env, "windowfocus", "--sync", box)
        xdotool(env, "key", "--window", box, "Return")
        status = app.wait(timeout=PATIENCE)
        if status != 0:
            print(f"FAIL: exit status {status} after the box was answered")
            return 1
        print("PASS: one error box, no main window, exit status 0")
        return 0
    finally:
        stop(app)


if __name__ == "__main__":
    sys.exit(main())
