"""What the tests that read the program as a screen reader does share: the AT-SPI bindings on the
test's own D-Bus session, the program's window made active, and a real screen reader: Orca on
that session, its speech going through speech-dispatcher to an output module
that writes each utterance down instead of sounding it.

The module is speech-dispatcher's generic one, told to run printf rather than a synthesiser,
and the audio output is ALSA's null device: no sound card is needed, and what is written is
exactly what a synthesiser would have been given, one utterance at a time, each with the time
it was given. Orca runs in a process namespace of its own, since it refuses to start while it
sees another Orca of the same user (another test's, or a desktop's) anywhere on the machine.
"""
import contextlib
import os
import shutil
import subprocess
import tempfile
import time

from x_session import PATIENCE, have_tools, stop, wait_for_window, wait_until, xdotool


def _within(patience, predicate, interval=0.1):
    """predicate()'s first true value within `patience` seconds, or None."""
    deadline = time.monotonic() + patience
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value or None
        time.sleep(interval)

GENERIC_MODULE = "/usr/lib/speech-dispatcher-modules/sd_generic"
END = "\x1e"  # ends each utterance in the file: Orca's texts may hold line breaks


def pyatspi_or_skip():
    """The AT-SPI Python bindings, on the private D-Bus session the test runs under; None, said
    as a skip, where either is missing."""
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        print("SKIP: no private D-Bus session (run under dbus-run-session)")
        return None
    try:
        import pyatspi
    except ImportError:
        print("SKIP: the AT-SPI Python bindings (python3-pyatspi) are not installed")
        return None
    return pyatspi


def own_accessibility_bus(env):
    """Makes the services the session bus starts on demand, the accessibility bus above all, run
    in the X session of `env`, with its runtime folder. Started in the environment the session
    bus itself was started in, with no runtime folder, the accessibility bus would listen at a
    path in the home folder that every test's session shares, and a test ending elsewhere would
    take it away."""
    subprocess.run(["dbus-update-activation-environment",
                    f"XDG_RUNTIME_DIR={env['XDG_RUNTIME_DIR']}", f"DISPLAY={env['DISPLAY']}"],
                   env=env, check=True, timeout=PATIENCE)


def start_active(env, program):
    """The program started in `env` and its window "Form1", made active as a user's click
    would: (process, window), the window None if it did not come up."""
    app = subprocess.Popen([program], env=env)
    window = wait_for_window(env, "Form1", app)
    if window is not None:
        xdotool(env, "windowactivate", "--sync", window)
    return app, window


def have_screen_reader():
    """Whether Orca and speech-dispatcher with its generic module are here; says which is not,
    as a skip."""
    if not have_tools("orca", "speech-dispatcher", "dbus-update-activation-environment"):
        return False
    if not os.access(GENERIC_MODULE, os.X_OK):
        print("SKIP: speech-dispatcher's generic module is not installed")
        return False
    return True


def _write_speech_config(folder, spoken):
    """speech-dispatcher's configuration: every utterance, in every language Orca may pick,
    goes to `spoken` as "<seconds> <text>" and END. The backquote is the one character the
    module is told to split and strip at, as the tests never send it."""
    config = os.path.join(folder, "speech-dispatcher")
    os.makedirs(os.path.join(config, "modules"))
    with open(os.path.join(config, "speechd.conf"), "w", encoding="utf-8") as conf:
        conf.write(f'LogLevel 3\nLogDir "{folder}"\nDefaultModule written\n'
                   'AddModule "written" "sd_generic" "written.conf"\n'
                   'AudioOutputMethod "alsa"\nAudioALSADevice "null"\n')
    languages = ("en", "en-us", "ru", "C")
    with open(os.path.join(config, "modules", "written.conf"), "w", encoding="utf-8") as conf:
        # $DATA stands between single quotes, and the module escapes those within it.
        conf.write("GenericExecuteSynth \"printf '%s %s\\\\036' $(date +%s.%N) \\'$DATA\\' >> "
                   f'{spoken}"\n'
                   'GenericDelimiters "`"\nGenericStripPunctChars "`"\n'
                   "GenericMaxChunkLength 1000000\n")
        for language in languages:
            conf.write(f'GenericLanguage "{language}" "{language}" "utf-8"\n'
                       f'AddVoice "{language}" "MALE1" "written"\n')
        conf.write('DefaultVoice "written"\n')
    return config


