"""A private X server for the real program, shared by the tests that drive it as a user does.

Only the abstract socket is opened, which belongs to the test's own network namespace: no
program outside it can open a window on this server, and none of ours reaches another one.
The display number is still unique on the machine (see start_x_server), since the server's
files outside the namespace are named by it.
"""
import contextlib
import fcntl
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time

SKIP = 77
PATIENCE = 30.0  # seconds; generous for a sanitizer build on a busy machine
SEND_BUTTON = (224 + 37, 152 + 12)  # Button2 "send udp" in the window's client area
TERMINATION_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
_managers = []  # the window manager last started, for what a failure tells


def blocks_termination_signals(pid):
    """Whether the program's main has begun: it blocks the three signals first thing.
    Before that, while the loader still maps the libraries, no program can take them."""
    wanted = sum(1 << (s - 1) for s in TERMINATION_SIGNALS)
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("SigBlk:"):
                    return int(line.split()[1], 16) & wanted == wanted
    except OSError:
        pass
    return False


def have_tools(*tools):
    """Whether every tool is on PATH; says which one is not, as a skip."""
    for tool in tools:
        if not shutil.which(tool):
            print(f"SKIP: {tool} is not installed")
            return False
    return True


# Display numbers this tree's servers take: far above those other X servers on this machine pick
# first (they count up from 0, or take a fixed one such as 77 or 99).
DISPLAYS = range(300, 1000)
LOCK_DIR = "/tmp"


def pid_alive(pid):
    """Whether a process of that number exists (one of another user's counts)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _held_by_other_server(number):
    """Whether a running server, ours or not, holds the number: its lock file names a live
    process, or its socket is there. A lock file left by a server that was killed is not."""
    if os.path.exists(f"/tmp/.X11-unix/X{number}"):
        return True
    try:
        with open(f"/tmp/.X{number}-lock") as lock_file:
            pid = int(lock_file.read().strip() or 0)
    except FileNotFoundError:
        return False
    except (OSError, ValueError):
        return True
    return pid <= 0 or pid_alive(pid)


def _claim_display(first):
    """A display number no other server of ours holds and no other server has left its lock
    file for, with the open descriptor of our lock on it; the lock lasts as long as the
    descriptor, which the server inherits, so it is held for the server's whole life."""
    count = len(DISPLAYS)
    for step in range(count):
        number = DISPLAYS[(first + step) % count]
        if _held_by_other_server(number):
            continue
        path = os.path.join(LOCK_DIR, f".udpchat-display-{number}.lock")
        try:
            lock = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        except PermissionError:  # another user's file: flock needs only read access
            lock = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(lock)
            continue
        # Checked again under the lock: a server that is not ours may have come meanwhile.
        if _held_by_other_server(number):
            os.close(lock)
            continue
        return number, lock
    raise RuntimeError(f"no free X display number in {DISPLAYS.start}-{DISPLAYS.stop - 1}")


def _wait_ready(server, read_end):
    """What the server wrote on its -displayfd once ready, or b"" if it ended first."""
    told = b""
    deadline = time.monotonic() + PATIENCE
    while not told.endswith(b"\n") and time.monotonic() < deadline:
        ready, _, _ = select.select([read_end], [], [], 0.5)
        if ready:
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            told += chunk
    return told.strip()


