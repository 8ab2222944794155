#!/usr/bin/python3
"""The Qt Quick consent dialog as a screen reader meets it: the quick-panel
example under an X server of its own, read and pressed through AT-SPI
(pyatspi) as Orca does. Its button asks; the dialog's choice, pressed
through the API, answers; the window shows the answer.

    quick_dialog_over_atspi.py QUICK_PANEL TEXTS_FOLDER QML_IMPORT_PATH

Exit 77 (skipped) when a tool it needs is missing.
"""
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dialog_over_atspi import Desktop, end_window, eventually, node_named  # noqa: E402
from checks import check, failures  # noqa: E402


def main():
    panel, texts, imports = sys.argv[1:4]
    scratch = tempfile.mkdtemp(prefix="consentry-quick-atspi-")
    os.chmod(scratch, 0o700)
    environment = dict(os.environ, HOME=scratch, XDG_CONFIG_HOME=os.path.join(scratch, "config"),
                       XDG_RUNTIME_DIR=scratch, LANG="C", LANGUAGE="", CONSENTRY_JOURNAL="off",
                       QML_IMPORT_PATH=imports)
    for name in ("QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DO_NOT_TRACK"):
        environment.pop(name, None)
    desktop = Desktop(environment)
    window = None
    store = os.path.join(scratch, "panel.db")
    try:
        window = subprocess.Popen([panel, store, texts], env=dict(environment, QT_ACCESSIBILITY="1",
                                                                   QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1"),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        os.environ.update(environment)
        import pyatspi  # reads the session bus from the environment set above

        def named(role, name):
            return node_named(pyatspi, "quick-panel", role, name)

        send = eventually(lambda: named(pyatspi.ROLE_PUSH_BUTTON, "Send usage statistics"))
        check(send is not None, "a button named Send usage statistics")
        if send is not None:
            check(send.queryAction().doAction(0), "Press on it")
        allow = eventually(lambda: named(pyatspi.ROLE_PUSH_BUTTON, "Allow"))
        check(allow is not None, "the dialog's choice Allow, as a button")
        if allow is not None:
            check(allow.queryAction().doAction(0), "Press on the choice")

        def stored():
            try:
                database = sqlite3.connect("file:%s?mode=ro" % store, uri=True)
                row = database.execute("SELECT CAST(value AS TEXT) FROM settings WHERE key = "
                                       "CAST('Policies/UsageStatistics' AS BLOB)").fetchone()
                database.close()
                return row[0] if row else None
            except sqlite3.Error:
                return None
        check(eventually(lambda: stored() == "Allow"), "the choice pressed is the answer stored: %s" % stored())
        check(eventually(lambda: named(pyatspi.ROLE_LABEL, "Usage statistics: Allow") is not None),
              "and the window shows it")
    finally:
        end_window(window)
        desktop.close()
        shutil.rmtree(scratch, ignore_errors=True)
    if failures:
        return 1
    print("the Qt Quick dialog reads and works over AT-SPI")
    return 0


if __name__ == "__main__":
    sys.exit(main())
