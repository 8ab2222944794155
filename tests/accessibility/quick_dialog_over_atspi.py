#!/usr/bin/python3
"""The Qt Quick consent dialog as a screen reader meets it: the quick-panel
example under an X server of its own, read and pressed through AT-SPI
(pyatspi) as Orca does: the question it asks at start read as a dialog, its
text through the Text interface, one object focused; each choice pressed
through the API answers; the window shows the answer.

    quick_dialog_over_atspi.py QUICK_PANEL TEXTS_FOLDER QML_IMPORT_PATH

Exit 77 (skipped) when a tool it needs is missing.
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dialog_over_atspi import (Desktop, application_named, check_question_texts, end_window, eventually,  # noqa: E402
                               node_named, walk)
from checks import check, finished, stored_value  # noqa: E402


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

        # The question asked at start, read as the Widgets dialog is read:
        # a dialog named by its title, which it does not say again; one
        # focused object, the text; the question a heading and the rest a
        # paragraph, each read through the Text interface.
        question = eventually(lambda: named(pyatspi.ROLE_DIALOG, "Consent for CrashReports"))
        check(question is not None, "the question is a dialog, named by its title: %s"
              % [(node.getRoleName(), node.name) for node in walk(application_named(pyatspi, "quick-panel"))
                 if node.name.startswith("Consent for")])
        if question is not None:
            check(question.description == "", "the dialog does not say its title again: %r" % question.description)
            nodes = walk(question)
            focused = eventually(lambda: [node for node in walk(application_named(pyatspi, "quick-panel"))
                                          if node.getState().contains(pyatspi.STATE_FOCUSED)])
            check(len(focused) == 1 and focused[0].getRole() == pyatspi.ROLE_PARAGRAPH,
                  "one focused object, the text: %s" % [(node.getRoleName(), node.name[:30]) for node in focused])
            check_question_texts(pyatspi, nodes, texts, "CrashReports")
            buttons = {node.name: node for node in nodes if node.getRole() == pyatspi.ROLE_PUSH_BUTTON}
            check(sorted(buttons) == ["Allow", "Deny"], "the choices are named Allow and Deny: %s" % sorted(buttons))
            check(all(button.description for button in buttons.values()), "each choice has a description")
            if "Deny" in buttons:
                check(buttons["Deny"].queryAction().doAction(0), "Press on Deny")

        # The feature's question, answered with the other choice.
        send = eventually(lambda: named(pyatspi.ROLE_PUSH_BUTTON, "Ask to send usage statistics"))
        check(send is not None, "a button named Ask to send usage statistics")
        if send is not None:
            check(send.queryAction().doAction(0), "Press on it")
        second = eventually(lambda: named(pyatspi.ROLE_DIALOG, "Consent for UsageStatistics"))
        allow = eventually(lambda: second is not None and [node for node in walk(second)
                                                           if node.getRole() == pyatspi.ROLE_PUSH_BUTTON
                                                           and node.name == "Allow"])
        check(bool(allow), "the dialog's choice Allow, as a button")
        if allow:
            check(allow[0].queryAction().doAction(0), "Press on the choice")

        def stored(policy):
            return stored_value(store, policy)

        check(eventually(lambda: stored("CrashReports") == "Deny"), "Deny pressed is the answer stored")
        check(eventually(lambda: stored("UsageStatistics") == "Allow"),
              "the choice pressed is the answer stored: %s" % stored("UsageStatistics"))
        check(eventually(lambda: named(pyatspi.ROLE_LABEL, "Usage statistics: Allow") is not None),
              "and the window shows it")
    finally:
        end_window(window)
        desktop.close()
        shutil.rmtree(scratch, ignore_errors=True)
    return finished("the Qt Quick dialog reads and works over AT-SPI")


if __name__ == "__main__":
    sys.exit(main())
