#!/usr/bin/env python3
"""The real program when its X server goes away under it.

A private Xvfb is killed while the window is up: with the window alone, with an error box open
over it, and with the user's own QT_LOGGING_RULES silencing warnings. The toolkit reports the
broken connection on standard error once (nothing where the rules silence it); the program must
still end within a bound with exit status 0, as on every other road. Runs under
resolver-netns-run.sh, so port 7000 and every lookup stay in namespaces of the test's own.
Skips (77) without Xvfb or xdotool.
"""
import os
import subprocess
import sys
import time

from x_session import (PATIENCE, SKIP, fail_a_send, have_tools, start_x_server, stop,
                       wait_for_window)

# The orderly end takes the listener's last wait (up to a second) and the watcher's slice.
END_BOUND = 10.0


CONNECTION_BROKE = "The X11 connection broke"


def run_case(program, name, with_box, rules=None):
    server, display = start_x_server()
    env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb")
    if rules is not None:
        env["QT_LOGGING_RULES"] = rules
    app = subprocess.Popen([program], env=env, stderr=subprocess.PIPE, text=True)
    try:
        window = wait_for_window(env, "Form1", app)
        if not window:
            return f"{name}: the window did not come up"
        if with_box and not fail_a_send(env, window, app):
            return f"{name}: no error box came up after the failed send"
        server.kill()
        server.wait()
        try:
            status = app.wait(timeout=END_BOUND)
        except subprocess.TimeoutExpired:
            return f"{name}: still running {END_BOUND:.0f} s after the X server went away"
        errors = app.stderr.read()
        if status != 0:
            return f"{name}: exit status {status}; standard error: {errors.strip()!r}"
        said = errors.count(CONNECTION_BROKE)
        if said != (0 if rules else 1):
            return f"{name}: said {said} times why it ended: {errors.strip()!r}"
        return None
    finally:
        stop(app)
        stop(server)


def main():
    program = sys.argv[1]
    if not have_tools("Xvfb", "xdotool"):
        return SKIP
    failures = []
    for name, with_box, rules in (("the window alone", False, None),
                                  ("an error box open", True, None),
                                  ("the user's rules silencing warnings", False, "*.warning=false"),
                                  ("an error box open, warnings silenced", True, "*.warning=false")):
        failure = run_case(program, name, with_box, rules)
        print(f"{'FAIL' if failure else 'PASS'}: {failure or name}", flush=True)
        if failure:
            failures.append(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
