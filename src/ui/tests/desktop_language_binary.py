#!/usr/bin/env python3
"""The toolkit's parts in the desktop's language, as a screen reader reads them from the real
program through the AT-SPI bus: the text boxes' context menus (opened with the Menu key, as a
keyboard user does) and the error box. Run in the session's locale (with_locale.py): in
ru_RU.UTF-8 the menus' items are Russian, with their shortcuts; in C they are English. In both
the program's own texts are the same: the window's title, the log's first line, the controls'
names, the error box's text and caption.

Runs inside a network namespace of its own (tests/netns-run.sh) under a private D-Bus session
(dbus-run-session); with only loopback up, "send udp" fails into the error box. Skips (77)
without Xvfb, xdotool, openbox or the AT-SPI Python bindings.
"""
import os
import sys
import time

from screen_reader import own_accessibility_bus, pyatspi_or_skip, start_active
from x_session import PATIENCE, SKIP, fail_a_send, have_tools, stop, window_manager_or_skip, \
    x_session, xdotool

# What the toolkit's text box's menu holds in C, each item's name with its shortcut.
TEXT_BOX_ITEMS = ["Undo\tCtrl+Z", "Redo\tCtrl+Shift+Z", "Cut\tCtrl+X", "Copy\tCtrl+C",
                  "Paste\tCtrl+V", "Delete", "Select All\tCtrl+A"]
# The spin box puts its own Select All in, without the shortcut, and its two steps.
SPIN_BOX_ITEMS = TEXT_BOX_ITEMS[:-1] + ["Select All", "Step up", "Step down"]

# Each control whose menu is read: its name, and the Tab presses that reach it from the one
# before it (the log has the focus at the start). The log's own menu joins this list once it
# takes the toolkit's texts, opened with Shift+F10 as well as with the Menu key:
#     ("Log", 0, "shift+F10", TEXT_BOX_ITEMS),
MENUS = [
    ("Message", 1, "Menu", TEXT_BOX_ITEMS),
    ("remote port", 1, "Menu", SPIN_BOX_ITEMS),  # the local port box is disabled: no stop
    ("Host", 1, "Menu", TEXT_BOX_ITEMS),
]

ERROR_TEXT = "Socket Error # 10051\r\nNetwork is unreachable."
# The toolkit's word for the error box's button, in both languages: its Russian translation
# keeps "OK".
ERROR_BUTTON = "OK"


def cyrillic(text):
    return any("\u0400" <= c <= "\u04ff" for c in text)


class Focus:
    """The objects that take the focus, as the bus tells of them: menus are no children of the
    application (the toolkit leaves its pop-ups out), a reader reaches them so."""

    def __init__(self, pyatspi):
        from gi.repository import GLib  # the bindings' own main loop, which delivers events
        self.context = GLib.MainContext.default()
        self.seen = []
        pyatspi.Registry.registerEventListener(self.on_focus, "object:state-changed:focused")

    def on_focus(self, event):
        if event.detail1:
            self.seen.append(event.source)

    def wait_for(self, role, patience=PATIENCE):
        """The next object of `role` (a pyatspi role) to take the focus, or None."""
        deadline = time.monotonic() + patience
        while time.monotonic() < deadline:
            while self.context.pending():
                self.context.iteration(False)
            while self.seen:
                source = self.seen.pop(0)
                try:
                    if source.getRole() == role:
                        return source
                except Exception:  # gone meanwhile
                    continue
            time.sleep(0.02)
        return None


def menu_items(pyatspi, menu):
    return [child.name for child in (menu.getChildAtIndex(i) for i in range(menu.childCount))
            if child is not None and child.getRole() != pyatspi.ROLE_SEPARATOR]


def check_items(control, items, english, russian, problems):
    if not russian:
        if items != english:
            problems.append(f"{control}'s menu reads {items}, want {english}")
        return
    shortcuts = [item.partition("\t")[2] for item in items]
    want = [item.partition("\t")[2] for item in english]
    if len(items) != len(english) or not all(cyrillic(item.partition("\t")[0]) for item in items):
        problems.append(f"{control}'s menu is not Russian: {items}")
    elif shortcuts != want:
        problems.append(f"{control}'s menu shortcuts read {shortcuts}, want {want}")


