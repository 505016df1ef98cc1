#!/usr/bin/env python3
"""End-to-end runs of real udpchat binaries in real windows on a private network segment.

    system_test.py CASE [--app PATH] [--out DIR]

CASE is one of: broadcast (the segment alone, no udpchat), exchange, second-copy, close, scale,
no-gateway, two-lans, hosts-placeholder, silent-name-server.
Exits 0 when the case passed, 1 when it failed and 77 when the machine can't host a segment
(not root, no network namespaces), which CTest reports as skipped.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import time
import traceback

sys.dont_write_bytecode = True  # keeps the source folder clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import segment  # noqa: E402
from chat_user import (LABEL, LOG, FIRST_LOG_LINE, MESSAGE_BOX, PORT, ChatCopy,  # noqa: E402
                       datagram_length, log_lines_for, sender_line)
from desktop import Clipboard, DesktopError, Display  # noqa: E402

SKIP = 77
WINDOW_WIDTH = 336  # outer width of the main window


class Failure(Exception):
    pass


class Deadline(BaseException):
    """Raised by the alarm so that the cleanup still runs before CTest's own timeout."""


def check(condition, message):
    if not condition:
        raise Failure(message)


def log(message):
    print(message, flush=True)


_reaper_pipes = []


def start_reaper(owner):
    """Starts a detached process that removes this run's segment and desktop if this process
    dies without cleaning up (killed by a timeout). Returns a function to register pids."""
    read_end, write_end = os.pipe()
    if os.fork() == 0:
        os.setsid()
        if os.fork() != 0:
            os._exit(0)
        os.close(write_end)
        devnull = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(devnull, fd)
        pids = []
        with os.fdopen(read_end, "r") as pipe:
            for line in pipe:  # ends when every writer is gone, that is when the run ended
                pids.append(int(line))
        for pid in pids:
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    program = os.path.basename(f.read().split(b"\0")[0])
                if program in (b"Xvfb", b"openbox"):
                    os.kill(pid, signal.SIGKILL)
            except (OSError, ValueError):
                pass
        segment.remove_owned_by(owner)
        os._exit(0)
    os.close(read_end)
    os.wait()
    os.set_inheritable(write_end, False)
    pipe = os.fdopen(write_end, "w")
    _reaper_pipes.append(pipe)  # closing it, also by garbage collection, starts the removal

    def register(pid):
        pipe.write(f"{pid}\n")
        pipe.flush()

    return register


class Run:
    """The context of one case: the segment, the display, the copies and where to write."""

    def __init__(self, app, out_dir, hosts, screen=(1280, 1024), **segment_options):
        self.app = app
        self.out_dir = out_dir
        self.host_count = hosts
        self.segment_options = segment_options
        self.screen = screen
        self.copies = []
        self.segment = None
        self.display = None
        self.clipboard = None

    def __enter__(self):
        register = start_reaper(os.getpid())
        try:
            self.segment = segment.Segment(self.host_count, **self.segment_options).__enter__()
            self.display = Display(*self.screen, on_start=register).__enter__()
            self.clipboard = Clipboard(self.display)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        for copy in self.copies:
            copy.stop()
        if self.clipboard is not None:
            self.clipboard.release()
        if self.display is not None:
            self.display.__exit__(None, None, None)
        if self.segment is not None:
            self.segment.__exit__(None, None, None)
        return False

    @property
    def hosts(self):
        return self.segment.hosts

    def start(self, host, tag=None):
        copy = ChatCopy(self.display, host, self.app, self.out_dir, tag)
        self.copies.append(copy)
        return copy

    def start_windows(self, hosts, place=None):
        copies = [self.start(h) for h in hosts]
        for i, copy in enumerate(copies):
            copy.wait_window()
            if place is not None:
                self.display.move(copy.window, *place(i))
        return copies

    def screenshot(self, name, crop=None):
        path = os.path.join(self.out_dir, name)
        self.display.screenshot(path, crop)
        log(f"screenshot: {path}")
        return path


