#!/usr/bin/env python3
"""The real program while a name lookup of its send hangs, on a private X server.

The host box names a host that the name server never answers, with the C library's default
timeouts (five seconds a try, two tries). Pressing "send udp" must not freeze the window:
closing it with Alt+F4, or asking the program to end with SIGTERM, while the lookup still
waits ends the program at once with exit status 0, and nothing is sent. Runs under
resolver-netns-run.sh: the name server on the namespace's loopback is this script's own,
and no lookup leaves the namespace. Skips (77) without Xvfb, xdotool or openbox.
"""
import select
import signal
import socket
import subprocess
import sys
import time

from x_session import (PATIENCE, SEND_BUTTON, SKIP, failed_end, have_tools,
                       run_under_window_manager, stop, wait_for_window, windows_named, xdotool)

HOST_BOX = (224 + 44, 120 + 10)  # Edit2 in the window's client area
# Well inside the first try's five seconds: the lookup is still waiting when the program ends.
END_BOUND = 3.0
PEER_PORT = 7001


def silent_name_server():
    """Takes every question on 127.0.0.1:53 and never answers."""
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(("127.0.0.1", 53))
    return server


def asked_for(server, name, patience):
    """Whether a question for `name` arrives within `patience` seconds."""
    deadline = time.monotonic() + patience
    wanted = b"".join(bytes([len(part)]) + part.encode() for part in name.split("."))
    while time.monotonic() < deadline:
        ready, _, _ = select.select([server], [], [], 0.1)
        if ready and wanted in server.recv(1500).lower():
            return True
    return False


def wait_until_settled(env, window):
    """Until the window has kept its place and size for half a second: once framed, the
    program moves and sizes it to its stored outer size."""
    last, since = None, time.monotonic()
    deadline = since + PATIENCE
    while time.monotonic() < deadline:
        now = xdotool(env, "getwindowgeometry", window)
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= 0.5:
            return
        time.sleep(0.05)


def press_send_to(env, window, host):
    xdotool(env, "mousemove", "--window", window, "--sync", *map(str, HOST_BOX))
    xdotool(env, "click", "1")
    xdotool(env, "key", "ctrl+a")
    xdotool(env, "type", host)
    xdotool(env, "mousemove", "--window", window, "--sync", *map(str, SEND_BUTTON))
    xdotool(env, "click", "1")


def run_case(env, program, server, peer, name, end):
    app = subprocess.Popen([program], env=env)
    try:
        window = wait_for_window(env, "Form1", app)
        if not window:
            return f"{name}: the window did not come up"
        xdotool(env, "windowactivate", "--sync", window)
        wait_until_settled(env, window)
        # The remote port: the peer's, so that a datagram sent after all would be seen.
        press_send_to(env, window, "slow.test")
        if not asked_for(server, "slow.test", PATIENCE):
            return f"{name}: the name never reached the name server"
        begun = time.monotonic()
        end(env, app, window)
        failure = failed_end(app, name, END_BOUND)
        if failure:
            return failure
        took = time.monotonic() - begun
        if windows_named(env, "Form1") or windows_named(env, "udpchat"):
            return f"{name}: a window is left on the display"
        ready, _, _ = select.select([peer], [], [], 0.2)
        if ready:
            return f"{name}: something was sent: {peer.recv(70000)!r}"
        print(f"{name}: ended {took:.2f} s after the request")
        return None
    finally:
        stop(app)


def main():
    program = sys.argv[1]
    if not have_tools("Xvfb", "xdotool", "openbox"):
        return SKIP
    # The C library's default timeouts: five seconds a try, two tries.
    with open("/etc/resolv.conf", "w") as conf:
        conf.write("nameserver 127.0.0.1\n")
    server = silent_name_server()
    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind(("0.0.0.0", 7000 + 1))

    def alt_f4(env, app, window):
        xdotool(env, "key", "alt+F4")

    def sigterm(env, app, window):
        app.send_signal(signal.SIGTERM)

    return run_under_window_manager(
        (name, lambda env, end=end, name=name: run_case(env, program, server, peer, name, end))
        for name, end in (("Alt+F4", alt_f4), ("SIGTERM", sigterm)))

if __name__ == "__main__":
    sys.exit(main())
