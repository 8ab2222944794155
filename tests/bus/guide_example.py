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
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "accessibility"))
from checks import check, eventually, finished, run  # noqa: E402
from dialog_over_atspi import Desktop, node_named  # noqa: E402

GUIDE = os.path.join(HERE, "..", "..", "docs", "session-bus.md")


def main(consentryd, demo, texts):
    with open(GUIDE) as guide:
        blocks = re.findall(r"```python\n(.*?)```", guide.read(), re.S)
    check(len(blocks) == 2, "the guide has its two Python blocks: %d" % len(blocks))
    folder = tempfile.mkdtemp(prefix="consentry-guide-")
    environment = dict(os.environ, XDG_CONFIG_HOME=os.path.join(folder, "config"),
                       XDG_DATA_HOME=os.path.join(folder, "data"), CONSENTRY_JOURNAL="off", LANG="C",
                       QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
    for name in ("QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DO_NOT_TRACK", "LANGUAGE", "LC_ALL"):
        environment.pop(name, None)
    desktop = Desktop(environment)
    os.environ.update(environment)
    import pyatspi  # reads the session bus from the environment set above
    service = None
    try:
        store = os.path.join(folder, "demo.db")
        run(demo, "--config", store, "--data", texts, "--answer", "Allow", "ask", "UsageStatistics", env=environment)
        installed = os.path.join(folder, "data", "consentry", "applications")
        os.makedirs(installed, mode=0o700)
        with open(os.path.join(installed, "consentry-demo.json"), "w") as out:
            json.dump({"texts": os.path.abspath(texts)}, out)
        service = subprocess.Popen([consentryd, "--idle-exit", "0"], env=environment)
        check(eventually(lambda: run("busctl", "--user", "status", "org.consentry.Consent1",
                                     env=environment).returncode == 0, 20), "consentryd is on the bus")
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
        if service is not None:
            service.terminate()
            service.wait()
        desktop.close()
        shutil.rmtree(folder, ignore_errors=True)
    return finished("the guide's Python example runs as written")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        print(__doc__)
        sys.exit(2)
    sys.exit(main(*sys.argv[1:]))