def start_x_server(size="1024x768x24", dpi=None, listen_unix=False, on_start=None,
                   attempts=5):
    """Xvfb on a display number of its own, ready for clients: (server, ":number").

    A server in a network namespace of its own sees every abstract socket free, so the
    server's own choice (-displayfd alone) gives every test display 0; their per-display
    files outside the namespace (lock file, compiled keymap) then collide. The number is
    therefore chosen here, under a lock that lives as long as the server. With listen_unix
    the server also opens its socket in /tmp/.X11-unix, for clients in other namespaces.
    Raises RuntimeError carrying Xvfb's own complaint if it does not come up."""
    reasons = []
    first = (os.getpid() * 7919 + int(time.monotonic() * 1000)) % len(DISPLAYS)
    for attempt in range(attempts):
        number, lock = _claim_display(first + attempt * 37)
        read_end, write_end = os.pipe()
        err = tempfile.TemporaryFile()
        try:
            server = subprocess.Popen(
                # -noreset: when its last client leaves, a server resets and turns away whoever
                # connects meanwhile. Between cases a test often has no client on the server.
                ["Xvfb", f":{number}", "-displayfd", str(write_end), "-nolisten", "tcp",
                 *([] if listen_unix else ["-nolisten", "unix"]),
                 "-noreset", "-screen", "0", size, *(["-dpi", str(dpi)] if dpi else [])],
                pass_fds=(write_end, lock), stdout=subprocess.DEVNULL, stderr=err)
        finally:
            os.close(write_end)
            os.close(lock)  # the server holds it from here on
        if on_start:
            on_start(server.pid)
        try:
            told = _wait_ready(server, read_end)
        finally:
            os.close(read_end)
        if told == str(number).encode():
            err.close()
            return server, f":{number}"
        stop(server)
        err.seek(0)
        # Its last lines say why; the usage text it adds to a bad argument says nothing more.
        reason = "\n".join(err.read().decode(errors="replace").strip().splitlines()[:12])
        err.close()
        reasons.append(f":{number}: " + (reason or f"no output, exit status {server.returncode}"))
    raise RuntimeError("Xvfb did not start:\n" + "\n".join(reasons))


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
    started = time.monotonic()
    found = wait_until(lambda: windows_named(env, name), app)
    if not found:
        print(f"no window {name} after {time.monotonic() - started:.1f} s; "
              + what_the_program_does(app, env, name), flush=True)
    return found[0] if found else None


def threads_of(pid):
    """Each thread of a process with its state and where in the kernel it waits."""
    told = []
    for task in sorted(os.listdir(f"/proc/{pid}/task")):
        try:
            base = f"/proc/{pid}/task/{task}"
            with open(f"{base}/comm") as comm, open(f"{base}/wchan") as wchan, \
                    open(f"{base}/stat") as stat:
                state = stat.read().rsplit(")", 1)[1].split()[0]
                told.append(f"{comm.read().strip()}({task}) {state} {wchan.read()}")
        except OSError:
            continue
    return ", ".join(told)


def what_the_program_does(app, env=None, name=None):
    """For a window that did not come up: whether the program still runs, where each of its
    threads waits, whether a window of that name exists unmapped, and how busy the machine
    is, so that a failure says whose fault it was."""
    told = []
    if app is not None:
        told.append(f"exit status {app.poll()}")
        if app.poll() is None:
            told.append(threads_of(app.pid))
    if env is not None:
        try:
            hidden = xdotool(env, "search", "--name", f"^{name}$")
            told.append(f"windows of that name, mapped or not: {hidden}")
            for window in hidden:
                attributes = run(env, "xwininfo", "-id", window)
                told.extend(line.strip() for line in attributes.splitlines()
                            if "Map State" in line)
                # Set by a window manager once it manages the window.
                told.append(" ".join(run(env, "xprop", "-id", window, "WM_STATE").split()))
            told.append(" ".join(run(env, "xprop", "-root", "_NET_ACTIVE_WINDOW").split()))
            for manager in _managers:
                if manager.poll() is None:
                    told.append("window manager " + threads_of(manager.pid))
                else:
                    told.append(f"window manager ended with {manager.returncode}")
        except (OSError, subprocess.SubprocessError) as error:
            told.append(f"xdotool: {error}")
    with open("/proc/loadavg") as load:
        told.append(f"load {load.read().strip()}")
    with open("/proc/meminfo") as meminfo:
        told.extend(line.strip() for line in meminfo if line.startswith("MemAvailable"))
    return "; ".join(told)


