#!/usr/bin/env python3
"""The real program on a real X server under a window manager: at its stored place on a large
screen, and wholly on a 640x480 screen at scale factor 2, where the stored window would reach
off the screen.

Runs inside a network namespace of its own (tests/netns-run.sh). Skips (77) without Xvfb,
xdotool, xwininfo or openbox.
"""
import re
import subprocess
import sys
import time

from x_session import (PATIENCE, SKIP, have_tools, run, start_window_manager, stop,
                       wait_for_window, x_session)

CASES = [
    # screen, scale factor, expected outer rectangle in device pixels (None: on the screen)
    ("1024x768x24", "1", (194, 223, 336, 480)),
    ("640x480x24", "2", None),
]


def outer_rectangle(env, window):
    """The framed window's rectangle on the root window, as the window manager placed it."""
    info = run(env, "xwininfo", "-id", window)
    field = lambda label: int(re.search(label + r":\s+(-?\d+)", info).group(1))
    x, y = field("Absolute upper-left X"), field("Absolute upper-left Y")
    width, height = field("Width"), field("Height")
    extents = run(env, "xprop", "-id", window, "_NET_FRAME_EXTENTS")
    left, right, top, bottom = (
        [int(v) for v in re.findall(r"\d+", extents.split("=", 1)[1])]
        if "=" in extents else [0, 0, 0, 0])
    return x - left, y - top, width + left + right, height + top + bottom


def one_case(program, size, scale, expected):
    with x_session(size, dpi=96, QT_SCALE_FACTOR=scale) as env:
        manager = start_window_manager(env)
        if manager is None:
            print("FAIL: the window manager did not come up")
            return False
        app = None
        try:
            app = subprocess.Popen([program], env=env)
            return placed_on_screen(env, app, size, scale, expected)
        finally:
            stop(app)
            stop(manager, grace=PATIENCE)


def placed_on_screen(env, app, size, scale, expected):
    window = wait_for_window(env, "Form1", app)
    if window is None:
        print(f"FAIL: {size} at scale {scale}: no window Form1")
        return False
    width, height = (int(v) for v in size.split("x")[:2])
    # The frame's size is told a little after the first show, and the window then takes
    # its final place: wait until it holds still.
    rect, last, settled = None, None, time.monotonic() + 1.0
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline:
        rect = outer_rectangle(env, window)
        if rect != last:
            last, settled = rect, time.monotonic() + 1.0
        elif time.monotonic() > settled:
            break
        time.sleep(0.1)
    x, y, w, h = rect
    on_screen = x >= 0 and y >= 0 and x + w <= width and y + h <= height
    if expected is not None and rect != expected:
        print(f"FAIL: {size} at scale {scale}: window at {rect}, expected {expected}")
        return False
    if not on_screen:
        print(f"FAIL: {size} at scale {scale}: window at {rect} reaches off the screen")
        return False
    print(f"PASS: {size} at scale {scale}: window at {rect}")
    return True


def main():
    program = sys.argv[1]
    if not have_tools("Xvfb", "xdotool", "xwininfo", "xprop", "openbox"):
        return SKIP
    results = [one_case(program, *case) for case in CASES]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