class Speech:
    """What Orca has said so far, from the file the speech module writes."""

    def __init__(self, path):
        self.path = path

    def utterances(self):
        """Every utterance so far, oldest first, as (seconds on the wall clock, text)."""
        try:
            with open(self.path, encoding="utf-8", errors="replace") as spoken:
                records = spoken.read().split(END)[:-1]
        except FileNotFoundError:
            return []
        said = []
        for record in records:
            stamp, _, text = record.partition(" ")
            said.append((float(stamp), text))
        return said

    def texts(self, since=0):
        """The texts of the utterances from number `since` on."""
        return [text for _, text in self.utterances()[since:]]

    def count(self):
        return len(self.utterances())

    def wait_for(self, wanted, since=0, patience=PATIENCE):
        """The first text from utterance `since` on for which wanted(text) holds, or None."""
        return _within(patience, lambda: next((t for t in self.texts(since) if wanted(t)), None))

    def settle(self, quiet=1.5, patience=PATIENCE):
        """Waits until nothing new has been said for `quiet` seconds."""
        deadline = time.monotonic() + patience
        last = self.count()
        quiet_since = time.monotonic()
        while time.monotonic() < deadline:
            time.sleep(0.1)
            now = self.count()
            if now != last:
                last, quiet_since = now, time.monotonic()
            elif time.monotonic() - quiet_since >= quiet:
                return


@contextlib.contextmanager
def orca_listening(env):
    """Orca, with its speech written down, on the X display and D-Bus session of `env`: yields
    (env for the program, Speech) once Orca has said that it is on, and ends both afterwards.
    Orca switches the toolkits' accessibility on through the accessibility bus, as on a desktop;
    the program needs no setting of its own for it."""
    own_accessibility_bus(env)
    with tempfile.TemporaryDirectory(prefix="udpchat-orca-") as folder:
        spoken = os.path.join(folder, "spoken")
        config = _write_speech_config(folder, spoken)
        orca_env = dict(env, XDG_CONFIG_HOME=os.path.join(folder, "config"),
                        XDG_DATA_HOME=os.path.join(folder, "data"), GSETTINGS_BACKEND="memory")
        speech = Speech(spoken)
        dispatcher = orca = None
        log = open(os.path.join(folder, "orca.out"), "w", encoding="utf-8")
        try:
            dispatcher = subprocess.Popen(
                ["speech-dispatcher", "--run-single", "--timeout", "0", "--config-dir", config],
                env=orca_env, stdout=subprocess.DEVNULL, stderr=log)
            socket_path = os.path.join(env["XDG_RUNTIME_DIR"], "speech-dispatcher",
                                       "speechd.sock")
            if not wait_until(lambda: os.path.exists(socket_path), dispatcher):
                raise RuntimeError("speech-dispatcher did not come up")
            command = ["orca"]
            debug = os.environ.get("UDPCHAT_ORCA_DEBUG")
            if debug:
                command.append(f"--debug-file={debug}")
            if shutil.which("unshare") and subprocess.run(
                    ["unshare", "--pid", "--fork", "--mount-proc", "true"],
                    stderr=subprocess.DEVNULL).returncode == 0:
                command = ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child"] + command
            orca = subprocess.Popen(command, env=orca_env, stdout=log, stderr=log)
            if not speech.wait_for(lambda text: True):
                log.flush()
                with open(log.name, encoding="utf-8", errors="replace") as out:
                    raise RuntimeError("Orca said nothing on starting:\n" + out.read()[-2000:])
            yield env, speech
        finally:
            stop(orca, grace=5)
            stop(dispatcher, grace=5)
            log.close()
