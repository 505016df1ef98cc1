#!/usr/bin/env python3
"""Start-up and shutdown of udpchat alone, against the minimal windows, in one run.

    tests/netns-run.sh python3 bench/startup.py BUILD_DIR [--runs N] [--compare PROGRAM ...]

The same rows as the start-up part of run.py, without the floods. Each --compare program
(another build of udpchat) takes its turn with the others, so that two builds can be set side
by side on a machine whose load changes.
"""
import argparse
import os
import sys

from run import Display, median_start_close


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--runs", type=int, default=10, help="starts of each program")
    ap.add_argument("--compare", action="append", default=[], metavar="PROGRAM",
                    help="another udpchat build started in turn with the others")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    programs = [f"{build}/src/app/udpchat", *map(os.path.abspath, a.compare)]
    references = [("minimal Qt window", [f"{build}/bench/minimal_window"]),
                  ("minimal Qt window with one line of text",
                   [f"{build}/bench/minimal_window", "--text"])]
    display = Display()
    try:
        figures = median_start_close(display, [[p] for p in programs] +
                                     [cmd for _, cmd in references], a.runs)
    finally:
        display.close()
    ours, refs = figures[:len(programs)], figures[len(programs):]
    print(f"| program | start-up s | {' | '.join(f'vs {name}' for name, _ in references)} "
          f"| shutdown s | vs {references[0][0]} |")
    print("|---|---|" + "---|" * len(references) + "---|---|")
    for program, (show, close) in zip(programs, ours):
        ratios = " | ".join(f"{show / ref[0]:.3f}x" for ref in refs)
        print(f"| {program} | {show:.4f} | {ratios} | {close:.4f} | {close / refs[0][1]:.2f}x |")
    for (name, _), (show, close) in zip(references, refs):
        print(f"| {name} | {show:.4f} | | {close:.4f} | |")
    print(f"(medians of {a.runs} starts each, the programs taking turns)")


if __name__ == "__main__":
    sys.exit(main())
