#!/usr/bin/env python3
"""What a blind user hears of new messages: the real program under a real Orca, whose speech is
written down (screen_reader.py), on a private X server with a window manager.

With the window active each message is said once, by its text, whether the focus is in the log
or in the message box; a stream of 2,000 a second for 5 seconds is said as a handful of
summaries that end with the newest, and the log still holds every datagram; Alt+1 says the
newest with its sender; nothing is said of a message that comes while another window is active.

Runs inside a network namespace of its own (tests/netns-run.sh) under a private D-Bus session
(dbus-run-session). Skips (77) without Xvfb, xdotool, openbox, Orca, speech-dispatcher or the
AT-SPI Python bindings.
"""
import math
import os
import socket
import subprocess
import sys
import time

from screen_reader import have_screen_reader, orca_listening, pyatspi_or_skip, start_active
from x_session import SKIP, have_tools, stop, wait_for_window, window_manager_or_skip, \
    x_session, xdotool

STREAM_RATE = 2000  # datagrams a second
STREAM_SECONDS = 5


def handful(seconds):
    """The most utterances a stream of `seconds` may take: its first message alone, then at
    most one summary a second, and one more for what came in its last second."""
    return 2 + math.ceil(seconds)


def send(sender, text):
    sender.sendto(text.encode("cp1251") + b"\0", ("127.0.0.1", 7000))


def stream(sender, rate, seconds):
    """`rate` datagrams a second for `seconds`, in bursts every 10 ms; the last one's text."""
    burst = rate // 100
    total = rate * seconds
    start = time.monotonic()
    for sent in range(0, total, burst):
        for number in range(sent, min(sent + burst, total)):
            send(sender, f"stream {number}")
        pause = start + (sent + burst) / rate - time.monotonic()
        if pause > 0:
            time.sleep(pause)
    return f"stream {total - 1}"


def said_once(speech, since, text, failures, where):
    """Waits for `text` to be said, lets speech settle, and checks it was said exactly once."""
    if speech.wait_for(lambda said: text in said, since, patience=10) is None:
        failures.append(f"{where}: {text!r} was not said; said {speech.texts(since)}")
        return
    speech.settle()
    times = sum(text in said for said in speech.texts(since))
    if times != 1:
        failures.append(f"{where}: {text!r} said {times} times: {speech.texts(since)}")


def log_text(program_pid):
    """The whole log's text, through the accessibility bus."""
    import pyatspi
    desktop = pyatspi.Registry.getDesktop(0)
    for index in range(desktop.childCount):
        application = desktop.getChildAtIndex(index)
        if application is None or application.get_process_id() != program_pid:
            continue
        found = pyatspi.findDescendant(application, lambda node: node.name == "Log")
        if found is not None:
            text = found.queryText()
            return text.getText(0, text.characterCount)
    return None


def main():
    program = sys.argv[1]
    if not have_tools("Xvfb", "xdotool", "openbox", "xprop", "xmessage") or \
            not have_screen_reader() or pyatspi_or_skip() is None:
        return SKIP

    failures = []
    with x_session(dpi=96) as env:
        os.environ["DISPLAY"] = env["DISPLAY"]
        manager = window_manager_or_skip(env)
        if manager is None:
            return SKIP
        app = other = None
        heard = []
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sender.bind(("127.0.0.1", 0))
        port = sender.getsockname()[1]
        try:
            with orca_listening(env) as (env, speech):
                app, window = start_active(env, program)
                if window is None:
                    print("FAIL: no window Form1")
                    return 1
                # Coming in, Orca says the window and the control with the focus, the log.
                if speech.wait_for(lambda said: "Log" in said) is None:
                    print(f"FAIL: Orca did not say the log on coming in: {speech.texts()}")
                    return 1
                speech.settle()

                mark = speech.count()
                send(sender, "hello from the log")
                said_once(speech, mark, "hello from the log", failures, "focus in the log")
                if any(f":{port}" in said for said in speech.texts(mark)):
                    failures.append(f"the sender was said unasked: {speech.texts(mark)}")

                xdotool(env, "key", "--window", window, "Tab")
                speech.wait_for(lambda said: "Message" in said, mark)
                speech.settle()
                mark = speech.count()
                send(sender, "hello in the message box")
                said_once(speech, mark, "hello in the message box", failures,
                          "focus in the message box")

                mark = speech.count()
                started = time.time()
                newest = stream(sender, STREAM_RATE, STREAM_SECONDS)
                ended = time.time()
                last = speech.wait_for(lambda said: newest in said, mark, patience=10)
                speech.settle()
                during = speech.utterances()[mark:]
                print(f"the stream: {len(during)} utterances in "
                      f"{(during[-1][0] - started) if during else 0:.1f} s: "
                      f"{[text for _, text in during]}")
                if last is None:
                    failures.append(f"the stream's newest, {newest!r}, was not said")
                # A busy machine may send the stream more slowly than asked.
                most = handful(max(STREAM_SECONDS, ended - started))
                if len(during) > most:
                    failures.append(f"the stream took {len(during)} utterances, more than {most}")
                if during and during[-1][0] > ended + 5:
                    failures.append(f"speech went on {during[-1][0] - ended:.1f} s after the "
                                    "stream: a backlog")
                text = log_text(app.pid) or ""
                logged = text.count('"stream ')
                if logged != STREAM_RATE * STREAM_SECONDS:
                    failures.append(f"the log holds {logged} of the stream's "
                                    f"{STREAM_RATE * STREAM_SECONDS} datagrams")

                mark = speech.count()
                xdotool(env, "key", "--window", window, "alt+1")
                asked = speech.wait_for(lambda said: newest in said, mark, patience=10)
                if asked is None or f"127.0.0.1:{port}" not in asked:
                    failures.append(f"Alt+1 did not say the newest with its sender: "
                                    f"{speech.texts(mark)}")

                other = subprocess.Popen(["xmessage", "another window"], env=env,
                                         stderr=subprocess.DEVNULL)
                if wait_for_window(env, "xmessage", other) is None:
                    failures.append("the other window did not come up")
                else:
                    xdotool(env, "windowactivate", "--sync",
                            wait_for_window(env, "xmessage", other))
                    speech.settle()
                    mark = speech.count()
                    send(sender, "while away")
                    time.sleep(3)
                    if any("while away" in said for said in speech.texts(mark)):
                        failures.append(f"a message was said while another window was active: "
                                        f"{speech.texts(mark)}")
                heard = speech.texts()
        finally:
            sender.close()
            stop(app, other)
            stop(manager, grace=5)

    # All that Orca said, for a failure to be read against (or on asking, UDPCHAT_SHOW_SPEECH).
    if failures or os.environ.get("UDPCHAT_SHOW_SPEECH"):
        print("\n".join(f"said: {said}" for said in heard))
    for failure in failures:
        print(f"FAIL: {failure}")
    if failures:
        return 1
    print("PASS: each message said once in the log and in the message box, the stream as a "
          "handful of summaries, the sender on Alt+1, nothing while away")
    return 0


if __name__ == "__main__":
    sys.exit(main())
