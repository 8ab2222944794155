#!/usr/bin/python3
"""The consent dialog as a screen reader meets it: over a real AT-SPI bus.

Starts an X server (Xvfb), a private D-Bus session with the AT-SPI bus, and
the demo asking in its dialog; then reads the dialog through the
accessibility API (pyatspi), as Orca does, and answers through it.

    dialog_over_atspi.py DEMO TEXTS_FOLDER

Exit 77 (skipped) when a tool it needs is missing.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import check, eventually as waited_for, failures, finished  # noqa: E402

SKIPPED = 77
LAUNCHER = "/usr/libexec/at-spi-bus-launcher"


def skip(why):
    print("skipped: " + why)
    sys.exit(SKIPPED)


def start_x_server():
    """An Xvfb of its own; its display name."""
    readable, writable = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(writable), "-nolisten", "tcp", "-screen", "0", "1024x768x24"],
        pass_fds=[writable], stderr=subprocess.DEVNULL)
    os.close(writable)
    number = b""
    while not number.endswith(b"\n"):
        got = os.read(readable, 1)
        if not got:
            raise RuntimeError("Xvfb gave no display")
        number += got
    os.close(readable)
    return server, ":" + number.decode().strip()


class Desktop:
    """An X server (Xvfb), a private D-Bus session and its AT-SPI bus, for
    one test: `environment` gains their DISPLAY and DBUS_SESSION_BUS_ADDRESS.
    Exits 77 (skipped) when a tool is missing."""

    def __init__(self, environment):
        for tool in ("Xvfb", "dbus-daemon"):
            if shutil.which(tool) is None:
                skip("no " + tool)
        if not os.path.exists(LAUNCHER):
            skip("no AT-SPI bus (at-spi2-core)")
        self.server, environment["DISPLAY"] = start_x_server()
        bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                             capture_output=True, text=True, env=environment, check=True)
        address, self.bus_pid = bus.stdout.split("\n")[:2]
        environment["DBUS_SESSION_BUS_ADDRESS"] = address
        self.launcher = subprocess.Popen([LAUNCHER, "--launch-immediately"], env=environment,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def close(self):
        self.launcher.terminate()
        subprocess.run(["kill", self.bus_pid], check=False)
        self.server.terminate()


def walk(node, found=None):
    """Every object below `node`, itself included."""
    found = [] if found is None else found
    if node is None:
        return found
    found.append(node)
    for index in range(node.childCount):
        walk(node.getChildAtIndex(index), found)
    return found


def eventually(condition, seconds=20):
    return waited_for(condition, seconds)


def application_named(pyatspi, name):
    """The application `name` on the AT-SPI desktop, or None."""
    desktop = pyatspi.Registry.getDesktop(0)
    for index in range(desktop.childCount):
        child = desktop.getChildAtIndex(index)
        if child is not None and child.name == name:
            return child
    return None


def first_node(top, role, name):
    """The first object of `role` named `name` below `top` (itself included),
    or None. A window that rebuilds its parts while it is read is read again
    (GLib.GError: no such object), so a failed read answers None."""
    try:
        for node in walk(top) if top is not None else []:
            if node.getRole() == role and node.name == name:
                return node
    except Exception:
        pass
    return None


def node_named(pyatspi, application, role, name):
    """The first object of `role` named `name` in `application`, or None."""
    try:
        found = application_named(pyatspi, application)
    except Exception:
        return None
    return first_node(found, role, name)


def check_question_texts(pyatspi, nodes, texts, policy):
    """The question of `policy` among `nodes` (a dialog's objects): a heading,
    the rest a paragraph, each said once and read through the Text
    interface, by word as by character."""
    with open(os.path.join(texts, "locale", "en", policy + ".msg"), encoding="utf-8") as message:
        heading = message.read().split("\n\n")[0].strip()
    headings = [node for node in nodes if node.getRole() == pyatspi.ROLE_HEADING]
    paragraphs = [node for node in nodes if node.getRole() == pyatspi.ROLE_PARAGRAPH]
    check([node.name for node in headings] == [heading], "one heading, the question: %s" % headings)
    check(len(paragraphs) == 1, "one paragraph for the rest: %s" % paragraphs)
    spoken = [node.name for node in nodes if node.name]
    check(spoken.count(heading) == 1, "the heading is said once: %s" % spoken)
    for node in headings + paragraphs:
        try:
            text = node.queryText()
        except NotImplementedError:
            check(False, "the %s has the Text interface" % node.getRoleName())
            continue
        whole = text.getText(0, -1)
        check(whole == node.name and text.characterCount == len(whole),
              "the %s's text is its name: %r" % (node.getRoleName(), whole[:40]))
        word = text.getTextAtOffset(0, pyatspi.TEXT_BOUNDARY_WORD_START)
        check(word[0].strip() == whole.split(" ")[0] and word[1] == 0,
              "the %s is read word by word: %r" % (node.getRoleName(), word))


def end_window(window):
    """Ends the program under test; what it said, when a check failed."""
    if window is None:
        return
    alive = window.poll() is None
    window.terminate()
    _, said = window.communicate(timeout=10)
    if failures:
        print("the window %s; it said: %s" % ("was running" if alive else "had ended with %s" % window.returncode,
                                               said[-2000:]))


def main():
    demo, texts = sys.argv[1], sys.argv[2]
    scratch = tempfile.mkdtemp(prefix="consentry-atspi-")
    os.chmod(scratch, 0o700)
    environment = dict(os.environ, XDG_RUNTIME_DIR=scratch, LANG="C", LANGUAGE="")
    for name in ("QT_QPA_PLATFORM", "WAYLAND_DISPLAY"):
        environment.pop(name, None)
    desktop = Desktop(environment)
    asking = None

    try:
        # Qt's bridge to AT-SPI, on as a screen reader would turn it on.
        demo_environment = dict(environment, QT_ACCESSIBILITY="1", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        store = os.path.join(scratch, "decisions.db")
        asking = subprocess.Popen([demo, "--config", store, "--data", texts, "--lang", "en", "--ui", "dialog",
                                   "ask", "UsageStatistics"],
                                  env=demo_environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        os.environ.update(environment)
        import pyatspi  # reads the session bus from the environment set above

        # What a screen reader hears, as it happens: each event's time, kind,
        # source's name and value.
        heard = []

        def listen(event):
            # An object of a program that has ended cannot be asked its name.
            try:
                name = event.source.name if event.source is not None else ""
            except Exception:  # GLib.GError: the application no longer exists
                name = None
            heard.append((time.monotonic(), event.type, name, event.detail1))

        pyatspi.Registry.registerEventListener(listen, "focus", "window:deactivate", "object:state-changed:showing",
                                               "object:state-changed:defunct")
        threading.Thread(target=pyatspi.Registry.start, daemon=True).start()

        def dialog_application():
            desktop = pyatspi.Registry.getDesktop(0)
            for index in range(desktop.childCount):
                application = desktop.getChildAtIndex(index)
                if application is not None and application.name == "consentry-demo":
                    buttons = [node for node in walk(application) if node.getRole() == pyatspi.ROLE_PUSH_BUTTON]
                    if len(buttons) == 2:
                        return application
            return None

        def dialog_application_any():
            desktop = pyatspi.Registry.getDesktop(0)
            for index in range(desktop.childCount):
                application = desktop.getChildAtIndex(index)
                if application is not None and application.name == "consentry-demo":
                    return application
            return None

        application = eventually(dialog_application)
        if application is None:
            raise RuntimeError("the dialog never appeared on the AT-SPI bus")
        nodes = walk(application)
        buttons = {node.name: node for node in nodes if node.getRole() == pyatspi.ROLE_PUSH_BUTTON}
        check(sorted(buttons) == ["Allow", "Deny"], "the choices are named Allow and Deny: %s" % sorted(buttons))
        for name, button in buttons.items():
            actions = button.queryAction()
            check(actions.nActions >= 1, "%s can be pressed through the Action interface" % name)
            check(button.description != "", "%s has a description" % name)
        # One object has the focus: the text's pane, named by the title.
        focused = eventually(lambda: [node for node in walk(application)
                                      if node.getState().contains(pyatspi.STATE_FOCUSED)])
        check(len(focused) == 1, "one focused object, not %s" % [(n.getRoleName(), n.name) for n in focused])
        check(focused and focused[0].name == "Consent for UsageStatistics",
              "the text's pane has the focus, named by the title")
        check_question_texts(pyatspi, nodes, texts, "UsageStatistics")
        check(all(node.description == "" for node in nodes if node.getRole() == pyatspi.ROLE_FILLER),
              "the pane does not say the text again")
        # Answered through the accessibility API, as a screen reader's user
        # does, while another program holds the store: the wait is told, by
        # the focus moving to it and its name.
        import sqlite3
        holder = sqlite3.connect(store, isolation_level=None, timeout=10)
        holder.execute("BEGIN EXCLUSIVE")
        buttons["Deny"].queryAction().doAction(0)
        waiting = eventually(lambda: [node for node in walk(dialog_application_any())
                                      if node.getState().contains(pyatspi.STATE_FOCUSED)
                                      and node.name == "Recording your answer\u2026"])
        check(len(waiting) == 1, "the wait has the focus and says what it waits for")
        recording = "Recording your answer\u2026"
        check(eventually(lambda: any(kind.startswith("focus") and name == recording for _, kind, name, _ in heard)),
              "the wait is announced: the focus moves to it")
        let_go = time.monotonic()
        holder.execute("COMMIT")
        holder.close()
        # Its window closes: it stops showing, goes, or is deactivated,
        # whichever the bus carries before the demo ends (by then, maybe,
        # too late to ask its name: nothing else closes after the store
        # lets go).
        ended = {("object:state-changed:showing", 0), ("object:state-changed:defunct", 1), ("window:deactivate", 0)}
        check(eventually(lambda: any(when > let_go and name in (recording, None) and (kind, value) in ended
                                     for when, kind, name, value in heard)),
              "the end of the wait is announced: its window closes")
        output, errors = asking.communicate(timeout=30)
        check(asking.returncode == 0, "the demo ends decided: %s %s" % (asking.returncode, errors[-300:]))
        check(output == "UsageStatistics: Deny\n", "the answer is Deny: %r" % output)
        history = subprocess.run([demo, "--config", store, "history", "--json", "UsageStatistics"],
                                 capture_output=True, text=True, env=environment)
        receipt = json.loads(history.stdout.splitlines()[-1]) if history.stdout else {}
        check(receipt.get("event") == "refused" and receipt.get("method") == "dialog",
              "the answer has its receipt: %s" % receipt)
        # The other choice, through its Action interface too, on another
        # question.
        asking = subprocess.Popen([demo, "--config", store, "--data", texts, "--lang", "en", "--ui", "dialog",
                                   "ask", "CrashReports"],
                                  env=demo_environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        application = eventually(dialog_application)
        if application is None:
            raise RuntimeError("the second dialog never appeared on the AT-SPI bus")
        allow = [node for node in walk(application)
                 if node.getRole() == pyatspi.ROLE_PUSH_BUTTON and node.name == "Allow"]
        check(len(allow) == 1, "the second dialog offers Allow")
        if allow:
            allow[0].queryAction().doAction(0)
        output, errors = asking.communicate(timeout=30)
        check(output == "CrashReports: Allow\n", "the answer is Allow: %r %s" % (output, errors[-300:]))
        history = subprocess.run([demo, "--config", store, "history", "--json", "CrashReports"],
                                 capture_output=True, text=True, env=environment)
        receipt = json.loads(history.stdout.splitlines()[-1]) if history.stdout else {}
        check(receipt.get("event") == "given" and receipt.get("method") == "dialog",
              "that answer has its receipt too: %s" % receipt)
    finally:
        if asking is not None and asking.poll() is None:
            asking.kill()
        desktop.close()
        shutil.rmtree(scratch, ignore_errors=True)
    return finished("all checks passed")


if __name__ == "__main__":
    sys.exit(main())
