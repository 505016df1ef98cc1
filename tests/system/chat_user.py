"""A copy of udpchat on one host of the segment, and a user sitting at its window.

The user knows the window only as anyone looking at it does: where the message box, the button
and the log are, and what the log says once it is selected and copied.
"""

import os
import subprocess
import tempfile
import time

from desktop import DesktopError

PORT = 7000
LABEL = " мой адрес="
SENDER_PREFIX = "пришёл пакет от "
TEXT_PREFIX = " сообщение в текстовой форме выглядит как "

# Client positions of the controls in the window, as laid out by the program.
MESSAGE_BOX = (224 + 36, 96 + 10)  # Edit1, 73 x 21
SEND_BUTTON = (224 + 37, 152 + 12)  # Button2 "send udp", 75 x 25
LOG = (100, 60)  # Memo1, 209 wide, full height

FIRST_LOG_LINE = "Memo1"


def datagram_length(message, address):
    """Bytes on the wire: the message in Windows-1251, the label, the address, a zero byte."""
    return len(message.encode("cp1251")) + len(LABEL.encode("cp1251")) + len(address) + 1


def sender_line(address, length, port=PORT):
    return f"{SENDER_PREFIX}{address}:{port} длиной в {length} байт"


def text_line(text):
    return f'{TEXT_PREFIX}"{text}"'


def log_lines_for(message, address):
    """The two lines every copy on the segment logs when `address` sends `message`."""
    return [sender_line(address, datagram_length(message, address)),
            text_line(f"{message}{LABEL}{address}")]


class ChatCopy:
    """One running udpchat process inside a host of the segment."""

    def __init__(self, display, host, app, out_dir, tag=None):
        self.display = display
        self.host = host
        self.app = app
        self.tag = tag or host.hostname
        self.window = None
        self.workdir = tempfile.mkdtemp(prefix=f"udpchat-{self.tag}-cwd-")
        runtime = tempfile.mkdtemp(prefix=f"udpchat-{self.tag}-run-")
        os.chmod(runtime, 0o700)
        self._runtime = runtime
        self.output_path = os.path.join(out_dir, f"{self.tag}.out")
        env = dict(display.env)
        env.update({
            "XDG_RUNTIME_DIR": runtime,
            "LANG": "C.UTF-8",
            "LC_ALL": "C.UTF-8",
            "QT_QPA_PLATFORM": "xcb",
            # No session bus on this desktop; don't let anything try to start one.
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus",
            "NO_AT_BRIDGE": "1",
        })
        self._output = open(self.output_path, "wb")
        self.proc = subprocess.Popen(host.command([app]), env=env, cwd=self.workdir,
                                     stdin=subprocess.DEVNULL, stdout=self._output,
                                     stderr=subprocess.STDOUT)

    @property
    def pid(self):
        return self.proc.pid

    @property
    def address(self):
        return self.host.address

    def wait_window(self, timeout=60):
        try:
            self.window = self.display.wait_window(self.pid, "^Form1$", timeout, proc=self.proc)
        except DesktopError as error:
            raise AssertionError(f"{self.tag}: {error}; its output:\n{self.output()}")
        return self.window

    def output(self):
        self._output.flush()
        with open(self.output_path, "rb") as f:
            return f.read().decode("utf-8", errors="replace")

    def files_written(self):
        return sorted(os.listdir(self.workdir))

    def type_message(self, message, clipboard, attempts=3):
        """Puts `message` into the message box, checking it by copying the box's text back:
        xdotool's typing of characters outside the keyboard map is not always exact."""
        d = self.display
        for _ in range(attempts):
            d.activate(self.window)
            d.click(self.window, *MESSAGE_BOX)
            d.key("ctrl+a")
            d.type(message)
            d.key("ctrl+a")
            marker = clipboard.plant()
            d.key("ctrl+c")
            try:
                if clipboard.wait_change(marker) == message:
                    return
            except Exception:
                pass
        raise AssertionError(f"could not type {message!r} into the message box of {self.tag}")

    def press_send(self):
        self.display.activate(self.window)
        self.display.click(self.window, *SEND_BUTTON)

    def send(self, message, clipboard):
        self.type_message(message, clipboard)
        self.press_send()

    def read_log(self, clipboard):
        """The log's lines, selected with Ctrl+A and copied with Ctrl+C as a user would."""
        d = self.display
        d.activate(self.window)
        d.click(self.window, *LOG)
        marker = clipboard.plant()
        d.key("ctrl+a", "ctrl+c")
        text = clipboard.wait_change(marker)
        return text.replace("\r\n", "\n").split("\n")

    def wait_log(self, clipboard, expected, timeout=30):
        """Reads the log until it equals `expected` (a list of lines); returns the last read."""
        deadline = time.monotonic() + timeout
        while True:
            lines = self.read_log(clipboard)
            if lines == expected or time.monotonic() > deadline:
                return lines
            time.sleep(0.3)

    def wait_exit(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        """Ends the process however it is, for cleaning up after a failure."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._output.close()
        for folder in (self._runtime, self.workdir):
            subprocess.run(["rm", "-rf", "--", folder], check=False)
