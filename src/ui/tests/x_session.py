"""A private X server for the real program, shared by the tests that drive the binary.

Only the abstract socket is opened, which belongs to the test's own network namespace: no
program outside it can open a window on this server, and none of ours reaches another one.
"""
import os
import select
import subprocess
import time

PATIENCE = 30.0  # seconds; generous for a sanitizer build on a busy machine


def start_x_server(size="1024x768x24"):
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-nolisten", "unix",
         "-screen", "0", size, "-dpi", "96"],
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
        server.wait()
        raise RuntimeError("Xvfb did not start")
    return server, ":" + number.decode().strip()


def run(env, *command):
    result = subprocess.run(list(command), env=env, capture_output=True, text=True,
                            timeout=PATIENCE)
    return result.stdout


def wait_for_window(env, name, app):
    """The one visible top-level window titled `name`, or None once the program ended or
    the patience ran out."""
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline and app.poll() is None:
        found = run(env, "xdotool", "search", "--onlyvisible", "--name", f"^{name}$").split()
        if found:
            return found[0]
        time.sleep(0.1)
    return None


def stop(*processes):
    for process in processes:
        if process is not None and process.poll() is None:
            process.kill()
        if process is not None:
            process.wait()
