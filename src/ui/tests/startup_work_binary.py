#!/usr/bin/env python3
"""What the real program does on its way to the first frame, on a private X server.

1. The window's icon (_NET_WM_ICON) holds the 16, 32 and 48 pixel images once the window is up
   (it is given once the first frame is out); the start-up error box (port 7000 taken) has
   them as well, as it comes before any frame of the window.
2. No image or icon-engine plugin is loaded on the way (QT_DEBUG_PLUGINS): the only image is
   the icon, a PNG, whose reader is built into the toolkit.
3. The executable names no library search path (RUNPATH or RPATH): every library it needs is
   the system's, and an empty entry would send the loader through the current folder first.

Runs under resolver-netns-run.sh, so port 7000 and every lookup stay in namespaces of the
test's own. Skips (77) without Xvfb, xdotool or xprop.
"""
import re
import shutil
import socket
import subprocess
import sys

from x_session import PATIENCE, SKIP, have_tools, run, stop, wait_until, wait_for_window, x_session

SIZES = ["16 x 16", "32 x 32", "48 x 48"]


def icon_sizes(env, window):
    text = run(env, "xprop", "-id", window, "_NET_WM_ICON")
    return re.findall(r"Icon \((\d+ x \d+)\)", text)


def has_all_sizes(env, window, app):
    return wait_until(lambda: icon_sizes(env, window) == SIZES, app) is not None


def window_icon_and_plugins(program):
    with x_session(QT_DEBUG_PLUGINS="1") as env:
        app = subprocess.Popen([program], env=env, stderr=subprocess.PIPE, text=True)
        try:
            window = wait_for_window(env, "Form1", app)
            if not window:
                return "the window did not come up"
            if not has_all_sizes(env, window, app):
                return f"the window's icon holds {icon_sizes(env, window)}, want {SIZES}"
        finally:
            stop(app, grace=PATIENCE)
        loaded = re.findall(r'"([^"]+)" loaded library', app.stderr.read())
        unwanted = [path for path in loaded if "/imageformats/" in path or "/iconengines/" in path]
        if unwanted:
            return f"image plugins loaded: {unwanted}"
        return None


def start_up_box_icon(program):
    blocker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    blocker.bind(("0.0.0.0", 7000))
    try:
        with x_session() as env:
            app = subprocess.Popen([program], env=env)
            try:
                box = wait_for_window(env, "udpchat", app)
                if not box:
                    return "no start-up error box came up"
                if not has_all_sizes(env, box, app):
                    return f"the start-up box's icon holds {icon_sizes(env, box)}, want {SIZES}"
                return None
            finally:
                stop(app)
    finally:
        blocker.close()


def no_search_path(program):
    if not shutil.which("readelf"):
        print("SKIP: readelf is not installed; the search path is not checked")
        return None
    dynamic = subprocess.run(["readelf", "-d", program], capture_output=True, text=True,
                             check=True, timeout=PATIENCE).stdout
    paths = [line.strip() for line in dynamic.splitlines() if "RUNPATH" in line or "RPATH" in line]
    return f"the executable names a library search path: {paths}" if paths else None


def main():
    program = sys.argv[1]
    if not have_tools("Xvfb", "xdotool", "xprop"):
        return SKIP
    status = 0
    for name, case in (("the window's icon, and no image plugin", window_icon_and_plugins),
                       ("the start-up box's icon", start_up_box_icon),
                       ("no library search path", no_search_path)):
        failure = case(program)
        print(f"{'FAIL' if failure else 'PASS'}: {name}{': ' + failure if failure else ''}",
              flush=True)
        status = 1 if failure else status
    return status


if __name__ == "__main__":
    sys.exit(main())