def activate(env, window):
    """Asks the window manager to make `window` the active one, again each second until it is:
    whether it became so within the patience. (xdotool's own wait gives up silently.)"""
    def active():
        run(env, "xdotool", "windowactivate", window)
        return wait_until_within(1.0, lambda: run(env, "xdotool", "getactivewindow").strip()
                                 == window)
    return wait_until(active, interval=0) is not None


def wait_until_within(seconds, predicate, interval=0.05):
    """Whether the predicate became true within `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return False


def start_window_manager(env):
    """openbox, once it manages the windows on the server in env; None if it did not come up,
    so that windows become active as on a desktop."""
    manager = subprocess.Popen(["openbox", "--sm-disable"], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _managers[:] = [manager]
    if wait_until(lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in run(
            env, "xprop", "-root", "_NET_SUPPORTING_WM_CHECK"), manager, interval=0.1):
        return manager
    stop(manager)
    return None


def thread_switches(pid, involuntary=False):
    """Context switches so far of every thread of a process, by thread name and id: the
    voluntary ones, each a thread that slept and was woken, and with `involuntary` also those
    where the scheduler took the CPU away."""
    counts = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as status:
                fields = dict(line.split(":", 1) for line in status if ":" in line)
        except OSError:
            continue
        count = int(fields["voluntary_ctxt_switches"])
        if involuntary:
            count += int(fields["nonvoluntary_ctxt_switches"])
        counts[f"{fields['Name'].strip()}({task})"] = count
    return counts


def run_time_ns(pid):
    """Nanoseconds on a CPU so far of every thread of a process, together
    (/proc/PID/task/*/schedstat): what the process itself has cost, thread by thread."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as schedstat:
                total += int(schedstat.read().split()[0])
        except (OSError, ValueError, IndexError):
            continue
    return total


def switches_over(pid, seconds, involuntary=False):
    """What thread_switches() counts over the next `seconds`, by thread."""
    before = thread_switches(pid, involuntary)
    time.sleep(seconds)
    after = thread_switches(pid, involuntary)
    return {name: after[name] - before.get(name, 0) for name in after}


def window_manager_or_skip(env):
    """start_window_manager(env), saying so as a skip when it did not come up: a test that
    needs windows to become active as on a desktop is then not run."""
    manager = start_window_manager(env)
    if manager is None:
        print("SKIP: the window manager did not come up")
    return manager


def failed_end(app, name, bound, after="the request", env=None):
    """What went wrong with the program's end, within `bound` seconds: None when it ended with
    status 0. With the program's environment `env`, one still running is told with its window
    too."""
    try:
        status = app.wait(timeout=bound)
    except subprocess.TimeoutExpired:
        return (f"{name}: still running {bound:.0f} s after {after}; "
                + what_the_program_does(app, env, "Form1"))
    return None if status == 0 else f"{name}: exit status {status}"


def run_under_window_manager(cases):
    """Runs each (name, case) in turn on one private X server with openbox managing its
    windows: case(env) gives None or what failed, and each is said as PASS or FAIL. The exit
    status for the whole: 0, 1 on any failure, or SKIP when openbox did not come up."""
    failures = []
    with x_session() as env:
        manager = window_manager_or_skip(env)
        if manager is None:
            return SKIP
        try:
            for name, case in cases:
                failure = case(env)
                print(f"{'FAIL' if failure else 'PASS'}: {failure or name}", flush=True)
                if failure:
                    failures.append(failure)
        finally:
            stop(manager)
    return 1 if failures else 0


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
    `variables`. The server ends with the block. The runtime folder is the session's own: the
    accessibility bus and whatever else a desktop program keeps there never meet another
    test's."""
    server, display = start_x_server(size, dpi)
    try:
        with tempfile.TemporaryDirectory(prefix="udpchat-xdg-") as runtime:
            yield dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb",
                       XDG_RUNTIME_DIR=runtime, **variables)
    finally:
        stop(server, grace=PATIENCE)
