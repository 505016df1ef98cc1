#!/usr/bin/env python3
"""The real program in a Wayland session, with no X display to fall back to.

1. On weston's headless backend: the window is mapped with the title "Form1" and the app id
   "udpchat", as the compositor's own protocol log (weston --debug, scope "proto") shows it.
2. The headless weston killed under the window: the program ends with 0, as when its X server
   goes away, and standard error says why, once; with the user's QT_LOGGING_RULES silencing
   warnings it says nothing and still ends with 0. SIGTERM, SIGINT or SIGHUP while it starts,
   before the window is up, ends it with 0.
3. On weston nested in a private Xvfb (the headless backend has no seat, so nothing can type
   there): keys typed with xdotool reach weston as X input and the program as Wayland key
   events; its text goes to the Wayland clipboard and back (wl-copy, wl-paste); the close
   button of its title bar (drawn by the toolkit: weston has no Alt+F4) ends it with 0.
4. With the toolkit's Wayland plugin hidden (a mount namespace of its own), one line on
   standard error says what to install or set, and the program ends at once with 0; so it
   does with no display at all.

Each weston has a socket of its own in a private XDG_RUNTIME_DIR; the whole test runs in the
namespaces of src/net/tests/resolver-netns-run.sh. Skips (77) without weston, Xvfb, xdotool,
wl-clipboard or the toolkit's Wayland plugin.
"""
import functools
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

from x_session import (PATIENCE, SKIP, TERMINATION_SIGNALS, blocks_termination_signals,
                       have_tools, start_x_server, stop, wait_until)


def qt_plugins():
    """Where this machine's Qt keeps its plugins (on Debian under the architecture's own folder)."""
    try:
        return subprocess.run(["qtpaths6", "--query", "QT_INSTALL_PLUGINS"], capture_output=True,
                              text=True, timeout=30).stdout.strip()
    except OSError:
        return ""


PLATFORMS = os.path.join(qt_plugins() or "/usr/lib/qt6/plugins", "platforms")
SOCKET = "wl-udpchat"
END_BOUND = 10.0
# The window fills the nested compositor's output exactly, so weston places it at 0,0: the
# title bar's close button and the message box are then at these points of the output.
OUTPUT = (336, 480)
CLOSE_BUTTON = (336 - 18, 15)
TITLE_BAR = 31
MESSAGE_BOX = (224 + 3 + 20, 96 + TITLE_BAR + 10)
HOST_BOX = (224 + 3 + 20, 120 + TITLE_BAR + 10)


def start_weston(runtime, *backend, env=None):
    """weston with its protocol log on, once its socket is up, and the log's reader."""
    environment = dict(env or os.environ, XDG_RUNTIME_DIR=runtime)
    ini = os.path.join(runtime, "weston.ini")
    with open(ini, "w", encoding="utf-8") as config:
        config.write("[core]\nidle-time=0\n[shell]\npanel-position=none\n")
    weston = subprocess.Popen(
        ["weston", f"--config={ini}", f"--socket={SOCKET}", "--idle-time=0", "--debug",
         f"--log={runtime}/weston.log", *backend],
        env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    socket = os.path.join(runtime, SOCKET)
    if not wait_until(lambda: os.path.exists(socket), weston):
        stop(weston)
        return None, None
    client = dict(environment, WAYLAND_DISPLAY=SOCKET)
    client.pop("DISPLAY", None)
    log = open(os.path.join(runtime, "proto.log"), "w", encoding="utf-8")
    reader = subprocess.Popen(["weston-debug", "proto"], env=client, stdout=log,
                              stderr=subprocess.DEVNULL)
    log.close()
    time.sleep(0.3)  # the reader subscribes before the program connects
    return weston, reader


# Under ThreadSanitizer: Qt 6.4's Wayland plugin destroys its event queues after it has closed
# the connection, so as the process ends libwayland and the plugin lock and unlock a mutex that
# is already freed. That is the toolkit's teardown, after all of ours has ended; reports of it
# are left out, the rest still count.
TSAN_WAYLAND = "".join(f"{kind}:{frame}\n" for kind in ("mutex", "race") for frame in (
    "wl_event_queue_destroy", "QtWaylandClient::QWaylandDisplay::~QWaylandDisplay"))


def sanitizer_options(env, runtime):
    options = env.get("TSAN_OPTIONS")
    if options is None:
        return
    parts, rules = [], TSAN_WAYLAND
    for part in options.split(":"):
        if part.startswith("suppressions="):
            with open(part.split("=", 1)[1], encoding="utf-8") as given:
                rules = given.read() + "\n" + rules
        else:
            parts.append(part)
    merged = os.path.join(runtime, "tsan.supp")
    with open(merged, "w", encoding="utf-8") as out:
        out.write(rules)
    env["TSAN_OPTIONS"] = ":".join(parts + [f"suppressions={merged}"])


def wayland_env(runtime):
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "QT_QPA_PLATFORM", "WAYLAND_DISPLAY")}
    env.update(XDG_RUNTIME_DIR=runtime, WAYLAND_DISPLAY=SOCKET)
    sanitizer_options(env, runtime)
    return env


