#!/usr/bin/env python3
"""Benchmark of udpchat against floors measured in the same run.

Runs on a namespace test host of its own (see run.sh), under a private Xvfb display, and prints
each figure as a ratio beside its absolute numbers. All traffic goes to 127.0.0.1 of that
namespace.
"""
import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "ui",
                                "tests"))
import x_session  # noqa: E402


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


class Display:
    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="udpchat-bench-")
        # A display number of its own, chosen under a lock held for the server's life (see
        # x_session.start_x_server); the server's own choice collides with other tests'. Its
        # socket is in /tmp/.X11-unix too, for a program run on a host of its own.
        self.xvfb, self.name = x_session.start_x_server(listen_unix=True)
        self.env = dict(os.environ, DISPLAY=self.name, XDG_RUNTIME_DIR=self.tmp,
                        QT_QPA_PLATFORM="xcb")
        self.wm = None
        if shutil.which("openbox"):
            self.wm = subprocess.Popen(["openbox"], env=self.env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            time.sleep(0.5)

    def close(self):
        for p in (self.wm, self.xvfb):
            if p:
                p.terminate()
                p.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)


def parse(pattern, text, kind=float):
    m = re.search(pattern, text)
    if not m:
        raise SystemExit(f"benchmark output not understood:\n{text}")
    return [kind(g) for g in m.groups()]


# Datagram sizes: 29 bytes is a message of eight characters; 48 is a short sentence.
SHORT, SENTENCE = 29, 48


def spawn_senders(build, count, rate=0, senders=1, size=SHORT):
    return [subprocess.Popen([f"{build}/bench/flood_sender", "127.0.0.1", "7000",
                              str(count // senders), str(rate), "120", str(size)],
                             stdout=subprocess.PIPE, text=True) for _ in range(senders)]


def bare_flood(build, count, mode="poll", rate=0, senders=1, rcvbuf=0, size=SHORT):
    receiver = subprocess.Popen([f"{build}/bench/bare_receiver", "7000", "120", mode, str(rcvbuf)],
                                stdout=subprocess.PIPE, text=True)
    receiver.stdout.readline()  # "ready"
    for p in spawn_senders(build, count, rate, senders, size):
        p.communicate(timeout=180)
    out = receiver.communicate(timeout=180)[0]
    received, seconds, rate = parse(r"received (\d+) datagrams in ([\d.]+) s \((\d+)/s\)", out)
    cpu = parse(r"cpu us per datagram ([\d.]+)", out)[0]
    return {"logged": received, "rate": rate, "lost": count - received, "cpu": cpu}


# With --details, what each window run printed goes to standard error as it is.
DETAILS = False


def window(build, display, *args, env=None):
    out = run([f"{build}/bench/window_bench", *args], env=dict(display.env, **(env or {})),
              timeout=240).stdout
    if DETAILS:
        print(f"window_bench {' '.join(args)}:\n{out}", file=sys.stderr)
    if args[0] == "idle":
        return {"wakeups": parse(r"idle wake-ups per second ([\d.]+)", out)[0]}
    logged, _, _, rate, lost = parse(
        r"logged (\d+) of (\d+) datagrams in ([\d.]+) s \((\d+)/s\), lost (-?\d+)", out)
    result = {"logged": logged, "rate": rate, "lost": lost}
    result["rss_per"] = parse(r"([\d.]+) bytes per logged datagram", out)[0]
    result["line_bytes"] = parse(r"log bytes per datagram (\d+)", out)[0]
    result["cpu"] = parse(r"cpu us per datagram ([\d.]+)", out)[0]
    if "rss before" in out:
        result["rss"] = parse(r"rss before (\d+) after flood (\d+) after quiet (\d+) "
                              r"log bytes (\d+)", out)
    if "timer late" in out:
        result["timer"] = parse(r"timer late ms p50 ([\d.]+) p99 ([\d.]+) max ([\d.]+)", out)
        result["key"] = parse(r"key late ms p50 ([\d.]+) p99 ([\d.]+) max ([\d.]+)", out)
    return result


def window_ids(display, pid):
    r = run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], env=display.env)
    return r.stdout.split()


