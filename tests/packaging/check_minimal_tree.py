#!/usr/bin/env python3
"""The Debian package on a minimal Debian of the release this machine runs (the one the package was
built for): installed without recommended packages, it brings
the font the window is drawn for, and the installed program shows its window and ends with 0.

    check_minimal_tree.py --cpack CPACK --config CPackConfig.cmake --version VERSION
                          --cache DIR --desktop DIR [--out DIR]

The tree is made by mmdebstrap (variant apt) from the Debian archive this machine's apt uses and
kept as a tarball in --cache with the packages downloaded into it, so a second run only unpacks
it and installs from there. --desktop is the folder of desktop.py (Xvfb, openbox, xdotool).
Exits 0 when every check passed, 1 when one failed, 77 (skipped) where the run can't happen:
not root, a tool missing, not Debian, no archive of this release configured, or the archive not
reachable.
"""

import argparse
import fcntl
import glob
import os
import shutil
import signal
import subprocess
import sys
import time
import urllib.request

sys.dont_write_bytecode = True  # keeps the source folder clean

SKIP = 77


def host_release():
    """The code name of the Debian release this machine runs (bookworm, trixie), or None."""
    fields = {}
    try:
        with open("/etc/os-release", encoding="utf-8") as f:
            for line in f:
                key, _, value = line.strip().partition("=")
                fields[key] = value.strip('"')
    except OSError:
        return None
    return fields.get("VERSION_CODENAME") if fields.get("ID") == "debian" else None


RELEASE = host_release()
SUITES = (RELEASE, f"{RELEASE}-updates", f"{RELEASE}-security") if RELEASE else ()
TREE_MAX_AGE_DAYS = 7  # then the cached tree is made afresh, security updates and all
FONT_FILE = "DejaVuSansCondensed.ttf"  # of fonts-dejavu-extra; the program asks for it at 11 px
HOSTNAME = "minimal-tree"
NOBODY = 65534
# Bounds against hangs, within CTest's TIMEOUT (900 s), so that the cleanup still runs; a fresh
# run takes one to two minutes, a cached one under half a minute.
TOTAL_SECONDS = 840
WINDOW_STAGE_SECONDS = 180
SETTLE_SECONDS = 2.5
TOOLS = ("mmdebstrap", "unshare", "chroot", "mount", "ip", "Xvfb", "openbox", "xdotool",
         "xprop", "xwininfo")


class Skip(Exception):
    pass


class Failure(Exception):
    pass


class Deadline(BaseException):
    """Raised by the alarm so that the cleanup still runs before CTest's own timeout."""


def log(message):
    print(message, flush=True)


def check(condition, message):
    if not condition:
        raise Failure(message)


def run(args, timeout, what, **kwargs):
    """Runs a command to its end; its output goes to our own unless captured."""
    started = time.monotonic()
    result = subprocess.run(args, timeout=timeout, **kwargs)
    if result.returncode != 0:
        detail = ""
        if kwargs.get("capture_output"):
            detail = "\n" + (result.stdout or "") + (result.stderr or "")
        raise Failure(f"{what} failed with status {result.returncode}{detail}")
    log(f"{what}: {time.monotonic() - started:.1f} s")
    return result


# --- the archive ---------------------------------------------------------------------------

def configured_sources():
    """(uri, suite) of this release's archives in apt's sources, one-line and deb822 alike.
    Only their main component is used: that is where the package's dependencies live."""
    found = []

    def add(types, uris, suites, components):
        if "deb" not in types or "main" not in components:
            return
        for uri in uris:
            for suite in suites:
                if suite in SUITES and (uri.rstrip("/"), suite) not in found:
                    found.append((uri.rstrip("/"), suite))

    lists = ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list"))
    for path in lists:
        try:
            lines = open(path, encoding="utf-8").read().splitlines()
        except OSError:
            continue
        for line in lines:
            line = line.split("#", 1)[0]
            if "[" in line:  # options such as [signed-by=...] don't change where it is
                before, _, after = line.partition("[")
                line = before + after.partition("]")[2]
            words = line.split()
            if len(words) >= 4:
                add([words[0]], [words[1]], [words[2]], words[3:])

    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        try:
            text = open(path, encoding="utf-8").read()
        except OSError:
            continue
        for stanza in text.split("\n\n"):
            fields = {}
            key = None
            for line in stanza.splitlines():
                if line.startswith("#") or not line.strip():
                    continue
                if line[0] in " \t" and key:
                    fields[key] += " " + line.strip()
                    continue
                key, _, value = line.partition(":")
                key = key.strip().lower()
                fields[key] = value.strip()
            if fields.get("enabled", "yes").lower() == "no":
                continue
            add(fields.get("types", "").split(), fields.get("uris", "").split(),
                fields.get("suites", "").split(), fields.get("components", "").split())
    return found


