"""One virtual screen with a window manager, and the hands and eyes of a user in front of it.

Input goes through the XTEST extension (xdotool without --window), so the X server treats every
key and click like one from a real keyboard and mouse: it reaches whatever window has the focus
or lies under the pointer, and the window manager's own key bindings (Alt+F4) work.
"""

import os
import select
import subprocess
import time
import uuid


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
        # Far above the numbers that other X servers on this machine pick first (they count up
        # from 0, or take a fixed one such as 77 or 99): a server that takes our number while
        # we run, and removes its socket when it goes, would cut every window off.
        for attempt in range(40):
            number = 300 + (os.getpid() + attempt * 13) % 500
            if os.path.exists(f"/tmp/.X{number}-lock") or \
                    os.path.exists(f"/tmp/.X11-unix/X{number}"):
                continue
            if self._start_server(number):
                self.name = f":{number}"
                break
        else:
            raise DesktopError("Xvfb did not start on any display number tried")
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

    def _start_server(self, number):
        """Starts Xvfb on :number; False when that number turned out to be taken."""
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", f":{number}", "-displayfd", str(write_end), "-screen", "0",
             f"{self.width}x{self.height}x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        self._on_start(xvfb.pid)
        told = b""
        deadline = time.monotonic() + 30
        try:
            while not told.endswith(b"\n"):
                ready, _, _ = select.select([read_end], [], [], 0.5)
                if ready:
                    chunk = os.read(read_end, 32)
                    if not chunk:
                        break  # ended without getting ready: the number was taken
                    told += chunk
                if time.monotonic() > deadline:
                    break
        finally:
            os.close(read_end)
        if told.strip() == str(number).encode():
            self._procs.append(xvfb)
            return True
        if xvfb.poll() is None:
            xvfb.kill()
        xvfb.wait()
        return False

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