def side_by_side(i):
    return (20 + i * (WINDOW_WIDTH + 24), 30)


def let_watchers_settle():
    # The address watcher checks every half second; a user never clicks within the first one.
    time.sleep(3)


def expect_logs(run, copies, expected, what):
    for copy in copies:
        lines = copy.wait_log(run.clipboard, expected)
        check(lines == expected,
              f"{what}: log of {copy.tag} is\n  " + "\n  ".join(lines) +
              "\nexpected\n  " + "\n  ".join(expected))


def case_broadcast(args):
    """The segment itself: a broadcast from one host reaches every host, itself included, and
    the segment is sealed off from the machine's own network."""
    start_reaper(os.getpid())
    with segment.Segment(3) as seg:
        bridge_addrs = subprocess.run(["ip", "-o", "addr", "show", "dev", seg.bridge],
                                      capture_output=True, text=True).stdout
        check("inet" not in bridge_addrs, f"the bridge has an address: {bridge_addrs}")
        ports = subprocess.run(["ip", "-o", "link", "show", "master", seg.bridge],
                               capture_output=True, text=True).stdout.splitlines()
        check(len(ports) == len(seg.hosts), f"the bridge has other ports: {ports}")
        for host in seg.hosts:
            routes = host.run(["ip", "-4", "route", "show", "table", "all"],
                              capture_output=True, text=True).stdout
            check("default" not in routes, f"{host} has a default route:\n{routes}")
            links = host.run(["ip", "-o", "link", "show"], capture_output=True,
                             text=True).stdout.splitlines()
            check(len(links) == 2, f"{host} has more links than lo and eth0: {links}")
            own = subprocess.run(host.command(["sh", "-c", "getent hosts $(hostname)"]),
                                 capture_output=True, text=True).stdout.split()
            check(own[:1] == [host.address], f"{host} resolves its own name to {own}")

        receiver = (
            "import socket, sys\n"
            "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
            "s.bind(('0.0.0.0', 7000))\n"
            "s.settimeout(20)\n"
            "print('ready', flush=True)\n"
            "data, peer = s.recvfrom(9000)\n"
            "print(peer[0], peer[1], data.decode(), flush=True)\n")
        sender = (
            "import socket\n"
            "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
            "s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)\n"
            "s.bind(('0.0.0.0', 7001))\n"
            "s.sendto(b'probe', ('255.255.255.255', 7000))\n")
        receivers = [subprocess.Popen(["ip", "netns", "exec", h.netns, sys.executable, "-c",
                                       receiver], stdout=subprocess.PIPE, text=True)
                     for h in seg.hosts]
        try:
            for r in receivers:
                check(r.stdout.readline().strip() == "ready", "a receiver did not start")
            sent = seg.hosts[0].run([sys.executable, "-c", sender], capture_output=True,
                                    text=True, timeout=20)
            check(sent.returncode == 0, f"the broadcast could not be sent: {sent.stderr}")
            for host, r in zip(seg.hosts, receivers):
                out, _ = r.communicate(timeout=30)
                check(out.split() == [seg.hosts[0].address, "7001", "probe"],
                      f"{host} received {out!r}")
                log(f"{host} received the broadcast: {out.strip()}")
        finally:
            for r in receivers:
                if r.poll() is None:
                    r.kill()
                    r.wait()


