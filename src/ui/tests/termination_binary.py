#!/usr/bin/env python3
"""The real program asked to end by SIGTERM, SIGINT or SIGHUP, on a private X server.

A request ends it as closing its window does, with exit status 0, in every state: at once
after the start and while starting (before the window can be up), with the window shown, with an error box
open over the window, and with the start-up error box open (port 7000 taken). "At once"
means once main has begun: before that the loader has the process, not the program. The window
must be gone and the process ended within a bound that the listener's and the watcher's
ends fit in. Run inside namespaces of its own (network and name service), so the port
taken here is nobody else's and no lookup leaves the machine. Skips (77) without Xvfb or
xdotool.
"""
import signal
import socket
import subprocess
import sys
import time

from x_session import (PATIENCE, SKIP, TERMINATION_SIGNALS as SIGNALS,
                       blocks_termination_signals, fail_a_send, failed_end, have_tools,
                       stop, wait_for_window, windows_named, x_session)

# The orderly end takes the listener's last wait (up to a second) and the watcher's slice.
END_BOUND = 10.0


def case_starting(env, program, sig, delay):
    app = subprocess.Popen([program], env=env)
    deadline = time.monotonic() + PATIENCE
    while not blocks_termination_signals(app.pid):
        if app.poll() is not None or time.monotonic() > deadline:
            return app, "the program never reached its start"
        time.sleep(0.001)
    time.sleep(delay)
    app.send_signal(sig)
    return app, None


def case_running(env, program, sig):
    app = subprocess.Popen([program], env=env)
    if not wait_for_window(env, "Form1", app):
        return app, "the window did not come up"
    app.send_signal(sig)
    return app, None


def case_logout(env, program):
    """Logging out may bring a hang-up and then a termination request: once the first is
    taken, the second changes nothing."""
    app = subprocess.Popen([program], env=env)
    if not wait_for_window(env, "Form1", app):
        return app, "the window did not come up"
    app.send_signal(signal.SIGHUP)
    deadline = time.monotonic() + PATIENCE
    while windows_named(env, "Form1") and time.monotonic() < deadline:
        time.sleep(0.01)
    if app.poll() is None:
        app.send_signal(signal.SIGTERM)
    return app, None


def case_error_box(env, program, sig):
    app = subprocess.Popen([program], env=env)
    window = wait_for_window(env, "Form1", app)
    if not window:
        return app, "the window did not come up"
    if not fail_a_send(env, window, app):
        return app, "no error box came up after the failed send"
    app.send_signal(sig)
    return app, None


def case_startup_box(env, program, sig):
    blocker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    blocker.bind(("0.0.0.0", 7000))
    try:
        app = subprocess.Popen([program], env=env)
        if not wait_for_window(env, "udpchat", app):
            return app, "no start-up error box came up"
        app.send_signal(sig)
        return app, None
    finally:
        blocker.close()


def run_case(env, name, start):
    app, problem = start()
    try:
        if problem:
            return f"{name}: {problem} (exit status {app.poll()})"
        return failed_end(app, name, END_BOUND)
    finally:
        stop(app)


def main():
    program = sys.argv[1]
    if not have_tools("Xvfb", "xdotool"):
        return SKIP

    failures = []
    with x_session() as env:
        for sig in SIGNALS:
            cases = [
                (f"{sig.name} as soon as it starts", lambda: case_starting(env, program, sig, 0)),
                (f"{sig.name} while starting",
                 lambda: case_starting(env, program, sig, 0.02)),
                (f"{sig.name} with the window up", lambda: case_running(env, program, sig)),
                (f"{sig.name} with an error box open", lambda: case_error_box(env, program, sig)),
                (f"{sig.name} with the start-up box open",
                 lambda: case_startup_box(env, program, sig)),
            ]
            if sig == signal.SIGHUP:
                cases.append(("SIGHUP, then SIGTERM while ending", lambda: case_logout(env, program)))
            for name, start in cases:
                failure = run_case(env, name, start)
                print(f"{'FAIL' if failure else 'PASS'}: {failure or name}", flush=True)
                if failure:
                    failures.append(failure)
                # No window of this case may outlive it.
                if windows_named(env, "Form1") or windows_named(env, "udpchat"):
                    failures.append(f"{name}: a window is left on the display")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