def sources_list(sources):
    return "".join(f"deb {uri} {suite} main\n" for uri, suite in sources)


def check_reachable(sources):
    """Skips when the archive of the release itself cannot be reached."""
    uri, suite = next((u, s) for u, s in sources if s == RELEASE)
    url = f"{uri}/dists/{suite}/InRelease"
    if not url.startswith(("http://", "https://")):
        return  # a file: or mirror+ archive; mmdebstrap will tell
    try:
        with urllib.request.urlopen(urllib.request.Request(url, method="HEAD"), timeout=20):
            pass
    except OSError as error:
        raise Skip(f"the archive {uri} cannot be reached ({error})")


# --- the tree ------------------------------------------------------------------------------

def base_tree(cache, sources):
    """The tarball of a fresh `mmdebstrap --variant=apt RELEASE`, made when there is none for
    these sources or it is older than a week."""
    tarball = os.path.join(cache, f"{RELEASE}-apt.tar")
    stamp = os.path.join(cache, f"{RELEASE}-apt.sources")
    wanted = sources_list(sources)
    try:
        fresh = (open(stamp, encoding="utf-8").read() == wanted and
                 time.time() - os.path.getmtime(tarball) < TREE_MAX_AGE_DAYS * 86400)
    except OSError:
        fresh = False
    if fresh:
        log(f"minimal tree: cached {tarball}")
        return tarball
    partial = os.path.join(cache, f"{RELEASE}-apt.partial.tar")
    if os.path.exists(partial):
        os.remove(partial)
    run(["mmdebstrap", "--quiet", "--variant=apt", "--format=tar", RELEASE, partial] +
        wanted.splitlines(),
        600, f"mmdebstrap --variant=apt {RELEASE}")
    os.replace(partial, tarball)
    with open(stamp, "w", encoding="utf-8") as f:
        f.write(wanted)
    return tarball


def remove_stale_runs(cache):
    """Trees of runs that were killed before they could clean up."""
    for path in glob.glob(os.path.join(cache, "run-*")):
        pid = path.rsplit("-", 1)[1]
        if not pid.isdigit() or not os.path.exists(f"/proc/{pid}"):
            shutil.rmtree(path, ignore_errors=True)


def install(tree, deb, archives):
    """apt-get install --no-install-recommends ./udpchat_*.deb in the tree, in a mount namespace
    of its own so that its mounts go away with it."""
    shutil.copy(deb, os.path.join(tree, "tmp"))
    inside = "/tmp/" + os.path.basename(deb)
    script = """set -e
t=$1; archives=$2; deb=$3
mount -t proc proc "$t/proc"
mount --rbind /dev "$t/dev"
mount --bind "$archives" "$t/var/cache/apt/archives"
chroot "$t" apt-get -q update
chroot "$t" apt-get install -q -y --no-install-recommends "$deb"
chroot "$t" apt-get -q autoclean
"""
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive", LC_ALL="C.UTF-8")
    result = run(["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script,
                  "install", tree, archives, inside], 600,
                 f"apt-get install --no-install-recommends {inside}",
                 env=env, capture_output=True, text=True)
    newly = [line.split()[1] for line in result.stdout.splitlines()
             if line.startswith("Unpacking ")]
    log(f"  {len(newly)} packages unpacked; recommended ones left out")
    check("udpchat" in newly, "udpchat was not unpacked:\n" + result.stdout)
    status = subprocess.run(["chroot", tree, "dpkg-query", "-W", "-f", "${Status}", "udpchat"],
                            capture_output=True, text=True, timeout=60).stdout
    check(status == "install ok installed", f"udpchat's state in the tree is {status!r}")


