#!/usr/bin/env python3
"""Runs one command in a locale, as a desktop session in that language has it:

    with_locale.py LOCALE COMMAND [ARGS...]

LANG, LC_ALL and LANGUAGE name the locale, and the C library finds its data: the system's, when
the locale has been generated there (`locale -a` lists it), and otherwise one made for this run
with localedef from the definitions of Debian's `locales` package, in a folder of its own
(LOCPATH), so that no system-wide set-up is needed. Skips (77) where neither can be had.
"""
import os
import subprocess
import sys
import tempfile

SKIP = 77


def generated(name):
    """Whether the system has the locale: `locale -a` writes "ru_RU.utf8" for "ru_RU.UTF-8"."""
    wanted = name.lower().replace("-", "")
    listed = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
    return any(entry.lower().replace("-", "") == wanted for entry in listed)


def main():
    name, command = sys.argv[1], sys.argv[2:]
    env = dict(os.environ, LANG=name, LC_ALL=name, LANGUAGE=name.split(".")[0])
    if name in ("C", "POSIX", "C.UTF-8") or generated(name):
        return subprocess.run(command, env=env).returncode
    language, _, charmap = name.partition(".")
    with tempfile.TemporaryDirectory(prefix="udpchat-locale-") as folder:
        made = subprocess.run(["localedef", "-i", language, "-f", charmap or "UTF-8",
                               os.path.join(folder, name)], capture_output=True, text=True)
        # localedef says "warnings" with status 1 for definitions it still wrote.
        if made.returncode > 1 or not os.path.isdir(os.path.join(folder, name)):
            print(f"SKIP: the locale {name} is not generated here and localedef could not make "
                  f"it (the locales package is needed): {made.stderr.strip()}")
            return SKIP
        env["LOCPATH"] = folder
        return subprocess.run(command, env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
