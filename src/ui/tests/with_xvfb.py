#!/usr/bin/env python3
"""Runs one command on a private X server with Qt's X11 platform, then stops the server.

    with_xvfb.py [--screen-reader] COMMAND [ARGS...]

With --screen-reader, the command also gets a session bus of its own with the accessibility
bus on it, as a desktop with a screen reader running has, and Qt's bridge to it switched on.

The server listens only on its abstract socket, which belongs to the network namespace the
test runs in (tests/netns-run.sh): nothing outside can open a window on it, and the display
number it picks is free. Skips (77) without Xvfb.
"""
import os
import select
import shutil
import subprocess
import sys
import time

SKIP = 77
PATIENCE = 30.0


def start_x_server():
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-nolisten", "unix",
         "-screen", "0", "1024x768x24"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    deadline = time.monotonic() + PATIENCE
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        ready, _, _ = select.select([read_end], [], [], 0.5)
        if ready:
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
    os.close(read_end)
    if not number.strip():
        server.kill()
        raise RuntimeError("Xvfb did not start")
    return server, ":" + number.decode().strip()


def main():
    command = sys.argv[1:]
    screen_reader = command[:1] == ["--screen-reader"]
    if screen_reader:
        command = command[1:]
    launcher = "/usr/libexec/at-spi-bus-launcher"
    needed = ["Xvfb"] + (["dbus-run-session"] if screen_reader else [])
    for tool in needed:
        if not shutil.which(tool):
            print(f"SKIP: {tool} is not installed")
            return SKIP
    if screen_reader and not os.access(launcher, os.X_OK):
        print("SKIP: at-spi2-core is not installed")
        return SKIP
    server, display = start_x_server()
    env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb")
    # A window manager, so that windows become active as on a desktop.
    manager = None
    if shutil.which("openbox"):
        manager = subprocess.Popen(["openbox", "--sm-disable"], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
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
        if manager:
            manager.terminate()
            manager.wait()
        server.terminate()
        server.wait()


if __name__ == "__main__":
    sys.exit(main())
