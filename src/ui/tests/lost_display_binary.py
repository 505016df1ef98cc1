#!/usr/bin/env python3
"""The real program when its X server goes away under it.

A private Xvfb is killed while the window is up, once with the window alone and once with an
error box open over it. The toolkit reports the broken connection on standard error; the
program must still end within a bound with exit status 0, as on every other road. Runs under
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


def run_case(program, name, with_box):
    server, display = start_x_server()
    env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb")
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
        return None
    finally:
        stop(app)
        stop(server)


def main():
    program = sys.argv[1]
    if not have_tools("Xvfb", "xdotool"):
        return SKIP
    failures = []
    for name, with_box in (("the window alone", False), ("an error box open", True)):
        failure = run_case(program, name, with_box)
        print(f"{'FAIL' if failure else 'PASS'}: {failure or name}", flush=True)
        if failure:
            failures.append(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
