#!/usr/bin/env python3
"""What a screen reader finds in the real program: every control that takes the focus, and the
spin boxes' arrows, by name, through the AT-SPI bus.

Runs inside a network namespace of its own (tests/netns-run.sh) under a private D-Bus session
(dbus-run-session), so the accessibility bus is the test's own too. Skips (77) without Xvfb,
xdotool or the AT-SPI Python bindings.
"""
import os
import subprocess
import sys
import time

from screen_reader import own_accessibility_bus, pyatspi_or_skip
from x_session import PATIENCE, SKIP, have_tools, stop, wait_for_window, x_session

# (role, name) of what must be there, the role as pyatspi's constant: its printed name is the
# library's (libatspi 2.56 calls a push button "button"). The log's role is the log view's business.
EXPECTED = [
    ("ROLE_FRAME", "Form1"),
    (None, "Log"),
    ("ROLE_TEXT", "Message"),
    ("ROLE_SPIN_BUTTON", "local port"),
    ("ROLE_PUSH_BUTTON", "Increase local port"),
    ("ROLE_PUSH_BUTTON", "Decrease local port"),
    ("ROLE_SPIN_BUTTON", "remote port"),
    ("ROLE_PUSH_BUTTON", "Increase remote port"),
    ("ROLE_PUSH_BUTTON", "Decrease remote port"),
    ("ROLE_TEXT", "Host"),
    ("ROLE_PUSH_BUTTON", "send udp"),
]


def tree(node, found, depth=0, nodes=None):
    if node is None or depth > 20:
        return
    found.append((node.getRole(), node.name))
    if nodes is not None:
        nodes.append(node)
    for index in range(node.childCount):
        tree(node.getChildAtIndex(index), found, depth + 1, nodes)


def spin_values(nodes, pyatspi):
    """The value a screen reader announces for each port box, with its range and step."""
    values = {}
    for node in nodes:
        if node.getRole() == pyatspi.ROLE_SPIN_BUTTON:
            value = node.queryValue()
            values[node.name] = (value.currentValue, value.minimumValue, value.maximumValue,
                                 value.minimumIncrement)
    return values


def main():
    program = sys.argv[1]
    if not have_tools("Xvfb", "xdotool", "dbus-update-activation-environment"):
        return SKIP
    pyatspi = pyatspi_or_skip()
    if pyatspi is None:
        return SKIP

    with x_session(dpi=96, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1") as env:
        os.environ["DISPLAY"] = env["DISPLAY"]
        app = None
        try:
            own_accessibility_bus(env)
            desktop = pyatspi.Registry.getDesktop(0)  # brings the accessibility bus up
            app = subprocess.Popen([program], env=env)
            if wait_for_window(env, "Form1", app) is None:
                print("FAIL: no window Form1")
                return 1
            found, missing, nodes = [], EXPECTED, []
            deadline = time.monotonic() + PATIENCE
            while missing and time.monotonic() < deadline:
                found, nodes = [], []
                for index in range(desktop.childCount):
                    application = desktop.getChildAtIndex(index)
                    if application is not None and application.name == "udpchat":
                        tree(application, found, nodes=nodes)
                missing = [(role, name) for role, name in EXPECTED
                           if not any(n == name and (role is None or getattr(pyatspi, role) == r)
                                      for r, n in found)]
                if missing:
                    time.sleep(0.2)
            if missing:
                shown = [(str(r), n) for r, n in found]
                print(f"FAIL: not found through AT-SPI: {missing}; found {shown}")
                return 1
            # Spin buttons with a value: no limits, so the whole 32-bit range, stepping by one.
            values = spin_values(nodes, pyatspi)
            whole = (7000.0, -2147483648.0, 2147483647.0, 1.0)
            for name in ("local port", "remote port"):
                if values.get(name) != whole:
                    print(f"FAIL: {name} value, range and step through AT-SPI: "
                          f"{values.get(name)}, want {whole}")
                    return 1
            print(f"PASS: {len(EXPECTED)} named controls found through AT-SPI, "
                  f"the port boxes spin buttons at {values['remote port'][0]:g}")
            return 0
        finally:
            stop(app)


if __name__ == "__main__":
    sys.exit(main())
