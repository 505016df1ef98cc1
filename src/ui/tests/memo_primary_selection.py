#!/usr/bin/env python3
"""The real program's log and the X11 primary selection, driven as a user drives it.

    memo_primary_selection.py UDPCHAT

Runs on an X server of the test's own (with_xvfb.py) inside a network namespace of its own
(tests/netns-run.sh). A selection made in the log by mouse or keyboard becomes the primary
selection; a middle click pastes the primary selection where it was clicked. Skips (77)
without xdotool or xclip.
"""
import subprocess
import sys
import time

from x_session import PATIENCE, SKIP, have_tools, run, stop, wait_for_window, wait_until
from x_session import xdotool as xdotool_in


def xdotool(*args):
    return xdotool_in(None, *args)


def primary():
    return run(None, "xclip", "-o", "-selection", "primary")


def expect_primary(expected, step):
    if not wait_until(lambda: primary() == expected, interval=0.1):
        print(f"FAIL: {step}: primary selection is {primary()!r}, expected {expected!r}")
        return False
    return True


def main():
    program = sys.argv[1]
    if not have_tools("xdotool", "xclip"):
        return SKIP
    app = subprocess.Popen([program])
    owner = None
    try:
        window = wait_for_window(None, "Form1", app)
        if window is None:
            print(f"FAIL: no window Form1 (exit status {app.poll()})")
            return 1
        xdotool("windowactivate", "--sync", window)
        time.sleep(0.5)
        # "Memo1" is the log's first line, at its top left corner.
        xdotool("mousemove", "--window", window, "12", "7", "click", "--repeat", "2", "1")
        if not expect_primary("Memo1", "double click on the first word"):
            return 1

        xdotool("key", "ctrl+End")
        xdotool("type", " abc")
        xdotool("key", "shift+Left", "shift+Left", "shift+Left")
        if not expect_primary("abc", "Shift+Left three times"):
            return 1

        # Another program owns the primary selection now; a middle click at the line's start
        # pastes it there.
        owner = subprocess.Popen(["xclip", "-i", "-selection", "primary"],
                                 stdin=subprocess.PIPE, text=True)
        owner.communicate("pasted", timeout=PATIENCE)
        if not wait_until(lambda: primary() == "pasted", interval=0.1):
            print("FAIL: xclip did not come to own the primary selection")
            return 1
        xdotool("mousemove", "--window", window, "3", "7", "click", "2")
        time.sleep(0.3)
        xdotool("key", "ctrl+a")  # selecting everything offers it as the primary selection
        if not expect_primary("pastedMemo1 abc", "middle click at the start of the line"):
            return 1
        print("PASS: selections become the primary selection, a middle click pastes it")
        return 0
    finally:
        stop(app, grace=PATIENCE)
        stop(owner)


if __name__ == "__main__":
    sys.exit(main())
