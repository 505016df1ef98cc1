#!/usr/bin/env python3
"""The real program started where it cannot run as it is: almost no file descriptors left,
or no display to connect to.

With no display, and with too few descriptors to run (ulimit -n 8 or 16, soft and hard) it must end by itself, at once, with
exit status 0 and a line on standard error, never with a black box that cannot be closed.
With a low soft limit under a higher hard one it raises its own limit and runs as ever: the
window comes up, a failed send brings up its error box, and a termination request ends it
with 0. Run in namespaces of its own like the other real-window tests. Skips (77) without
Xvfb or xdotool.
"""
import os
import resource
import signal
import subprocess
import sys
import time

from x_session import (SKIP, fail_a_send, have_tools, stop, wait_for_window, windows_named,
                       x_session)

END_BOUND = 10.0


def limited(soft, hard):
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def ends_by_itself(program, env, **options):
    """A failure, or None and what the program wrote on standard error when it ended by
    itself, at once, with exit status 0."""
    app = subprocess.Popen([program], env=env, stderr=subprocess.PIPE, text=True, **options)
    try:
        _, err = app.communicate(timeout=END_BOUND)
    except subprocess.TimeoutExpired:
        app.kill()
        app.communicate()
        return f"still running {END_BOUND:.0f} s after the start", None
    if app.returncode != 0:
        return f"exit status {app.returncode}; standard error: {err!r}", err
    return None, err


def too_few(env, program, soft, hard):
    failure, err = ends_by_itself(program, env, preexec_fn=limited(soft, hard))
    if failure:
        return failure
    if "too few file descriptors" not in err:
        return f"no word on standard error: {err!r}"
    if windows_named(env, "Form1") or windows_named(env, "udpchat"):
        return "a window was left on the display"
    return None


def no_display(program):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["QT_QPA_PLATFORM"] = "xcb"
    failure, err = ends_by_itself(program, env)
    if failure:
        return failure
    if "display" not in err:
        return f"no word on standard error: {err!r}"
    return None


def raises_its_own(env, program, soft, hard):
    app = subprocess.Popen([program], env=env, preexec_fn=limited(soft, hard))
    try:
        window = wait_for_window(env, "Form1", app)
        if not window:
            return f"the window did not come up (exit status {app.poll()})"
        if not fail_a_send(env, window, app):
            return "no error box came up after the failed send"
        app.send_signal(signal.SIGTERM)
        status = app.wait(timeout=END_BOUND)
        return None if status == 0 else f"exit status {status}"
    except subprocess.TimeoutExpired:
        return "did not end after the request"
    finally:
        stop(app)


def main():
    program = sys.argv[1]
    if not have_tools("Xvfb", "xdotool"):
        return SKIP
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    failures = 0
    with x_session() as env:
        cases = [
            ("no display", lambda: no_display(program)),
            ("ulimit -n 8", lambda: too_few(env, program, 8, 8)),
            ("ulimit -n 16", lambda: too_few(env, program, 16, 16)),
            ("soft 8 under a higher hard limit",
             lambda: raises_its_own(env, program, 8, hard)),
        ]
        for name, run in cases:
            started = time.monotonic()
            failure = run()
            took = time.monotonic() - started
            print(f"{'FAIL' if failure else 'PASS'}: {name}"
                  f"{': ' + failure if failure else ''} ({took:.1f} s)", flush=True)
            failures += bool(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
