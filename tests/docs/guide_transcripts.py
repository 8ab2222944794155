#!/usr/bin/python3
"""The guides' transcripts run as written.

A console block of a guide marked with the line `<!-- transcript -->`
before it is run, command by command, in a fresh home with the built
programs first on PATH, and each command's output (its errors among it, as
a terminal shows them) must be what the block says. Times and hashes differ
from run to run, so each is compared as its shape: an ISO time as <time>, a
run of 16 or more hex digits (shortened or not) as <hex>; the fresh home is
named /home/ann, as the guides name it.

usage: guide_transcripts.py NAME=PROGRAM... -- GUIDE...
(each program is put on PATH under its name: consentry-demo=build/.../consentry-demo)"""
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import check, finished  # noqa: E402

MARK = "<!-- transcript -->"
TIME = re.compile(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?Z")
HEX = re.compile(r"[0-9a-f]{16,}…?")


def shape(text):
    lines = [HEX.sub("<hex>", TIME.sub("<time>", line)).rstrip() for line in text.splitlines()]
    return "\n".join(lines).strip("\n")


def transcripts(guide):
    """Each marked block as (line number, [(command, expected output)])."""
    lines = open(guide, encoding="utf-8").read().splitlines()
    found = []
    for at, line in enumerate(lines):
        if line.strip() != MARK:
            continue
        if at + 1 >= len(lines) or not lines[at + 1].startswith("```console"):
            check(False, "%s:%d: the mark is not followed by a console block" % (guide, at + 1))
            continue
        steps = []
        for body in lines[at + 2:]:
            if body.startswith("```"):
                break
            if body.startswith("$ "):
                steps.append([body[2:], []])
            elif steps:
                steps[-1][1].append(body)
        found.append((at + 1, [(command, "\n".join(output)) for command, output in steps]))
    return found


def run_transcript(bin_folder, guide, line, steps):
    with tempfile.TemporaryDirectory() as home:
        environment = {
            "HOME": home,
            "PATH": bin_folder + ":/usr/bin:/bin",
            "LANG": "C",
            "QT_QPA_PLATFORM": "offscreen",
        }
        for command, expected in steps:
            result = subprocess.run(["/bin/sh", "-c", command + " 2>&1"], cwd=home, env=environment,
                                    capture_output=True, text=True, timeout=60)
            printed = result.stdout.replace(home, "/home/ann")
            check(shape(printed) == shape(expected),
                  "%s:%d: `%s` printed\n%s\ninstead of\n%s" % (guide, line, command, printed, expected))


def main():
    if "--" not in sys.argv[1:]:
        print(__doc__)
        return 2
    split = sys.argv.index("--")
    programs, guides = sys.argv[1:split], sys.argv[split + 1:]
    runs = 0
    with tempfile.TemporaryDirectory() as bin_folder:
        for program in programs:
            name, _, path = program.partition("=")
            os.symlink(os.path.abspath(path), os.path.join(bin_folder, name))
        for guide in guides:
            for line, steps in transcripts(guide):
                run_transcript(bin_folder, guide, line, steps)
                runs += 1
    check(runs > 0, "no transcript is marked in " + ", ".join(guides))
    return finished("%d transcript(s) ran as written" % runs)


if __name__ == "__main__":
    sys.exit(main())
