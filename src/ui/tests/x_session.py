"""A private X server for the real program, shared by the tests that drive it as a user does.

Only the abstract socket is opened, which belongs to the test's own network namespace: no
program outside it can open a window on this server, and none of ours reaches another one.
The display number is the one the server picks, so it is always free.
"""
import contextlib
import os
import select
import shutil
import subprocess
import time

SKIP = 77
PATIENCE = 30.0  # seconds; generous for a sanitizer build on a busy machine
SEND_BUTTON = (224 + 37, 152 + 12)  # Button2 "send udp" in the window's client area


def have_tools(*tools):
    """Whether every tool is on PATH; says which one is not, as a skip."""
    for tool in tools:
        if not shutil.which(tool):
            print(f"SKIP: {tool} is not installed")
            return False
    return True


def start_x_server(size="1024x768x24", dpi=None):
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        # -noreset: when its last client leaves, a server resets and turns away whoever
        # connects meanwhile. Between cases a test often has no client on the server at all.
        ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-nolisten", "unix",
         "-noreset", "-screen", "0", size, *(["-dpi", str(dpi)] if dpi else [])],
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
        stop(server)
        raise RuntimeError("Xvfb did not start")
    return server, ":" + number.decode().strip()


def run(env, *command):
    """The command's standard output; env None is this process's own environment."""
    result = subprocess.run(list(command), env=env, capture_output=True, text=True,
                            timeout=PATIENCE)
    return result.stdout


def xdotool(env, *args):
    return run(env, "xdotool", *args).split()


def windows_named(env, name):
    return xdotool(env, "search", "--onlyvisible", "--name", f"^{name}$")


def wait_until(predicate, app=None, interval=0.05):
    """The predicate's first true value, or None once `app` ended or the patience ran out."""
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline and (app is None or app.poll() is None):
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return None


def wait_for_window(env, name, app=None):
    """The first visible top-level window titled `name`, or None once the program ended or
    the patience ran out."""
    found = wait_until(lambda: windows_named(env, name), app)
    return found[0] if found else None


def start_window_manager(env):
    """openbox, once it manages the windows on the server in env; None if it did not come up,
    so that windows become active as on a desktop."""
    manager = subprocess.Popen(["openbox", "--sm-disable"], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if wait_until(lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in run(
            env, "xprop", "-root", "_NET_SUPPORTING_WM_CHECK"), manager, interval=0.1):
        return manager
    stop(manager)
    return None


def fail_a_send(env, window, app):
    """Presses "send udp": with only loopback up the default broadcast cannot be sent, and the
    program says so in a box. Whether that box came up."""
    xdotool(env, "mousemove", "--window", window, "--sync", *map(str, SEND_BUTTON))
    xdotool(env, "click", "1")
    return wait_for_window(env, "udpchat", app) is not None


def stop(*processes, grace=None):
    """Ends every process still running and reaps it: killed at once, or with `grace` asked
    to end first and killed only once `grace` seconds ran out."""
    processes = [process for process in processes if process is not None]
    for process in processes:
        if process.poll() is None:
            if grace is None:
                process.kill()
            else:
                process.terminate()
    for process in processes:
        try:
            process.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


@contextlib.contextmanager
def x_session(size="1024x768x24", dpi=None, **variables):
    """The environment of a program on a fresh X server with Qt's X11 platform, plus
    `variables`. The server ends with the block."""
    server, display = start_x_server(size, dpi)
    try:
        yield dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb", **variables)
    finally:
        stop(server, grace=PATIENCE)