def protocol(runtime):
    with open(os.path.join(runtime, "proto.log"), encoding="utf-8", errors="replace") as log:
        return log.read()


def mapped_with_title_and_app_id(runtime, app):
    """The program asked for its toplevel's title and app id and attached a buffer to it."""
    def seen():
        text = protocol(runtime)
        return ('set_title("Form1")' in text and 'set_app_id("udpchat")' in text
                and ".attach(wl_buffer" in text.split('set_app_id("udpchat")', 1)[-1])
    return wait_until(seen, app)


def ends_with(app, bound=END_BOUND):
    try:
        return app.wait(timeout=bound)
    except subprocess.TimeoutExpired:
        return None


def on_headless_weston(case):
    """A case against a headless weston of its own: case(program, runtime, weston, started)
    gives None or what failed; each program it puts in `started` is stopped after it, before
    weston and its protocol reader."""
    @functools.wraps(case)
    def run(program):
        with tempfile.TemporaryDirectory() as runtime:
            os.chmod(runtime, 0o700)
            weston, reader = start_weston(runtime, "--backend=headless-backend.so")
            if weston is None:
                return "weston's headless backend did not start"
            started = []
            try:
                return case(program, runtime, (weston, reader), started)
            finally:
                stop(*started, reader, weston)
    return run


@on_headless_weston
def headless(program, runtime, _compositor, started):
    app = subprocess.Popen([program], env=wayland_env(runtime))
    started.append(app)
    if not mapped_with_title_and_app_id(runtime, app):
        return (f"no window Form1 with app id udpchat (exit status {app.poll()}); "
                f"protocol: {protocol(runtime)[-2000:]!r}")
    # Nothing can press a key here: closed the way a session closes it.
    app.terminate()
    status = ends_with(app)
    return None if status == 0 else f"exit status {status} after SIGTERM"


# The toolkit's word that the compositor went away, where the user's logging rules let it out.
CONNECTION_BROKE = "The Wayland connection broke"


def compositor_gone(rules, says):
    """weston killed under the window: the program ends within the bound with 0, as when its X
    server goes away, and says why exactly once (the toolkit's event thread and its main thread
    both hear of it), or `says` times: 0 where the user's rules silence warnings, and it still
    ends with 0."""
    @on_headless_weston
    def case(program, runtime, compositor, started):
        env = wayland_env(runtime)
        if rules is not None:
            env["QT_LOGGING_RULES"] = rules
        app = subprocess.Popen([program], env=env, stderr=subprocess.PIPE, text=True)
        started.append(app)
        if not mapped_with_title_and_app_id(runtime, app):
            return f"no window Form1 with app id udpchat (exit status {app.poll()})"
        stop(*compositor)
        status = ends_with(app)
        if status is None:
            return f"still running {END_BOUND:.0f} s after the compositor went away"
        errors = app.stderr.read()
        if status != 0:
            return f"exit status {status}; standard error: {errors.strip()!r}"
        said = errors.count(CONNECTION_BROKE)
        if said != says:
            return f"said {said} times why it ended: {errors.strip()!r}"
        return None
    return case


