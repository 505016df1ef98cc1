"""One virtual screen with a window manager, and the hands and eyes of a user in front of it.

Input goes through the XTEST extension (xdotool without --window), so the X server treats every
key and click like one from a real keyboard and mouse: it reaches whatever window has the focus
or lies under the pointer, and the window manager's own key bindings (Alt+F4) work.
"""

import os
import subprocess
import sys
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src",
                                "ui", "tests"))
import x_session  # noqa: E402


class DesktopError(Exception):
    pass


class Display:
    """Xvfb plus openbox; a context manager that stops both."""

    def __init__(self, width=1280, height=1024, on_start=None):
        self.width = width
        self.height = height
        self.name = None
        self.env = None
        self._procs = []
        self._on_start = on_start or (lambda pid: None)

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def start(self):
        # A display number no other server on this machine holds, chosen under a lock held
        # for the server's life (x_session.start_x_server). The socket in /tmp/.X11-unix is
        # opened too: the copies on the namespace test hosts reach the server through it.
        try:
            xvfb, self.name = x_session.start_x_server(
                f"{self.width}x{self.height}x24", listen_unix=True, on_start=self._on_start)
        except RuntimeError as error:
            raise DesktopError(str(error)) from None
        self._procs.append(xvfb)
        self.env = dict(os.environ, DISPLAY=self.name)
        self.env.pop("XAUTHORITY", None)

        wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._procs.append(wm)
        self._on_start(wm.pid)
        deadline = time.monotonic() + 30
        while "window id" not in self.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK",
                                          check=False):
            if time.monotonic() > deadline or wm.poll() is not None:
                raise DesktopError("openbox did not start")
            time.sleep(0.1)

    def stop(self):
        for proc in reversed(self._procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self._procs.clear()

    def run(self, *args, check=True, timeout=60):
        result = subprocess.run(args, env=self.env, capture_output=True, text=True,
                                timeout=timeout)
        if check and result.returncode != 0:
            raise DesktopError(f"{' '.join(args)} failed ({result.returncode}): "
                               f"{result.stderr.strip()}")
        return result.stdout

    def xdo(self, *args, check=True):
        return self.run("xdotool", *args, check=check)

    def windows(self, pid, name, visible=True):
        """Window ids of process `pid` whose title matches the regular expression `name`."""
        args = ["search"] + (["--onlyvisible"] if visible else []) + \
               ["--all", "--pid", str(pid), "--name", name]
        return [int(w) for w in self.xdo(*args, check=False).split()]

    def wait_window(self, pid, name, timeout=60, proc=None):
        deadline = time.monotonic() + timeout
        while True:
            found = self.windows(pid, name)
            if found:
                return found[0]
            if proc is not None and proc.poll() is not None:
                raise DesktopError(f"process {pid} ended ({proc.returncode}) before a window "
                                   f"{name!r} appeared")
            if time.monotonic() > deadline:
                raise DesktopError(f"no window {name!r} of process {pid} within {timeout} s")
            time.sleep(0.1)

    def title(self, window):
        return self.xdo("getwindowname", str(window)).rstrip("\n")

    def geometry(self, window):
        """(x, y, width, height) of the window's client area on the screen."""
        # xwininfo, not xdotool getwindowgeometry, which counts a reparenting frame twice.
        out = self.run("xwininfo", "-id", str(window))
        values = {}
        for line in out.splitlines():
            key, _, value = line.strip().partition(":")
            values[key] = value.strip()
        return (int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"]),
                int(values["Width"]), int(values["Height"]))

    def activate(self, window, timeout=10):
        """Brings the window to the front with the keyboard focus, as a click on it would."""
        deadline = time.monotonic() + timeout
        while True:
            self.xdo("windowactivate", "--sync", str(window), check=False)
            active = self.xdo("getactivewindow", check=False).strip()
            if active == str(window):
                return
            if time.monotonic() > deadline:
                raise DesktopError(f"window {window} does not take the focus")
            time.sleep(0.1)

    def move(self, window, x, y):
        self.xdo("windowmove", "--sync", str(window), str(x), str(y), check=False)

    def click(self, window, x, y):
        """A left click at the client position x, y of the window."""
        self.xdo("mousemove", "--window", str(window), "--sync", str(x), str(y))
        self.xdo("click", "1")

    def key(self, *keys, delay=12):
        self.xdo("key", "--clearmodifiers", "--delay", str(delay), *keys)

    def type(self, text, delay=40):
        self.xdo("type", "--clearmodifiers", "--delay", str(delay), "--", text)

    def screenshot(self, path, crop=None):
        args = ["import", "-window", "root"]
        if crop is not None:
            x, y, w, h = crop
            args += ["-crop", f"{w}x{h}+{x}+{y}", "+repage"]
        self.run(*args, path)


class Clipboard:
    """The CLIPBOARD selection, read as a user pasting it would."""

    def __init__(self, display):
        self.display = display
        self._holder = None

    def plant(self):
        """Puts a text of our own on the clipboard, so that a later read can tell a fresh copy
        from what was there before. Returns that text."""
        self.release()
        marker = "clipboard-marker-" + uuid.uuid4().hex
        self._holder = subprocess.Popen(
            ["xclip", "-i", "-quiet", "-selection", "clipboard"], env=self.display.env,
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._holder.stdin.write(marker.encode())
        self._holder.stdin.close()
        deadline = time.monotonic() + 10
        while self.read() != marker:
            if time.monotonic() > deadline:
                raise DesktopError("xclip does not take the clipboard")
            time.sleep(0.05)
        return marker

    def read(self):
        result = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=self.display.env,
                                capture_output=True, timeout=30)
        if result.returncode != 0:
            return None
        return result.stdout.decode("utf-8", errors="replace")

    def wait_change(self, marker, timeout=10):
        """The clipboard's text once something other than `marker` is on it."""
        deadline = time.monotonic() + timeout
        while True:
            text = self.read()
            if text is not None and text != marker:
                self.release()
                return text
            if time.monotonic() > deadline:
                self.release()
                raise DesktopError("nothing was copied to the clipboard")
            time.sleep(0.05)

    def release(self):
        if self._holder is not None:
            if self._holder.poll() is None:
                self._holder.kill()
            self._holder.wait()
            self._holder = None
