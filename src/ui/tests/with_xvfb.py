#!/usr/bin/env python3
"""Runs one command on a private X server with Qt's X11 platform, then stops the server.

    with_xvfb.py [--screen-reader] COMMAND [ARGS...]

With --screen-reader, the command also gets a session bus of its own with the accessibility
bus on it, as a desktop with a screen reader running has, and Qt's bridge to it switched on.
Both buses live in the session's own runtime folder (x_session), named by its display.

The server listens only on its abstract socket, which belongs to the network namespace the
test runs in (tests/netns-run.sh): nothing outside can open a window on it. Its display number
is one no other server on the machine holds (x_session.start_x_server). Skips (77) without Xvfb.
"""
import os
import shutil
import subprocess
import sys

from x_session import PATIENCE, SKIP, have_tools, start_window_manager, stop, x_session


def main():
    command = sys.argv[1:]
    screen_reader = command[:1] == ["--screen-reader"]
    if screen_reader:
        command = command[1:]
    launcher = "/usr/libexec/at-spi-bus-launcher"
    if not have_tools("Xvfb", *(["dbus-run-session"] if screen_reader else [])):
        return SKIP
    if screen_reader and not os.access(launcher, os.X_OK):
        print("SKIP: at-spi2-core is not installed")
        return SKIP
    with x_session() as env:
        # A window manager, so that windows become active as on a desktop.
        manager = None
        if shutil.which("openbox") and shutil.which("xprop"):
            manager = start_window_manager(env)
        if screen_reader:
            env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
            command = ["dbus-run-session", "--", "sh", "-c",
                       f'{launcher} --launch-immediately & launcher=$!; "$@"; status=$?; '
                       'kill $launcher 2>/dev/null; exit $status', "with_xvfb", *command]
        else:
            # No session bus: the toolkit's screen-reader bridge stays quiet.
            env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:"
        try:
            return subprocess.run(command, env=env, timeout=600).returncode
        finally:
            stop(manager, grace=PATIENCE)


if __name__ == "__main__":
    sys.exit(main())
