#!/usr/bin/python3
"""An example application (privacy-panel or quick-panel) as it lives on a
desktop: under an X server with a window manager (openbox), read and pressed
through AT-SPI as a screen reader does, beside other processes on its store.

Across two runs of the application: the question asked at start is answered
(Deny) and the feature's (Allow), each by a screen reader's Press; the
feature then sends, with its use recorded; the window manager closes the
window. The next run starts while another process keeps the store busy and
shows the stored decision once it lets go; `consentry` withdraws while it
runs; another process of the application answers a question that is open
here, which closes; and a window closed by the window manager with a
question open ends the application, the question dismissed with its receipt.

    panel_as_an_application.py APPLICATION APP_ID DEMO CONSENTRY TEXTS_FOLDER [QML_IMPORT_PATH]

Exit 77 (skipped) when a tool it needs is missing.
"""
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "accessibility"))
sys.path.insert(0, os.path.join(here, "..", "support"))
from dialog_over_atspi import Desktop, end_window, first_node, skip, walk  # noqa: E402
from checks import check, eventually, failures, finished, run, stored_value  # noqa: E402


class WindowManager:
    """openbox on the desktop's display, and wmctrl to ask it for things."""

    def __init__(self, environment):
        for tool in ("openbox", "wmctrl"):
            if shutil.which(tool) is None:
                skip("no " + tool)
        self.environment = environment
        self.process = subprocess.Popen(["openbox", "--sm-disable"], env=environment,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not eventually(lambda: run("wmctrl", "-m", env=environment).returncode == 0):
            raise RuntimeError("openbox did not take the display")

    def windows_of(self, pid):
        """The titles of the windows the process `pid` shows, by their ids."""
        listed = run("wmctrl", "-lp", env=self.environment).stdout.splitlines()
        found = {}
        for line in listed:
            fields = line.split(None, 4)
            if len(fields) >= 4 and fields[2] == str(pid):
                found[fields[0]] = fields[4] if len(fields) == 5 else ""
        return found

    def close(self, window_id):
        """Asks the window manager to close the window, as its close button does."""
        return run("wmctrl", "-i", "-c", window_id, env=self.environment).returncode == 0

    def end(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class Panel:
    """One run of the application under test, read through AT-SPI."""

    def __init__(self, pyatspi, command, app_id, environment):
        self.pyatspi, self.app_id = pyatspi, app_id
        self.process = subprocess.Popen(command, env=environment, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True)

    def application(self):
        desktop = self.pyatspi.Registry.getDesktop(0)
        for index in range(desktop.childCount):
            child = desktop.getChildAtIndex(index)
            try:
                if child is not None and child.name == self.app_id and child.get_process_id() == self.process.pid:
                    return child
            except Exception:  # an application that just went
                continue
        return None

    def find(self, role, name, within=None):
        """The first object of `role` named `name` (below `within`), or None."""
        try:
            top = within if within is not None else self.application()
        except Exception:
            return None
        return first_node(top, role, name)

    def question(self, policy):
        """The open question about `policy`: its window, whatever its role."""
        title = "Consent for " + policy
        for role in (self.pyatspi.ROLE_DIALOG, self.pyatspi.ROLE_FRAME, self.pyatspi.ROLE_WINDOW):
            found = self.find(role, title)
            if found is not None and found.getState().contains(self.pyatspi.STATE_SHOWING):
                return found
        return None

    def label(self, text):
        return self.find(self.pyatspi.ROLE_LABEL, text)

    def press(self, role, name, within=None):
        node = eventually(lambda: self.find(role, name, within))
        check(node is not None, "%s: an object of role %s named %r" % (self.app_id, role, name))
        return node is not None and node.queryAction().doAction(0)

    def answer(self, policy, choice):
        """Presses `choice` in the question about `policy`, as a screen reader does."""
        question = eventually(lambda: self.question(policy))
        check(question is not None, "%s asks about %s" % (self.app_id, policy))
        if question is not None:
            check(self.press(self.pyatspi.ROLE_PUSH_BUTTON, choice, question),
                  "the question about %s takes a Press on %s" % (policy, choice))


def main():
    application, app_id, demo, consentry, texts = sys.argv[1:6]
    imports = sys.argv[6] if len(sys.argv) > 6 else None
    scratch = tempfile.mkdtemp(prefix="consentry-%s-" % app_id)
    os.chmod(scratch, 0o700)
    environment = dict(os.environ, HOME=scratch, XDG_CONFIG_HOME=os.path.join(scratch, "config"),
                       XDG_RUNTIME_DIR=scratch, LANG="C", LANGUAGE="", CONSENTRY_JOURNAL="off")
    if imports:
        environment["QML_IMPORT_PATH"] = imports
    for name in ("QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DO_NOT_TRACK"):
        environment.pop(name, None)
    desktop = Desktop(environment)
    manager = None
    panel = None
    store = os.path.join(scratch, "panel.db")
    panel_environment = dict(environment, QT_ACCESSIBILITY="1", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
    try:
        manager = WindowManager(environment)
        os.environ.update(environment)
        import pyatspi  # reads the session bus from the environment set above
        button = pyatspi.ROLE_PUSH_BUTTON

        def start():
            return Panel(pyatspi, [application, store, texts], app_id, panel_environment)

        def stored(policy):
            return stored_value(store, policy)

        def main_window(pid):
            return next((wid for wid, title in manager.windows_of(pid).items() if title.startswith("Privacy")), None)

        def closed_by_the_window_manager(what):
            window = eventually(lambda: main_window(panel.process.pid))
            check(window is not None, "%s: the window manager lists the main window: %s"
                  % (what, manager.windows_of(panel.process.pid)))
            if window is not None:
                check(manager.close(window), "%s: the window manager is asked to close it" % what)
            try:
                panel.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                pass
            check(panel.process.returncode == 0, "%s: the application ends, and cleanly: %s"
                  % (what, panel.process.returncode))

        # The first run: the question asked at start, then the feature's.
        panel = start()
        panel.answer("CrashReports", "Deny")
        check(eventually(lambda: stored("CrashReports") == "Deny"), "Deny pressed is Deny stored")
        check(panel.press(button, "Ask to send usage statistics"), "the feature's button takes a Press")
        panel.answer("UsageStatistics", "Allow")
        check(eventually(lambda: stored("UsageStatistics") == "Allow"), "Allow pressed is Allow stored")
        check(eventually(lambda: panel.label("Usage statistics: Allow")), "the window shows the decision")
        check(eventually(lambda: panel.label("Sent 1 time(s); 1 recorded under your consent")),
              "allowed, the feature sent, its use recorded first")
        check(panel.press(button, "Send usage statistics"), "the button, renamed, sends")
        check(eventually(lambda: panel.label("Sent 2 time(s); 2 recorded under your consent")),
              "sent again, and recorded, without a question")
        listed = run(consentry, "--json", "apps", env=environment)
        check(app_id in listed.stdout, "consentry lists the application: %s %s" % (listed.stdout, listed.stderr))
        closed_by_the_window_manager("with no question open")

        # The next run starts while another process keeps the store busy:
        # a writer taking the whole file again and again, as a long import
        # does.
        busy = threading.Event()
        busy.set()

        def keep_busy():
            holder = sqlite3.connect(store, isolation_level=None, timeout=10)
            while busy.is_set():
                holder.execute("BEGIN EXCLUSIVE")
                time.sleep(0.3)
                holder.execute("COMMIT")
                time.sleep(0.005)
            holder.close()
        writer = threading.Thread(target=keep_busy)
        writer.start()
        time.sleep(0.5)
        panel = start()
        check(eventually(lambda: panel.find(button, "Send usage statistics") or
                         panel.find(button, "Ask to send usage statistics")),
              "the window comes up while the store is busy")
        time.sleep(2)
        busy.clear()
        writer.join()
        let_go = time.monotonic()
        shown = eventually(lambda: panel.label("Usage statistics: Allow") and
                           panel.find(button, "Send usage statistics"), seconds=10)
        check(shown, "the stored decision shows once the store lets go, and the button follows")
        print("the stored decision showed %.2f s after the store let go" % (time.monotonic() - let_go))

        # consentry withdraws while it runs: the window follows.
        withdrawn = run(consentry, "withdraw", app_id, "UsageStatistics", env=environment)
        check(withdrawn.returncode == 0, "consentry withdraws: %s %s" % (withdrawn.stdout, withdrawn.stderr))
        check(eventually(lambda: panel.label("Usage statistics: Prompt") and
                         panel.find(button, "Ask to send usage statistics")),
              "the withdrawal made elsewhere shows, and the button follows")

        # Another process of the application answers a question open here:
        # it closes and says why, and the window shows that answer.
        check(panel.press(button, "Ask to send usage statistics"), "the button asks again")
        check(eventually(lambda: panel.question("UsageStatistics")), "the question is open")
        elsewhere = run(demo, "--app", app_id, "--config", store, "--data", texts, "--answer", "Deny", "ask",
                        "UsageStatistics", env=environment)
        check(elsewhere.returncode == 0, "another process answers: %s %s" % (elsewhere.stdout, elsewhere.stderr))
        check(eventually(lambda: panel.question("UsageStatistics") is None), "the open question closes")
        check(eventually(lambda: any("answered elsewhere" in (node.name or "")
                                     for node in walk(panel.application()) or [])),
              "and says why")
        check(eventually(lambda: panel.label("Usage statistics: Deny")), "the window shows the other answer")

        # Closed by the window manager with a question open: the application
        # ends, the question dismissed with its receipt.
        run(consentry, "withdraw", app_id, "UsageStatistics", env=environment)
        check(eventually(lambda: panel.label("Usage statistics: Prompt")), "withdrawn again")
        check(panel.press(button, "Ask to send usage statistics"), "the button asks once more")
        check(eventually(lambda: panel.question("UsageStatistics")), "the question is open again")
        closed_by_the_window_manager("with a question open")
        history = run(consentry, "--json", "history", app_id, "UsageStatistics", env=environment)
        events = [json.loads(line).get("event") for line in history.stdout.splitlines() if line.strip()]
        check(events[-1:] == ["dismissed"], "the question left open is dismissed, with its receipt: %s %s"
              % (events, history.stderr))
    finally:
        if panel is not None and panel.process.poll() is None:
            end_window(panel.process)
        elif panel is not None and failures:
            print("the application said: " + panel.process.stderr.read()[-2000:])
        if manager is not None:
            manager.end()
        desktop.close()
        shutil.rmtree(scratch, ignore_errors=True)
    return finished("%s lives on the desktop as it should" % app_id)


if __name__ == "__main__":
    sys.exit(main())