class MapWatch:
    """The moments top-level windows are mapped on the display, as the server tells them to a
    client watching the root window. Asking for the window over and over instead (xdotool)
    costs several milliseconds a question, a step as large as what start-up figures differ by.
    Where xev or stdbuf is missing there is no watcher, and the figures come from asking."""

    def __init__(self, display):
        self.maps = []
        self.changed = threading.Condition()
        self.proc = None
        if not (shutil.which("xev") and shutil.which("stdbuf")):
            return
        self.proc = subprocess.Popen(["stdbuf", "-oL", "xev", "-root", "-event", "substructure"],
                                     env=display.env, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        time.sleep(0.3)  # its selection on the root window is in place

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith("MapNotify event"):
                with self.changed:
                    self.maps.append(time.perf_counter())
                    self.changed.notify_all()

    def first_after(self, since, timeout):
        deadline = time.perf_counter() + timeout
        with self.changed:
            while True:
                later = [t for t in self.maps if t > since]
                if later or time.perf_counter() > deadline:
                    return later[0] if later else None
                self.changed.wait(0.1)

    def close(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait()


def start_and_close(display, cmd, watch=None):
    """Seconds from process start to its window shown, and from close request to exit."""
    t0 = time.perf_counter()
    p = subprocess.Popen(cmd, env=display.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    mapped = watch.first_after(t0, 20) if watch and watch.proc else None
    ids = []
    while not ids and time.perf_counter() - t0 < 20:
        ids = window_ids(display, p.pid)
    shown = (mapped or time.perf_counter()) - t0
    time.sleep(0.3)
    # The close goes through the window manager as a user's Alt+F4 would; the key tool's own
    # start is inside both programs' figures alike.
    if display.wm:
        run(["xdotool", "windowactivate", "--sync", ids[0]], env=display.env)
        close = ["xdotool", "key", "--clearmodifiers", "alt+F4"]
    else:
        close = ["xdotool", "windowclose", ids[0]]
    t1 = time.perf_counter()
    subprocess.Popen(close, env=display.env)
    try:
        p.wait(timeout=10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    return shown, time.perf_counter() - t1


def idle_cost(display, build, cmd, seconds, name_server=None):
    """Wake-ups and CPU microseconds a second of a program idle with its window shown and not
    focused: another window has the focus, as when the user works elsewhere. Counted from
    outside, the same way for every program; the CPU from each thread's own run time. With
    `name_server` (an address) the program runs on a host of its own whose name service asks a
    name server for the machine's name, and gets that address (name_server_host.py)."""
    host = None
    if name_server:
        here = os.path.dirname(os.path.abspath(__file__))
        host = subprocess.Popen([os.path.join(here, "..", "src", "net", "tests",
                                              "resolver-netns-run.sh"), sys.executable,
                                 os.path.join(here, "name_server_host.py"), name_server, *cmd],
                                env=display.env, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        pid = int(host.stdout.readline())
        p = None
    else:
        p = subprocess.Popen(cmd, env=display.env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        pid = p.pid
    holder = None
    try:
        t0 = time.perf_counter()
        ids = []
        while not ids and time.perf_counter() - t0 < 20:
            ids = window_ids(display, pid)
        # The focus goes to a window of another program, which the window manager activates.
        holder = subprocess.Popen([f"{build}/bench/minimal_window"], env=display.env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        held = []
        while not held and time.perf_counter() - t0 < 20:
            held = window_ids(display, holder.pid)
        if held:
            run(["xdotool", "windowactivate", "--sync", held[0]], env=display.env)
        time.sleep(1.5)  # start-up settles
        ran = x_session.run_time_ns(pid)
        woken = x_session.switches_over(pid, seconds, involuntary=True)
        ran = x_session.run_time_ns(pid) - ran
    finally:
        for proc in (holder, p):
            if proc:
                proc.terminate()
                proc.wait()
        if host:
            # The program itself: the host ends with it.
            os.kill(pid, signal.SIGTERM)
            host.wait()
    if DETAILS:
        print(f"idle wake-ups over {seconds} s of {' '.join(os.path.basename(c) for c in cmd)}"
              f"{' asking a name server' if name_server else ''}: "
              f"{woken}, {ran / 1e3 / seconds:.1f} us a second", file=sys.stderr)
    return sum(woken.values()) / seconds, ran / 1e3 / seconds


def median_start_close(display, cmds, runs):
    """Medians of show and close times of each command. The commands take turns, so that a
    change in the machine's load weighs on all of them alike."""
    shows = [[] for _ in cmds]
    closes = [[] for _ in cmds]
    watch = MapWatch(display)
    try:
        for _ in range(runs):
            for i, cmd in enumerate(cmds):
                s, c = start_and_close(display, cmd, watch)
                shows[i].append(s)
                closes[i].append(c)
    finally:
        watch.close()
    return [(statistics.median(s), statistics.median(c)) for s, c in zip(shows, closes)]


# What --only may name, in the order they run.
CASES = ("flood", "paced", "stock", "senders", "cpu1k", "cpu50k", "idle", "burst", "memory",
         "quiet", "startup")


def print_table(rows):
    print()
    print("| figure | udpchat | reference | ratio | note |")
    print("|---|---|---|---|---|")
    for name, ours, ref, note in rows:
        ratio = ours / ref if ref else float("nan")
        print(f"| {name} | {ours:.4g} | {ref:.4g} | {ratio:.2f} | {note} |")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--short", action="store_true", help="small counts, for CI")
    ap.add_argument("--only", metavar="CASE,...", type=lambda text: set(text.split(",")),
                    help="run only these cases, of: " + ", ".join(CASES))
    ap.add_argument("--details", action="store_true",
                    help="show what each window run printed (per thread, on standard error)")
    a = ap.parse_args()
    global DETAILS
    DETAILS = a.details
    unknown = (a.only or set()) - set(CASES)
    if unknown:
        ap.error(f"unknown case {', '.join(sorted(unknown))}; the cases are {', '.join(CASES)}")

    def want(case):
        return not a.only or case in a.only

    build = os.path.abspath(a.build)
    flood = 100_000 if a.short else 1_000_000
    memory_counts = [20_000, 100_000] if a.short else [100_000, 1_000_000]
    # Starts of each program: a start-up differs from the next by more than the programs
    # differ, so a median of a handful moves by more than the margin it is read against.
    runs = 9 if a.short else 15

    display = Display()
    try:
        rows = []
        sender = f"{build}/bench/flood_sender"
        if want("flood"):
            bare = bare_flood(build, flood)
            bare_mmsg = bare_flood(build, flood, "mmsg")
            win = window(build, display, "flood", str(flood), sender)
            rows.append(("flood: datagrams logged per second", win["rate"], bare["rate"],
                         f"vs bare loop; lost {win['lost']:.0f} of {flood} vs {bare['lost']:.0f}"))
            rows.append(("flood: datagrams logged per second", win["rate"], bare_mmsg["rate"],
                         f"vs bare recvmmsg loop; lost {win['lost']:.0f} of {flood} "
                         f"vs {bare_mmsg['lost']:.0f}"))

        # Paced senders, and a stock kernel's buffer limit (212992 asked, 416 KiB given).
        paced = 100_000 if a.short else 1_000_000
        if want("paced"):
            for rate in (100_000, 150_000):
                w = window(build, display, "cpu", str(paced), sender, str(rate))
                b = bare_flood(build, paced, "mmsg", rate)
                rows.append((f"paced {rate // 1000} k/s, 8 MiB buffer: lost of {paced}", w["lost"],
                             b["lost"], "vs bare recvmmsg loop (ratio of losses)"))
        # The stock buffer, paced and at one sender's full speed, several runs: the worst run
        # is what counts.
        sentence = {"UDPCHAT_BENCH_BYTES": str(SENTENCE)}
        stock = {"UDPCHAT_BENCH_RCVBUF": "212992", **sentence}
        if want("stock"):
            for rate, senders in ((100_000, 1), (0, 1), (0, 4)):
                pace = f"paced {rate // 1000} k/s" if rate else "full speed"
                if senders > 1:
                    pace = f"{senders} senders at {pace}"
                excess = []
                for _ in range(2 if a.short else 5):
                    w = window(build, display, "cpu", str(paced), sender, str(rate), str(senders),
                               env=stock)
                    b = bare_flood(build, paced, "mmsg", rate, senders, rcvbuf=212992,
                                   size=SENTENCE)
                    excess.append((w["lost"] - b["lost"]) * 100 / paced)
                    rows.append((f"{pace}, 416 KiB buffer, {SENTENCE} B: lost % of {paced}",
                                 w["lost"] * 100 / paced, b["lost"] * 100 / paced,
                                 "vs bare recvmmsg loop (ratio of losses)"))
                rows.append((f"{pace}, 416 KiB buffer, worst of {len(excess)} runs: "
                             "lost % more than bare", max(excess), 0.1, "vs the bound of 0.1 %"))

        many = 200_000 if a.short else 2_000_000
        if want("senders"):
            # Where no receiver drops anything, the senders set the rate, and one run of each
            # compares how fast the senders happened to be: the runs take turns, three of
            # each, and the medians are compared.
            turns = 3
            for size in (SHORT, SENTENCE):
                for senders in (4, 8):
                    env = {"UDPCHAT_BENCH_BYTES": str(size)}
                    ws, bs, ps = [], [], []
                    for _ in range(turns):
                        ws.append(window(build, display, "cpu", str(many), sender, "0",
                                         str(senders), env=env))
                        bs.append(bare_flood(build, many, "mmsg", 0, senders, size=size))
                        ps.append(bare_flood(build, many, "poll", 0, senders, size=size))
                    w, b, p = ({key: statistics.median(one[key] for one in each)
                                for key in ("rate", "lost")} for each in (ws, bs, ps))
                    label = (f"{senders} senders at full speed, {size} B: logged per second, "
                             f"median of {turns}")
                    rows.append((label, w["rate"], b["rate"],
                                 f"vs bare recvmmsg loop; lost {w['lost']:.0f} of {many} "
                                 f"vs {b['lost']:.0f}"))
                    rows.append((label, w["rate"], p["rate"],
                                 f"vs bare loop; lost {w['lost']:.0f} of {many} vs {p['lost']:.0f}"))

        for case, rate, seconds in (("cpu1k", 1_000, 2 if a.short else 10),
                                    ("cpu50k", 50_000, 2 if a.short else 10)):
            if not want(case):
                continue
            # A virtual machine's CPU figures of one run move by a quarter from run to run,
            # the bare loops' as much as ours: in the full run they take turns, three of each,
            # and the medians are compared.
            n = rate * seconds
            turns = 1 if a.short else 3
            ws, bs, ms = [], [], []
            for _ in range(turns):
                ws.append(window(build, display, "cpu", str(n), sender, str(rate),
                                 env=sentence)["cpu"])
                bs.append(bare_flood(build, n, "poll", rate, size=SENTENCE)["cpu"])
                ms.append(bare_flood(build, n, "mmsg", rate, size=SENTENCE)["cpu"])
            w, b, m = (statistics.median(each) for each in (ws, bs, ms))
            label = f"CPU per datagram at {rate // 1000} k/s, {SENTENCE} B, median of {turns}: us"
            rows.append((label, w, b, "vs bare loop (the whole process, every thread)"))
            rows.append((label, w, m, "vs bare recvmmsg loop"))

        if want("idle"):
            seconds = 3 if a.short else 10
            minimal = f"{build}/bench/minimal_window"
            udpchat = [f"{build}/src/app/udpchat"]
            # Here the hosts file answers for the machine's name: the watcher sleeps until
            # something the answer rests on changes.
            ours, ours_cpu = idle_cost(display, build, udpchat, seconds)
            asking, asking_cpu = idle_cost(display, build, udpchat, seconds,
                                           name_server="10.62.0.1")
            plain, plain_cpu = idle_cost(display, build, [minimal], seconds)
            _, tick_cpu = idle_cost(display, build, [minimal, "--tick"], seconds)
            rows.append(("idle, window not focused, name from the hosts file: wake-ups a second",
                         ours, plain, "vs a plain Qt window counted the same way"))
            # What an idle copy costs, as each of a segment's many copies pays it.
            rows.append(("idle, window not focused, name from the hosts file: CPU us a second",
                         ours_cpu, plain_cpu, "vs a plain Qt window; the bound is 50 more"))
            rows.append(("idle, window not focused, name from a name server: wake-ups a second",
                         asking, plain + 4, f"vs a plain Qt window ({plain:.1f}) plus the "
                         "watcher's question every 500 ms: its wake-up to ask, and the answer"))
            rows.append(("idle, window not focused, name from a name server: CPU us a second",
                         asking_cpu, tick_cpu, "vs a plain Qt window with a thread that only "
                         "wakes twice a second"))

        if want("burst"):
            burst = window(build, display, "burst", "10000", f"{build}/bench/flood_sender", "100")
            rows.append(("burst of 10,000 while busy 100 ms: logged", burst["logged"], 10000,
                         f"lost {burst['lost']:.0f}"))

        if want("memory"):
            for n in memory_counts:
                m = window(build, display, "flood", str(n), f"{build}/bench/flood_sender", "60000")
                rows.append((f"memory per logged datagram at {n}: RSS bytes vs line bytes",
                             m["rss_per"], m["line_bytes"], f"logged {m['logged']:.0f}"))

        if want("quiet"):
            # Eight senders outrun the window's thread: the listener reads a whole lot ahead.
            n = 200_000 if a.short else 1_000_000
            q = window(build, display, "quiet", str(n), sender, "0", "8", env=sentence)
            before, after, quiet, log_bytes = (value / 2**20 for value in q["rss"])
            rows.append((f"RSS after a flood of {n} (8 senders) and 2 quiet seconds, MiB", quiet,
                         before, f"vs RSS before it; right after it {after:.1f}; "
                         f"the log holds {log_bytes:.1f}"))
            rows.append((f"RSS after a flood of {n} and 2 quiet seconds, less the log's, MiB",
                         quiet - log_bytes, before, "vs RSS before it"))

        if want("flood"):
            for label, idx, target in (("p50", 0, 30.0), ("p99", 1, 30.0), ("max", 2, 100.0)):
                rows.append((f"input under the flood: 10 ms timer late, {label} ms", win["timer"][idx],
                             target, f"vs the {target:.0f} ms bound"))
                rows.append((f"input under the flood: key late, {label} ms", win["key"][idx], target,
                             f"vs the {target:.0f} ms bound"))

        if want("startup"):
            us, qt, qt_text = median_start_close(
                display, [[f"{build}/src/app/udpchat"], [f"{build}/bench/minimal_window"],
                          [f"{build}/bench/minimal_window", "--text"]], runs)
            rows.append((f"start-up, median of {runs}: s", us[0], qt[0], "vs minimal Qt window"))
            rows.append((f"start-up, median of {runs}: s", us[0], qt_text[0],
                         "vs minimal Qt window with one line of text"))
            rows.append((f"shutdown, median of {runs}: s", us[1], qt[1], "vs minimal Qt window"))

        print_table(rows)
    finally:
        display.close()


if __name__ == "__main__":
    sys.exit(main())