def application_of(pyatspi, pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for index in range(desktop.childCount):
        application = desktop.getChildAtIndex(index)
        if application is not None and application.get_process_id() == pid:
            return application
    return None


def main():
    program = sys.argv[1]
    if not have_tools("Xvfb", "xdotool", "openbox", "xprop",
                      "dbus-update-activation-environment"):
        return SKIP
    pyatspi = pyatspi_or_skip()
    if pyatspi is None:
        return SKIP
    russian = os.environ.get("LANG", "").startswith("ru")

    problems = []
    with x_session(dpi=96, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1") as env:
        os.environ["DISPLAY"] = env["DISPLAY"]
        manager = window_manager_or_skip(env)
        if manager is None:
            return SKIP
        app = None
        try:
            own_accessibility_bus(env)
            focus = Focus(pyatspi)
            app, window = start_active(env, program)
            if window is None:
                print("FAIL: no window Form1")
                return 1
            if focus.wait_for(pyatspi.ROLE_TEXT) is None:
                problems.append("the log did not take the focus")
            for control, tabs, key, english in MENUS:
                for _ in range(tabs):
                    xdotool(env, "key", "--window", window, "Tab")
                focused = focus.wait_for(pyatspi.ROLE_TEXT) if tabs else None
                xdotool(env, "key", "--window", window, key)
                xdotool(env, "key", "Down")  # the first item that can be chosen takes the focus
                item = focus.wait_for(pyatspi.ROLE_MENU_ITEM)
                if item is None:
                    problems.append(f"{key} in {control} opened no menu "
                                    f"(the focus was in {focused.name if focused else None!r})")
                    continue
                check_items(control, menu_items(pyatspi, item.parent), english, russian,
                            problems)
                xdotool(env, "key", "Escape")
                time.sleep(0.3)

            application = application_of(pyatspi, app.pid)
            frame = application.getChildAtIndex(0) if application else None
            if frame is None or frame.name != "Form1":
                problems.append(f"the window reads {frame.name if frame else None!r}")
            log = pyatspi.findDescendant(frame, lambda n: n.name == "Log") if frame else None
            if log is None or log.queryText().getText(0, -1) != "Memo1":
                problems.append("the log does not read \"Memo1\"")
            names = {n.name for n in pyatspi.findAllDescendants(frame, lambda n: bool(n.name))} \
                if frame else set()
            for name in ("Message", "Host", "local port", "remote port", "send udp"):
                if name not in names:
                    problems.append(f"no control named {name!r}")

            if not fail_a_send(env, window, app):
                problems.append("the error box did not come up")
            else:
                box = None
                deadline = time.monotonic() + PATIENCE
                while box is None and time.monotonic() < deadline:
                    box = next((application.getChildAtIndex(i)
                                for i in range(application.childCount)
                                if application.getChildAtIndex(i).getRole() == pyatspi.ROLE_ALERT),
                               None)
                    time.sleep(0.1)
                if box is None:
                    problems.append("the error box is not on the bus")
                else:
                    texts = [n.name for n in pyatspi.findAllDescendants(
                        box, lambda n: n.getRole() == pyatspi.ROLE_LABEL)]
                    buttons = [n.name for n in pyatspi.findAllDescendants(
                        box, lambda n: n.getRole() == pyatspi.ROLE_PUSH_BUTTON)]
                    if box.name != "udpchat" or texts != [ERROR_TEXT] or \
                            buttons != [ERROR_BUTTON]:
                        problems.append(f"the error box reads {box.name!r}, {texts}, {buttons}; "
                                        f"want 'udpchat', [{ERROR_TEXT!r}], [{ERROR_BUTTON!r}]")
        finally:
            stop(app)
            stop(manager, grace=5)

    for problem in problems:
        print(f"FAIL: {problem}")
    if problems:
        return 1
    print(f"PASS: the text boxes' menus in {'Russian' if russian else 'English'} with their "
          "shortcuts; the program's own texts and the error box as ever")
    return 0


if __name__ == "__main__":
    sys.exit(main())