def case_exchange(args):
    """Three copies each send a message with the default host and port; every window, the
    sender's own included, logs each one tagged with the sender's address."""
    with Run(args.app, args.out, 3) as run:
        copies = run.start_windows(run.hosts, side_by_side)
        let_watchers_settle()
        expected = [FIRST_LOG_LINE]
        expect_logs(run, copies, expected, "at start")

        messages = [(copies[0], "hello from the first host"),
                    (copies[1], "second host says: ok, 2 + 2 = 4!"),
                    (copies[2], 'third "quoted" message'),
                    (copies[1], "Привет всем, это второй хост")]
        for sender, message in messages:
            sender.send(message, run.clipboard)
            expected = expected + log_lines_for(message, sender.address)
            expect_logs(run, copies, expected, f"after {sender.tag} sent {message!r}")
            log(f"{sender.tag} ({sender.address}) sent {message!r}: logged in all windows")

        for copy in copies:  # a click in each log ends the selection left by the reading
            run.display.activate(copy.window)
            run.display.click(copy.window, *LOG)
        boxes = [run.display.geometry(c.window) for c in copies]
        left = max(min(x for x, _, _, _ in boxes) - 20, 0)
        top = max(min(y for _, y, _, _ in boxes) - 40, 0)  # the title bars too
        right = max(x + w for x, _, w, _ in boxes) + 20
        bottom = max(y + h for _, y, _, h in boxes) + 20
        run.screenshot("screenshot-segment.png", (left, top, right - left, bottom - top))
        close_all(run, copies, lambda copy: run.display.key("alt+F4"))


def close_all(run, copies, close):
    """Closes each window with `close` and checks that its process ends with status 0 within a
    second and wrote no file."""
    for copy in copies:
        run.display.activate(copy.window)
        started = time.monotonic()
        started = close(copy) or started  # the moment of the last step, where there are several
        status = copy.wait_exit(10)
        elapsed = time.monotonic() - started
        check(status is not None, f"{copy.tag} still runs 10 s after its window was closed")
        log(f"{copy.tag}: closed, exit status {status} after {elapsed:.3f} s")
        check(status == 0, f"{copy.tag} ended with status {status}:\n{copy.output()}")
        check(elapsed < 1.0, f"{copy.tag} took {elapsed:.3f} s to end after the close")
        check(copy.files_written() == [], f"{copy.tag} wrote files: {copy.files_written()}")


