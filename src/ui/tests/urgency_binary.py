#!/usr/bin/env python3
"""The taskbar's attention, on a real window manager: three datagrams that come while another
window is active mark the real program's window urgent once (WM_HINTS' urgency flag, and the
EWMH state "demands attention" that openbox keeps), activating the window takes both marks
back, and a datagram that comes while the window is active sets neither.

Watches the window's properties with `xprop -spy`, which prints them once and again at every
change. Runs inside a network namespace of its own (tests/netns-run.sh). Skips (77) without
Xvfb, xdotool, xprop, xmessage or openbox.
"""
import socket
import subprocess
import sys
import time

from x_session import SKIP, have_tools, stop, wait_for_window, wait_until, \
    window_manager_or_skip, x_session, xdotool


def marks(spied):
    """Each state the window's two marks went through, as (urgency flag, demands attention),
    from what xprop -spy printed: a WM_HINTS block or a _NET_WM_STATE line per change."""
    states = []
    urgent = attention = False
    block = None
    for line in spied.splitlines() + ["<end>"]:
        if line.startswith("\t"):
            if block is not None:
                block.append(line)
            continue
        if block is not None:
            urgent = any("urgency hint bit is set" in hint for hint in block)
            block = None
            states.append((urgent, attention))
        if line.startswith("WM_HINTS("):
            block = []
        elif line.startswith("_NET_WM_STATE("):
            attention = "_NET_WM_STATE_DEMANDS_ATTENTION" in line
            states.append((urgent, attention))
    # Consecutive equal states are one: a property written again with the same value.
    return [state for i, state in enumerate(states) if i == 0 or states[i - 1] != state]


def main():
    program = sys.argv[1]
    if not have_tools("Xvfb", "xdotool", "xprop", "xmessage", "openbox"):
        return SKIP
    with x_session(DBUS_SESSION_BUS_ADDRESS="disabled:") as env:
        manager = window_manager_or_skip(env)
        if manager is None:
            return SKIP
        app = other = spy = None
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            app = subprocess.Popen([program], env=env)
            window = wait_for_window(env, "Form1", app)
            other = subprocess.Popen(["xmessage", "another window"], env=env,
                                     stderr=subprocess.DEVNULL)
            elsewhere = wait_for_window(env, "xmessage", other)
            if window is None or elsewhere is None:
                print("FAIL: the window or the other window did not come up")
                return 1
            xdotool(env, "windowactivate", "--sync", elsewhere)
            spy = subprocess.Popen(["xprop", "-spy", "-id", window, "WM_HINTS", "_NET_WM_STATE"],
                                   env=env, stdout=subprocess.PIPE, text=True)
            time.sleep(0.5)
            for _ in range(3):
                sender.sendto(b"while away\0", ("127.0.0.1", 7000))
                time.sleep(0.3)
            xdotool(env, "windowactivate", "--sync", window)
            wait_until(lambda: xdotool(env, "getactivewindow") == [window])
            time.sleep(0.5)
            sender.sendto(b"while here\0", ("127.0.0.1", 7000))
            time.sleep(0.8)
            spy.terminate()
            seen = marks(spy.communicate(timeout=10)[0])
        finally:
            sender.close()
            stop(app, other, spy)
            stop(manager, grace=5)

    # Neither mark, then both (set one after the other), then neither again, for good: each
    # mark rose once for the three datagrams and not for the one while active.
    problems = []
    if not seen or seen[0] != (False, False) or seen[-1] != (False, False) or \
            (True, True) not in seen:
        problems.append(f"the marks went {seen}; want neither, both, neither")
    for mark, name in ((0, "the urgency flag"), (1, "demands attention")):
        rises = sum(1 for i in range(1, len(seen)) if seen[i][mark] and not seen[i - 1][mark])
        if rises != 1:
            problems.append(f"{name} was set {rises} times: {seen}")
    if problems:
        for problem in problems:
            print(f"FAIL: {problem}")
        return 1
    print("PASS: urgent once for three datagrams while away, cleared on activation, "
          "nothing while active")
    return 0


if __name__ == "__main__":
    sys.exit(main())