def check_font(tree):
    """The family the window asks for resolves to DejaVu Sans Condensed itself, not to the
    DejaVu Sans that a system without fonts-dejavu-extra falls back to."""
    result = run(["chroot", tree, "fc-match", "-f", "%{file}\n%{family}\n",
                  "DejaVu Sans Condensed:pixelsize=11"], 60, "fc-match in the tree",
                 capture_output=True, text=True)
    file, families = (result.stdout.splitlines() + ["", ""])[:2]
    log(f"  DejaVu Sans Condensed resolves to {file} ({families})")
    check(os.path.basename(file) == FONT_FILE and "DejaVu Sans Condensed" in families.split(","),
          f"the window's font resolves to {file} ({families}), not {FONT_FILE}")


def prepare_host_files(tree):
    """A host as Debian sets one up, with a name server that is never there: the program's own
    address lookup stays inside the namespace."""
    with open(os.path.join(tree, "etc/hosts"), "w", encoding="ascii") as f:
        f.write(f"127.0.0.1\tlocalhost\n127.0.1.1\t{HOSTNAME}\n")
    with open(os.path.join(tree, "etc/hostname"), "w", encoding="ascii") as f:
        f.write(f"{HOSTNAME}\n")
    with open(os.path.join(tree, "etc/resolv.conf"), "w", encoding="ascii") as f:
        f.write("nameserver 127.0.0.1\n")
    runtime = os.path.join(tree, "run/user", str(NOBODY))
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    os.chown(runtime, NOBODY, NOBODY)


# --- the window, inside the network namespace ----------------------------------------------

def window_stage(args):
    """Runs in a network and UTS namespace of its own (see main): Xvfb and openbox on this side
    of the tree, the installed program inside it, as an ordinary user."""
    sys.path.insert(0, args.desktop)
    from desktop import DesktopError, Display  # noqa: E402

    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=30)
    subprocess.run(["hostname", HOSTNAME], check=True, timeout=30)
    output_path = os.path.join(args.out, "minimal-tree-udpchat.out")
    try:
        show_and_close(Display(1024, 768), args, output_path)
    except DesktopError as error:
        raise Failure(str(error))
    with open(output_path, encoding="utf-8", errors="replace") as f:
        said = f.read().strip()
    if said:
        log("udpchat's output:\n" + said)


def show_and_close(display, args, output_path):
    with display, open(output_path, "wb") as output:
        # Xvfb's socket is an abstract one of this namespace, so the program reaches it from
        # inside the tree without a path to it.
        env = ["DISPLAY=" + display.name, "HOME=/tmp", "LANG=C.UTF-8", "PATH=/usr/bin:/bin",
               f"XDG_RUNTIME_DIR=/run/user/{NOBODY}"]
        proc = subprocess.Popen(["chroot", f"--userspec={NOBODY}:{NOBODY}", args.tree,
                                 "/usr/bin/env", "-i"] + env + ["/usr/bin/udpchat"],
                                stdin=subprocess.DEVNULL, stdout=output,
                                stderr=subprocess.STDOUT)
        try:
            started = time.monotonic()
            window = display.wait_window(proc.pid, "^Form1$", timeout=60, proc=proc)
            log(f"window Form1 shown after {time.monotonic() - started:.2f} s")
            # The window takes its final size once the window manager has told the frame's,
            # within a second or two; nobody closes a window sooner than that either.
            time.sleep(SETTLE_SECONDS)
            x, y, width, height = display.geometry(window)
            log(f"  client area {width} x {height}")
            if shutil.which("import"):  # ImageMagick; the picture is for a look, not judged
                shot = os.path.join(args.out, "minimal-tree.png")
                display.screenshot(shot, (max(x - 4, 0), max(y - 30, 0), width + 8, height + 34))
                log(f"  screenshot: {shot}")
            # Once in a while the window manager hears nothing of a press (the window still
            # active, both idle): a press the program did not end after within 2 s is made
            # again, three times at most, and said.
            closed = time.monotonic()
            for press in range(3):
                display.activate(window)
                display.key("alt+F4")
                try:
                    status = proc.wait(2 if press < 2 else 15)
                    break
                except subprocess.TimeoutExpired:
                    if press == 2:
                        raise Failure("udpchat still runs 15 s after a third Alt+F4\n" +
                                      describe_unclosed(display, window, proc))
                    log(f"  still running 2 s after Alt+F4 number {press + 1}: pressed again")
            log(f"closed with Alt+F4: exit status {status} after "
                f"{time.monotonic() - closed:.2f} s")
            check(status == 0, f"udpchat ended with status {status}")
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


