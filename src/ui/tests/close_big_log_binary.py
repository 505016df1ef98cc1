#!/usr/bin/env python3
"""The real program closed with a big log: by SIGTERM and by Alt+F4 under a window manager.

The log is filled with 8 KB datagrams on loopback until the program holds a few hundred MB
more than at its start. Then the close: the program must end with exit status 0, and once its
parent's wait has returned no process of ours may be left holding its memory (this test makes
itself the subreaper of what the program leaves, so such a process would be its child). Where
the kernel gives transparent huge pages (not "never"), the log must lie in them: that is what
makes giving its memory back cheap. How long the close takes is the benchmark's to say.

Runs under resolver-netns-run.sh, so port 7000 and every lookup stay in namespaces of the
test's own. Skips (77) without Xvfb, xdotool or openbox.
"""
import ctypes
import os
import socket
import subprocess
import sys
import time

from x_session import (SKIP, activate, failed_end, have_tools, run, run_under_window_manager,
                       stop, wait_for_window, wait_until_within, windows_named)

PR_SET_CHILD_SUBREAPER = 36
END_BOUND = 10.0
LOG_BYTES = 256 << 20
# A sanitizer's shadow memory grows with the log: a smaller one says as much there, and the
# process's growth is no longer the log's, so where it lies is not asked.
SANITIZED_LOG_BYTES = 48 << 20
DATAGRAM = 8000
FILL_SECONDS = 120.0


def status_field(pid, name):
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as status:
            for line in status:
                if line.startswith(name + ":"):
                    return line.split()[1]
    except OSError:
        pass
    return None


def resident_bytes(pid):
    return int(status_field(pid, "VmRSS") or 0) * 1024


def huge_page_bytes(pid):
    with open(f"/proc/{pid}/smaps_rollup", encoding="ascii") as rollup:
        for line in rollup:
            if line.startswith("AnonHugePages:"):
                return int(line.split()[1]) * 1024
    return 0


def huge_pages_given():
    """Whether the kernel backs memory asked for so with huge pages ("always" or "madvise")."""
    try:
        with open("/sys/kernel/mm/transparent_hugepage/enabled", encoding="ascii") as setting:
            return "[never]" not in setting.read()
    except OSError:
        return False


def left_behind(program):
    """Processes of the program's name whose parent is this test: what the program left. By
    name, as a process on its way out no longer shows what it runs."""
    me = str(os.getpid())
    name = os.path.basename(program)[:15]
    return [int(entry) for entry in os.listdir("/proc")
            if entry.isdigit() and status_field(entry, "PPid") == me
            and status_field(entry, "Name") == name and status_field(entry, "State") != "Z"]


def sanitized(pid):
    """Whether the program runs with a sanitizer's runtime."""
    with open(f"/proc/{pid}/maps", encoding="ascii", errors="replace") as maps:
        mapped = maps.read()
    return any(runtime in mapped for runtime in ("libtsan", "libasan"))


def fill(app, log_bytes):
    """Sends 8 KB datagrams until the program holds log_bytes more; its growth then."""
    start = resident_bytes(app.pid)
    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    payload = b"x" * DATAGRAM
    deadline = time.monotonic() + FILL_SECONDS
    while resident_bytes(app.pid) - start < log_bytes and time.monotonic() < deadline:
        if app.poll() is not None:
            return None
        for _ in range(500):
            try:
                peer.sendto(payload, ("127.0.0.1", 7000))
            except OSError:
                pass
        time.sleep(0.005)
    peer.close()
    time.sleep(0.5)  # the last of it is logged
    return resident_bytes(app.pid) - start


def close_by_signal(env, app, window):
    app.terminate()
    return None


def close_by_keys(env, app, window):
    """Alt+F4 to the active window. Once in a while the window manager hears nothing of a
    press (window and manager both idle, the window still active and shown): a press the
    window did not go away after is made again, three times at most."""
    for _ in range(3):
        if not activate(env, window):
            return "the window manager did not make the window active"
        run(env, "xdotool", "key", "--clearmodifiers", "alt+F4")
        if wait_until_within(2.0, lambda: app.poll() is not None or
                             not windows_named(env, "Form1")):
            return None
    return "the window was still shown 2 s after each of three Alt+F4 presses"


def run_case(env, program, name, close):
    app = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL)
    try:
        window = wait_for_window(env, "Form1", app)
        if not window:
            return f"{name}: the window did not come up"
        instrumented = sanitized(app.pid)
        log_bytes = SANITIZED_LOG_BYTES if instrumented else LOG_BYTES
        grown = fill(app, log_bytes)
        if grown is None or grown < log_bytes:
            return f"{name}: the log did not grow to {log_bytes >> 20} MB ({grown})"
        if huge_pages_given() and not instrumented:
            huge = huge_page_bytes(app.pid)
            if huge < grown * 3 // 4:
                return (f"{name}: {huge >> 20} MB of the {grown >> 20} MB the log took lie in "
                        "huge pages")
        unclosed = close(env, app, window)
        if unclosed:
            return f"{name}: {unclosed}"
        failure = failed_end(app, name, END_BOUND, "the close", env)
        if failure:
            return failure
        print(f"{name}: the log took {grown >> 20} MB", flush=True)
        left = left_behind(program)
        if left:
            return f"{name}: processes of the program left after its end: {left}"
        return None
    finally:
        stop(app)


def main():
    program = sys.argv[1]
    if not have_tools("Xvfb", "xdotool", "openbox"):
        return SKIP
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        print("SKIP: cannot become the subreaper of the program's processes")
        return SKIP
    return run_under_window_manager(
        (name, lambda env, close=close, name=name: run_case(env, program, name, close))
        for name, close in (("SIGTERM", close_by_signal), ("Alt+F4", close_by_keys)))

if __name__ == "__main__":
    sys.exit(main())
