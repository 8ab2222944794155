#!/usr/bin/python3
"""The session-bus guide's Python example, run as written: each ```python
block of docs/session-bus.md in turn, in one namespace, on a bus where
consentryd serves the demo's store; the person answers the question the
second block asks through AT-SPI, as in ask_over_the_bus.py.

    guide_example.py CONSENTRYD DEMO TEXTS_FOLDER

Exit 77 (skipped) when a tool it needs is missing.
"""
import contextlib
import io
import os
import re
import sys
import threading

from bus_support import ServiceOnADesktop

from checks import check, eventually, finished, run  # noqa: E402
from dialog_over_atspi import node_named  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))

GUIDE = os.path.join(HERE, "..", "..", "docs", "session-bus.md")


def main(consentryd, demo, texts):
    with open(GUIDE) as guide:
        blocks = re.findall(r"```python\n(.*?)```", guide.read(), re.S)
    check(len(blocks) == 2, "the guide has its two Python blocks: %d" % len(blocks))
    desktop = ServiceOnADesktop(consentryd, texts, "consentry-demo", "consentry-guide-")
    environment = desktop.environment
    import pyatspi  # reads the session bus from the environment the desktop set
    try:
        store = os.path.join(desktop.folder, "demo.db")
        run(demo, "--config", store, "--data", texts, "--answer", "Allow", "ask", "UsageStatistics", env=environment)
        desktop.start()
        namespace = {}
        said = io.StringIO()
        with contextlib.redirect_stdout(said):
            exec(compile(blocks[0], "docs/session-bus.md (first block)", "exec"), namespace)
        check("UsageStatistics: Allow from person" in said.getvalue(), "the first block read: %s" % said.getvalue())
        uses = run(demo, "--config", store, "history", "--uses").stdout
        check("weekly-report" in uses, "its use is in the chain: %s" % uses)

        # The person refuses, once the question is there.
        def answer():
            button = eventually(lambda: node_named(pyatspi, "consentryd", pyatspi.ROLE_PUSH_BUTTON, "Deny"), 30)
            if button is not None:
                button.queryAction().doAction(0)
        person = threading.Thread(target=answer)
        person.start()
        said = io.StringIO()
        with contextlib.redirect_stdout(said):
            exec(compile(blocks[1], "docs/session-bus.md (second block)", "exec"), namespace)
        person.join()
        check(said.getvalue().startswith("(0, {") and "'value': 'Deny'" in said.getvalue(),
              "the second block heard the answer: %s" % said.getvalue())
        decided = run(demo, "--config", store, "get", "CrashReports")
        check(decided.stdout == "CrashReports: Deny\n", "the answer is stored: %s" % decided.stdout)
    finally:
        desktop.close()
    return finished("the guide's Python example runs as written")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        print(__doc__)
        sys.exit(2)
    sys.exit(main(*sys.argv[1:]))