@on_headless_weston
def signalled_while_starting(program, runtime, _compositor, started):
    """SIGTERM, SIGINT or SIGHUP once main has begun (it blocks the three first thing), before
    the window can be up: the program ends with 0 and opens no window."""
    for sig in TERMINATION_SIGNALS:
        app = subprocess.Popen([program], env=wayland_env(runtime))
        started.append(app)
        if not wait_until(lambda: blocks_termination_signals(app.pid), app, interval=0.001):
            return f"{sig.name}: the program never reached its start ({app.poll()})"
        app.send_signal(sig)
        status = ends_with(app)
        if status != 0:
            return f"{sig.name}: exit status {status}"
    return None


def wl_paste(env):
    result = subprocess.run(["wl-paste", "--no-newline"], env=env, capture_output=True,
                            text=True, timeout=PATIENCE)
    return result.stdout


def nested(program):
    server, display = start_x_server(size="800x600x24")
    with tempfile.TemporaryDirectory() as runtime:
        os.chmod(runtime, 0o700)
        x_env = dict(os.environ, DISPLAY=display)
        weston, reader = start_weston(
            runtime, "--backend=x11-backend.so", f"--width={OUTPUT[0]}",
            f"--height={OUTPUT[1]}", env=x_env)
        if weston is None:
            stop(server)
            return "weston's X11 backend did not start"
        app = copier = None
        env = wayland_env(runtime)
        try:
            app = subprocess.Popen([program], env=env)
            if not mapped_with_title_and_app_id(runtime, app):
                return f"no window Form1 with app id udpchat (exit status {app.poll()})"

            def xdotool(*args):
                subprocess.run(["xdotool", *args], env=x_env, check=True, timeout=PATIENCE)

            def copied(point, expected, *steps):
                """Clicks into a box, runs the steps there, copies the box's text and reads
                the clipboard. The keyboard follows the click only once weston has moved its
                focus, and wl-paste takes the focus for a moment each time it reads: keys that
                came too early are given once more, up to three times."""
                seen = None
                for _ in range(3):
                    xdotool("mousemove", *map(str, point), "click", "1")
                    time.sleep(0.3)
                    for step in steps:
                        if callable(step):
                            step()
                        else:
                            xdotool(*step)
                    xdotool("key", "--delay", "40", "ctrl+a", "ctrl+c")
                    time.sleep(0.3)
                    seen = wl_paste(env)
                    if seen == expected:
                        return None
                return seen

            # Typed into the message box, then copied out of it through the clipboard.
            typed = "hello wayland"
            seen = copied(MESSAGE_BOX, typed, ("key", "ctrl+a"),
                          ("type", "--delay", "40", typed))
            if seen is not None:
                return f"message box copied as {seen!r}, want {typed!r}"
            # Put on the clipboard by another program (afresh for each try, as a failed try
            # copies the box's own text over it), pasted into the host box.
            pasted = "127.0.0.1"
            copiers = []

            def offer():
                stop(*copiers)
                copiers.append(subprocess.Popen(
                    ["wl-copy", "--foreground", pasted], env=env,
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
                wait_until(lambda: wl_paste(env) == pasted, copiers[-1], interval=0.2)
                xdotool("mousemove", *map(str, HOST_BOX), "click", "1")
                time.sleep(0.3)

            seen = copied(HOST_BOX, pasted, offer, ("key", "ctrl+a", "ctrl+v"))
            copier = copiers[-1] if copiers else None
            stop(*copiers[:-1])
            if seen is not None:
                return f"host box copied as {seen!r} after pasting {pasted!r}"
            stop(copier)
            # Onto the button first, so that the decoration sees the pointer over it before
            # the press; a click lost on a loaded machine is given once more.
            status = None
            for _ in range(2):
                xdotool("mousemove", *map(str, CLOSE_BUTTON))
                time.sleep(0.3)
                xdotool("click", "1")
                status = ends_with(app, bound=END_BOUND / 2)
                if status is not None:
                    break
            return None if status == 0 else f"exit status {status} after the close button"
        finally:
            stop(app, copier, reader, weston, server)


def one_line(program, env, *, hide_wayland):
    """Started where no platform can open a window: one line, status 0, at once."""
    command = [program]
    if hide_wayland:
        keep = [p for p in glob.glob(os.path.join(PLATFORMS, "*.so")) if "wayland" not in p]
        stash = tempfile.mkdtemp()
        for plugin in keep:
            shutil.copy(plugin, stash)
        script = (f'mount -t tmpfs tmpfs "{PLATFORMS}" && cp "{stash}"/*.so "{PLATFORMS}"/ '
                  f'&& exec "$0"')
        command = ["unshare", "--mount", "sh", "-c", script, program]
    app = subprocess.Popen(command, env=env, stderr=subprocess.PIPE, text=True)
    try:
        _, err = app.communicate(timeout=END_BOUND)
    except subprocess.TimeoutExpired:
        app.kill()
        app.communicate()
        return f"still running {END_BOUND:.0f} s after the start"
    if app.returncode != 0:
        return f"exit status {app.returncode}; standard error: {err!r}"
    lines = [line for line in err.splitlines() if line.strip()]
    if len(lines) != 1:
        return f"not one line on standard error: {err!r}"
    return None, lines[0]


@on_headless_weston
def without_plugin(program, runtime, _compositor, _started):
    result = one_line(program, wayland_env(runtime), hide_wayland=True)
    if isinstance(result, str):
        return result
    line = result[1]
    if "qt6-wayland" not in line or "QT_QPA_PLATFORM=xcb" not in line:
        return f"the line does not say what to install or set: {line!r}"
    if 'set_title("Form1")' in protocol(runtime):
        return "a window was opened after all"
    return None


def no_display(program):
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "QT_QPA_PLATFORM", "WAYLAND_DISPLAY")}
    result = one_line(program, env, hide_wayland=False)
    if isinstance(result, str):
        return result
    return None if "DISPLAY" in result[1] else f"the line names no display: {result[1]!r}"