def frame_close_button(run, copy):
    """Clicks the close button in the window manager's title bar, right end of the frame."""
    d = run.display
    extents = d.run("xprop", "-id", str(copy.window), "_NET_FRAME_EXTENTS")
    left, right, top, bottom = [int(v) for v in extents.split("=", 1)[1].split(",")]
    x, y, width, height = d.geometry(copy.window)
    d.xdo("mousemove", "--sync", str(x + width + right - 1 - top // 2 - 2),
          str(y - top // 2))
    d.xdo("click", "1")


def window_menu_close(run):
    """Close from the window menu (Alt+Space), chosen by its key; returns when it was chosen."""
    run.display.key("alt+space")
    time.sleep(1)  # the menu takes a moment to open; a key before that would go to the window
    chosen = time.monotonic()
    run.display.key("c")
    return chosen


def case_close(args):
    """Each way a user closes the window (Alt+F4, the title bar's close button, Close in the
    window menu) ends the process at once with status 0, after it has been in use."""
    with Run(args.app, args.out, 3) as run:
        copies = run.start_windows(run.hosts, side_by_side)
        let_watchers_settle()
        copies[0].send("one before closing", run.clipboard)
        expected = [FIRST_LOG_LINE] + log_lines_for("one before closing", copies[0].address)
        expect_logs(run, copies, expected, "before closing")
        close_all(run, copies[:1], lambda copy: run.display.key("alt+F4"))
        close_all(run, copies[1:2], lambda copy: frame_close_button(run, copy))
        close_all(run, copies[2:], lambda copy: window_menu_close(run))


BIND_ERROR = "Could not bind socket. Address and port are already in use."


def read_box_text(run, box):
    """The message box's text as a user gets at it: Ctrl+C in the box copies it. Returns (text,
    how it was read)."""
    d = run.display
    marker = run.clipboard.plant()
    d.key("ctrl+c")
    try:
        return run.clipboard.wait_change(marker, timeout=5), "Ctrl+C in the box"
    except DesktopError as error:
        raise Failure(f"the box's text could not be copied with Ctrl+C: {error}")


def case_second_copy(args):
    """A second copy on a host where one already runs can't bind the port: it shows the box,
    never its window, and exits 0 after Enter; the first copy goes on working."""
    with Run(args.app, args.out, 2) as run:
        first, other = run.start_windows(run.hosts, side_by_side)
        second = run.start(run.hosts[0], tag=f"{run.hosts[0].hostname}-second")
        # Watched from the start, mapped or not: the window must never be made, not just
        # stay hidden behind the box.
        deadline = time.monotonic() + 60
        while not run.display.windows(second.pid, "^udpchat$"):
            check(not run.display.windows(second.pid, "^Form1$", visible=False),
                  "the second copy made a window Form1")
            check(second.proc.poll() is None,
                  f"the second copy ended ({second.proc.returncode}) without a box:\n"
                  f"{second.output()}")
            check(time.monotonic() < deadline, "the second copy shows no box within 60 s")
            time.sleep(0.05)
        box = run.display.windows(second.pid, "^udpchat$")[0]
        check(run.display.title(box) == "udpchat",
              f"the box's caption is {run.display.title(box)!r}")
        time.sleep(1)
        run.display.activate(box)
        text, how = read_box_text(run, box)
        log(f"the box's text, read by {how}:\n{text}")
        check(BIND_ERROR in " ".join(text.split()),
              f"the box does not say the port is in use:\n{text}")
        run.screenshot("second-copy-box.png")
        check(run.display.windows(second.pid, "^Form1$", visible=False) == [],
              "the second copy made a window Form1")
        check(second.proc.poll() is None, "the second copy ended before the box was answered")

        run.display.key("Return")
        status = second.wait_exit(10)
        check(status == 0, f"the second copy ended with {status} after Enter:\n"
                           f"{second.output()}")
        check(second.files_written() == [], f"the second copy wrote {second.files_written()}")

        let_watchers_settle()
        other.send("still there?", run.clipboard)
        expected = [FIRST_LOG_LINE] + log_lines_for("still there?", other.address)
        expect_logs(run, [first, other], expected, "after the second copy gave up")
        close_all(run, [first, other], lambda copy: run.display.key("alt+F4"))


SCALE_COPIES = 32
SCALE_MESSAGES = 20


def case_scale(args):
    """32 copies on one segment each send 20 messages with the default host and port; every
    copy logs all 640, each sender's in the order sent, tagged with the sender's address."""
    with Run(args.app, args.out, SCALE_COPIES, screen=(1920, 1200)) as run:
        copies = run.start_windows(run.hosts, lambda i: ((i % 8) * 190, 20 + (i // 8) * 170))
        log(f"{len(copies)} windows up")
        let_watchers_settle()
        d = run.display

        def message(sender, n):
            # Only letters and digits: each is its own key name for xdotool key.
            return f"s{sender.host.index + 1:02d}m{n:02d}"

        started = time.monotonic()
        for copy in copies:
            d.activate(copy.window)
            d.click(copy.window, *MESSAGE_BOX)
            # All of one copy's messages in one go from the keyboard: from the message box
            # Tab reaches "send udp" past the port and host boxes, Space presses it, and
            # Shift+Tab goes back to the message box, whose text is then selected.
            keys = ["key", "--clearmodifiers", "--delay", "4"]
            for n in range(1, SCALE_MESSAGES + 1):
                keys += ["ctrl+a"] + list(message(copy, n)) + \
                        ["Tab", "Tab", "Tab", "space", "shift+Tab", "shift+Tab", "shift+Tab"]
            t = time.monotonic()
            d.xdo(*keys)
            log(f"{copy.tag}: {SCALE_MESSAGES} sent in {time.monotonic() - t:.2f} s")
        driven = time.monotonic() - started
        log(f"all {SCALE_COPIES * SCALE_MESSAGES} messages typed and sent in {driven:.1f} s")

        wanted = 1 + 2 * SCALE_COPIES * SCALE_MESSAGES
        complete = {}  # tag: (seconds after the first key, reading round that found it whole)
        last_lines = {}
        rounds = 0
        deadline = time.monotonic() + 150
        while len(complete) < len(copies) and time.monotonic() < deadline:
            rounds += 1
            for copy in copies:
                if copy.tag in complete:
                    continue
                lines = copy.read_log(run.clipboard)
                last_lines[copy.tag] = lines
                if len(lines) >= wanted:
                    complete[copy.tag] = (time.monotonic() - started, rounds)
        if len(complete) == len(copies):
            all_logged = max(seconds for seconds, _ in complete.values())
            late = max(found_in for _, found_in in complete.values())
            result = (f"{SCALE_COPIES} copies x {SCALE_MESSAGES} messages: all "
                      f"{SCALE_COPIES * SCALE_MESSAGES} seen in every log {all_logged:.1f} s "
                      f"after the first key; driving took {driven:.1f} s; the first log read "
                      f"was whole {complete[copies[0].tag][0] - driven:.1f} s after the last "
                      "key; "
                      + ("every log was whole when first read"
                         if late == 1 else f"the last log was whole in reading round {late}"))
            log(result)
            with open(os.path.join(run.out_dir, "scale-result.txt"), "w") as f:
                f.write(result + "\n")
        run.screenshot("screenshot-scale.png")

        by_address = {c.address: c for c in copies}
        for copy in copies:
            lines = last_lines.get(copy.tag, [])
            check(len(lines) == wanted, f"{copy.tag} logged {(len(lines) - 1) / 2:g} "
                                        f"datagrams, not {SCALE_COPIES * SCALE_MESSAGES}")
            check(lines[0] == FIRST_LOG_LINE, f"{copy.tag}'s log starts with {lines[0]!r}")
            seen = {c.address: 0 for c in copies}
            for i in range(1, wanted, 2):
                pair = lines[i:i + 2]
                address = pair[0].split(" от ", 1)[-1].split(":", 1)[0]
                check(address in by_address, f"{copy.tag}, line {i}: unknown sender {pair}")
                seen[address] += 1
                expected = log_lines_for(message(by_address[address], seen[address]), address)
                check(pair == expected, f"{copy.tag}, line {i}: {pair} where {expected} was "
                                        "next from that sender")
            check(all(n == SCALE_MESSAGES for n in seen.values()),
                  f"{copy.tag}: per-sender counts {seen}")
        log(f"every log holds all {SCALE_COPIES * SCALE_MESSAGES} messages in per-sender order")

        for copy in copies:
            d.activate(copy.window)
            d.key("alt+F4")
            status = copy.wait_exit(10)
            check(status == 0, f"{copy.tag} ended with {status}:\n{copy.output()}")


PLAIN_PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "plain_peer.py")


class PlainPeer:
    """A plain socket on a host of the segment, not udpchat, recording every datagram that
    arrives on `port` until collect()."""

    def __init__(self, host, port=7000):
        self.host = host
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", host.netns, sys.executable, PLAIN_PEER, str(port)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        check(self.proc.stdout.readline().strip() == "ready", f"the peer on {host} did not start")
        self.got = None

    def collect(self):
        """[(sender address, sender port, bytes)] in arrival order."""
        if self.got is None:
            out, _ = self.proc.communicate(timeout=30)
            self.got = []
            for line in out.splitlines():
                address, port, data = (line.split() + [""])[:3]
                self.got.append((address, int(port), bytes.fromhex(data)))
        return self.got

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        return False


def wire_bytes(message, address):
    """What a press sends: the message in Windows-1251, the label, the address, a zero byte."""
    return message.encode("cp1251") + LABEL.encode("cp1251") + address.encode() + b"\0"


def check_no_error_box(run, copy, patience=1.5):
    """Right after a press: no error box comes up (a box shows within the press's handling)."""
    deadline = time.monotonic() + patience
    while time.monotonic() < deadline:
        boxes = run.display.windows(copy.pid, "^udpchat$")
        if boxes:
            run.display.activate(boxes[0])
            text, _ = read_box_text(run, boxes[0])
            raise Failure(f"{copy.tag} shows an error box: {text!r}")
        time.sleep(0.1)


def check_received(peer, expected, what):
    got = peer.collect()
    check(got == expected, f"{what}: the peer on {peer.host} received\n  {got}\nexpected\n  "
                           f"{expected}")
    log(f"{what}: the peer on {peer.host} received exactly {len(got)} datagram(s)")


def case_no_gateway(args):
    """Two machines on one cable, no router: no route at all beyond the segment. The default
    press (255.255.255.255:7000) still reaches the other host, once, with exact bytes, and
    the sender's window logs its own message."""
    with Run(args.app, args.out, 2, broadcast_route=False) as run:
        a, b = run.hosts
        route = a.run(["ip", "route", "get", "255.255.255.255"], capture_output=True, text=True)
        check(route.returncode != 0, f"{a} has a route for the limited broadcast: {route.stdout}")
        with PlainPeer(b) as peer:
            copy, = run.start_windows([a], side_by_side)
            let_watchers_settle()
            message = "no gateway, still there"
            copy.send(message, run.clipboard)
            check_no_error_box(run, copy)
            expect_logs(run, [copy], [FIRST_LOG_LINE] + log_lines_for(message, a.address),
                        "the sender's own log")
            check_received(peer, [(a.address, PORT, wire_bytes(message, a.address))],
                           "the default press without a gateway")
        close_all(run, [copy], lambda copy: run.display.key("alt+F4"))


def case_two_lans(args):
    """A host on two LANs with no gateway: the default press reaches a peer on each LAN once,
    from the host's address on that LAN, with the same bytes."""
    with Run(args.app, args.out, 3, lans=[[0, 1], [0], [1]], broadcast_route=False) as run:
        a, b, c = run.hosts
        with PlainPeer(b) as on_first, PlainPeer(c) as on_second:
            copy, = run.start_windows([a], side_by_side)
            let_watchers_settle()
            message = "to both LANs"
            copy.send(message, run.clipboard)
            check_no_error_box(run, copy)
            # Each interface's datagram also comes back to the sender itself, as any broadcast
            # does: its log shows the message once per LAN.
            expected = [FIRST_LOG_LINE]
            for own in a.addresses:
                expected += [sender_line(own, datagram_length(message, a.address)),
                             log_lines_for(message, a.address)[1]]
            lines = copy.wait_log(run.clipboard, expected)
            check(sorted(lines) == sorted(expected),
                  "the sender's own log is\n  " + "\n  ".join(lines))
            wire = wire_bytes(message, a.address)
            check_received(on_first, [(a.addresses[0], PORT, wire)], "the first LAN")
            check_received(on_second, [(a.addresses[1], PORT, wire)], "the second LAN")
        close_all(run, [copy], lambda copy: run.display.key("alt+F4"))


def placeholder_hosts_file(host):
    # Debian writes the placeholder line at install time; someone added the LAN address later
    # (host a), or put it first (host b).
    lines = [f"127.0.1.1\t{host.hostname}", f"{host.address}\t{host.hostname}"]
    if host.index == 1:
        lines.reverse()
    return "127.0.0.1\tlocalhost\n" + "\n".join(lines) + "\n"


def case_hosts_placeholder(args):
    """The hosts file lists the host's name with its LAN address and with 127.0.1.1, in either
    order: messages carry the LAN address, which peers can answer."""
    with Run(args.app, args.out, 2, hosts_file=placeholder_hosts_file) as run:
        copies = run.start_windows(run.hosts, side_by_side)
        let_watchers_settle()
        expected = [FIRST_LOG_LINE]
        for copy in copies:
            message = f"from {copy.tag}"
            copy.send(message, run.clipboard)
            expected = expected + log_lines_for(message, copy.address)
            expect_logs(run, copies, expected, f"after {copy.tag} sent")
        close_all(run, copies, lambda copy: run.display.key("alt+F4"))


TYPING_ROUNDS = 8
TYPING_BOUND = 1.0  # seconds for one round of select, type, copy; a frozen window takes ~10


def case_silent_name_server(args):
    """The host's own name is in no hosts file and its name server takes questions but never
    answers: the window answers typing at once, its messages carry the host's LAN address,
    and it closes at once."""
    with Run(args.app, args.out, 2, hosts_file=lambda h: "127.0.0.1\tlocalhost\n",
             resolv_options="timeout:5 attempts:2") as run:
        a, b = run.hosts
        with PlainPeer(a, 53) as name_server, PlainPeer(b) as peer:
            copy, = run.start_windows([a], side_by_side)
            time.sleep(1)  # the watcher's first checks are under way
            worst = 0.0
            for n in range(TYPING_ROUNDS):
                # The pointer leaves the message box first: a click where it already is
                # makes the desktop tool itself wait.
                run.display.click(copy.window, *LOG)
                started = time.monotonic()
                try:
                    copy.type_message(f"typed {n}", run.clipboard, attempts=1)
                except (AssertionError, DesktopError):
                    pass  # a window that does not answer cannot hand out the clipboard either
                worst = max(worst, time.monotonic() - started)
            log(f"typing: the slowest of {TYPING_ROUNDS} rounds took {worst:.2f} s")
            check(worst < TYPING_BOUND, f"a round of typing took {worst:.2f} s: the window "
                                        "waits for the name server")
            let_watchers_settle()
            message = "the name server is silent"
            copy.send(message, run.clipboard)
            check_no_error_box(run, copy)
            check_received(peer, [(a.address, PORT, wire_bytes(message, a.address))],
                           "with a silent name server")
            questions = name_server.collect()
            close_all(run, [copy], lambda copy: run.display.key("alt+F4"))
        check(questions, "the name server was never asked: the case tests nothing")
        log(f"the silent name server took {len(questions)} questions")


CASES = {
    "broadcast": (case_broadcast, 120),
    "exchange": (case_exchange, 240),
    "second-copy": (case_second_copy, 180),
    "close": (case_close, 180),
    "scale": (case_scale, 280),
    "no-gateway": (case_no_gateway, 180),
    "two-lans": (case_two_lans, 180),
    "hosts-placeholder": (case_hosts_placeholder, 180),
    "silent-name-server": (case_silent_name_server, 240),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--app", help="the udpchat executable")
    parser.add_argument("--out", default=".", help="folder for screenshots and program output")
    args = parser.parse_args()
    function, limit = CASES[args.case]

    try:
        segment.check_available()
    except segment.SegmentUnavailable as reason:
        print(f"SKIPPED: no private network segment can be built here: {reason}", flush=True)
        return SKIP
    if args.case != "broadcast":
        if not args.app or not os.access(args.app, os.X_OK):
            print(f"FAILED: udpchat executable not found: {args.app}", flush=True)
            return 1
        args.app = os.path.abspath(args.app)
    args.out = os.path.abspath(os.path.join(args.out, args.case))
    os.makedirs(args.out, exist_ok=True)
    segment.remove_stale()

    def on_alarm(signum, frame):
        raise Deadline(f"the case did not finish within {limit} s")

    def on_term(signum, frame):
        raise Deadline(f"stopped by signal {signum}")

    signal.signal(signal.SIGALRM, on_alarm)
    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGHUP, on_term)
    signal.alarm(limit)
    started = time.monotonic()
    try:
        function(args)
    except (Failure, Deadline, AssertionError) as failure:
        signal.alarm(0)
        print(f"FAILED: {args.case}: {failure}", flush=True)
        return 1
    except Exception:
        signal.alarm(0)
        traceback.print_exc()
        print(f"FAILED: {args.case}: error in the test itself", flush=True)
        return 1
    signal.alarm(0)
    print(f"PASSED: {args.case} in {time.monotonic() - started:.1f} s", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