def describe_unclosed(display, window, proc):
    """What a window that stayed open after Alt+F4 looks like to the desktop, and whether a
    second way of closing it works: tells a key lost on the way from a window that won't close."""
    facts = [f"active window {display.xdo('getactivewindow', check=False).strip()}, "
             f"ours {window}",
             display.run("xprop", "-id", str(window), "WM_STATE", "_NET_WM_STATE",
                         "WM_PROTOCOLS", check=False).strip()]
    try:
        with open(f"/proc/{proc.pid}/stat", encoding="ascii") as f:
            facts.append("process state " + f.read().rsplit(")", 1)[1].split()[0])
    except OSError:
        pass
    display.activate(window)
    display.key("alt+F4")
    try:
        facts.append(f"a second Alt+F4 ended it with status {proc.wait(5)}")
    except subprocess.TimeoutExpired:
        facts.append("a second Alt+F4 did not end it either")
    return "\n".join("  " + fact for fact in facts)


# --- the whole run -------------------------------------------------------------------------

def build_deb(args, scratch):
    out = os.path.join(scratch, "deb")
    run([args.cpack, "--config", args.config, "-G", "DEB", "-B", out], 600, "cpack -G DEB",
        capture_output=True, text=True)
    debs = glob.glob(os.path.join(out, f"udpchat_{args.version}_*.deb"))
    check(len(debs) == 1, f"cpack made {os.listdir(out)}")
    return debs[0]


def main_stage(args):
    if os.geteuid() != 0:
        raise Skip("needs root for mmdebstrap, chroot and the namespaces")
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing:
        raise Skip(f"not installed: {' '.join(missing)}")
    sources = configured_sources()
    if RELEASE is None:
        raise Skip("this machine does not run a Debian release (/etc/os-release)")
    if not any(suite == RELEASE for _, suite in sources):
        raise Skip(f"apt has no archive of this machine's release ({RELEASE}) configured")
    log("archive: " + "; ".join(f"{uri} {suite}" for uri, suite in sources))
    check_reachable(sources)

    os.makedirs(args.cache, exist_ok=True)
    os.makedirs(args.out, exist_ok=True)
    archives = os.path.join(args.cache, "archives")
    os.makedirs(os.path.join(archives, "partial"), exist_ok=True)
    begun = time.monotonic()
    with open(os.path.join(args.cache, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        remove_stale_runs(args.cache)
        scratch = os.path.join(args.cache, f"run-{os.getpid()}")
        os.mkdir(scratch)
        try:
            deb = build_deb(args, scratch)
            tarball = base_tree(args.cache, sources)
            tree = os.path.join(scratch, "tree")
            os.mkdir(tree)
            run(["tar", "-C", tree, "-xf", tarball], 300, "unpacking the tree")
            install(tree, deb, archives)
            check_font(tree)
            prepare_host_files(tree)
            stage = subprocess.run(
                ["unshare", "--net", "--uts", "--", sys.executable, os.path.abspath(__file__),
                 "--window-stage", "--tree", tree, "--desktop", args.desktop, "--out", args.out],
                timeout=WINDOW_STAGE_SECONDS + 60)
            check(stage.returncode == 0, "the window check failed")
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
    log(f"minimal tree checks passed in {time.monotonic() - begun:.1f} s")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cpack")
    parser.add_argument("--config")
    parser.add_argument("--version")
    parser.add_argument("--cache")
    parser.add_argument("--desktop", required=True)
    parser.add_argument("--out", default=os.getcwd())
    parser.add_argument("--tree")
    parser.add_argument("--window-stage", action="store_true")
    args = parser.parse_args()

    def on_alarm(signum, frame):
        raise Deadline()

    signal.signal(signal.SIGALRM, on_alarm)
    signal.alarm(WINDOW_STAGE_SECONDS if args.window_stage else TOTAL_SECONDS)
    try:
        if args.window_stage:
            window_stage(args)
        else:
            main_stage(args)
    except Skip as reason:
        log(f"SKIP: {reason}")
        return SKIP
    except Failure as failure:
        log(f"FAIL: {failure}")
        return 1
    except Deadline:
        log("FAIL: ran out of time")
        return 1
    except subprocess.TimeoutExpired as expired:
        log(f"FAIL: {' '.join(map(str, expired.cmd))} did not end within {expired.timeout} s")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
