#!/usr/bin/env python3
"""The real program's log and the X11 primary selection, driven as a user drives it.

    memo_primary_selection.py UDPCHAT

Runs on an X server of the test's own (with_xvfb.py) inside a network namespace of its own
(tests/netns-run.sh). A selection made in the log by mouse or keyboard becomes the primary
selection; a middle click pastes the primary selection where it was clicked. Skips (77)
without xdotool or xclip.
"""
import shutil
import subprocess
import sys
import time

SKIP = 77
PATIENCE = 30.0


def run(*args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=PATIENCE, **kwargs)


def xdotool(*args):
    return run("xdotool", *args).stdout.split()


def primary():
    return run("xclip", "-o", "-selection", "primary").stdout


def wait_for(what, predicate):
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def expect_primary(expected, step):
    try:
        wait_for(f"primary {expected!r}", lambda: primary() == expected)
    except AssertionError:
        print(f"FAIL: {step}: primary selection is {primary()!r}, expected {expected!r}")
        return False
    return True


def main():
    program = sys.argv[1]
    for tool in ("xdotool", "xclip"):
        if not shutil.which(tool):
            print(f"SKIP: {tool} is not installed")
            return SKIP
    app = subprocess.Popen([program])
    owner = None
    try:
        window = wait_for("the window", lambda: xdotool("search", "--onlyvisible", "--name",
                                                          "^Form1$"))[0]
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
        wait_for("xclip to own the selection", lambda: primary() == "pasted")
        xdotool("mousemove", "--window", window, "3", "7", "click", "2")
        time.sleep(0.3)
        xdotool("key", "ctrl+a")  # selecting everything offers it as the primary selection
        if not expect_primary("pastedMemo1 abc", "middle click at the start of the line"):
            return 1
        print("PASS: selections become the primary selection, a middle click pastes it")
        return 0
    finally:
        if app.poll() is None:
            app.terminate()
            try:
                app.wait(timeout=PATIENCE)
            except subprocess.TimeoutExpired:
                app.kill()
                app.wait()
        if owner and owner.poll() is None:
            owner.kill()


if __name__ == "__main__":
    sys.exit(main())