def main():
    program = sys.argv[1]
    if not have_tools("weston", "weston-debug", "Xvfb", "xdotool", "wl-copy", "wl-paste",
                      "unshare"):
        return SKIP
    if not glob.glob(os.path.join(PLATFORMS, "libqwayland-*.so")):
        print("SKIP: the toolkit's Wayland plugin (qt6-wayland) is not installed")
        return SKIP
    status = 0
    for name, case in (("headless weston: title and app id", headless),
                       *((f"headless weston killed under the window ({n})",
                          compositor_gone(None, 1)) for n in (1, 2, 3)),
                       ("headless weston killed, the user's rules silencing warnings",
                        compositor_gone("*.warning=false", 0)),
                       ("headless weston killed, the user's own rules for other categories",
                        compositor_gone("qt.*.debug=false", 1)),
                       ("headless weston: a signal while starting", signalled_while_starting),
                       ("nested weston: typing, clipboard, close button", nested),
                       ("no Wayland plugin: one line", without_plugin),
                       ("no display at all: one line", no_display)):
        started = time.monotonic()
        failure = case(program)
        took = time.monotonic() - started
        if failure:
            print(f"FAIL: {name}: {failure} ({took:.1f} s)")
            status = 1
        else:
            print(f"PASS: {name} ({took:.1f} s)")
    return status


if __name__ == "__main__":
    sys.exit(main())
