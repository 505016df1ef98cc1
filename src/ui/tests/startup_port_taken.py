#!/usr/bin/env python3
"""The real program started while port 7000 is taken, on a private X server.

Runs inside a network namespace of its own (tests/netns-run.sh), so the port taken here is
nobody else's. Expected: exactly one error box captioned "udpchat", no window "Form1" at any
time, and exit status 0 once the box is answered, whatever the command line says. Skips (77)
without Xvfb or xdotool.
"""
import os
import select
import shutil
import socket
import subprocess
import sys
import time

SKIP = 77
PATIENCE = 30.0  # seconds; generous for a sanitizer build on a busy machine


def xdotool(env, *args):
    result = subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True,
                            timeout=PATIENCE)
    return [line for line in result.stdout.split() if line]


def windows_named(env, name):
    return xdotool(env, "search", "--onlyvisible", "--name", f"^{name}$")


def start_x_server():
    # Only the abstract socket, which belongs to this network namespace: no program outside
    # the namespace can open a window on this server, and none of ours reaches another one.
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
    program = sys.argv[1]
    for tool in ("Xvfb", "xdotool"):
        if not shutil.which(tool):
            print(f"SKIP: {tool} is not installed")
            return SKIP

    blocker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    blocker.bind(("0.0.0.0", 7000))

    server, display = start_x_server()
    env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb")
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
        if app.poll() is None:
            app.kill()
            app.wait()
        server.terminate()
        server.wait()
        blocker.close()


if __name__ == "__main__":
    sys.exit(main())
