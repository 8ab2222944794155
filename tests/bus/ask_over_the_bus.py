#!/usr/bin/python3
"""consentryd's questions as a program and the person meet them: a program
asks over the session bus (Python with Gio, then the shell with busctl),
consentryd shows the SDK's dialog on an X server of the test's own, the
person answers it through the accessibility API (as a screen reader's user
does), and the asker hears the answer in its request's Response.

    ask_over_the_bus.py CONSENTRYD DEMO TEXTS_FOLDER QT_PROBE CONSENTRY

The SDK's own Qt client (ConsentBusClient, in QT_PROBE) then reads, records
a use, withdraws, asks again and hears a change made by `consentry`.

Exit 77 (skipped) when a tool it needs is missing.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "accessibility"))
from checks import check, eventually, finished, run, stored_value  # noqa: E402
from dialog_over_atspi import Desktop, node_named  # noqa: E402

NAME = "org.consentry.Consent1"
PATH = "/org/consentry/Consent1"
APP = "consentry-demo"


def press(pyatspi, choice, seconds=30):
    """Presses the dialog's button `choice` once it is there; whether it was."""
    button = eventually(lambda: node_named(pyatspi, "consentryd", pyatspi.ROLE_PUSH_BUTTON, choice), seconds)
    if button is None:
        return False
    button.queryAction().doAction(0)
    return True


def pumped(condition):
    """`condition`, asked once the signals that came were handled."""
    def step():
        context = GLib.MainContext.default()
        while context.iteration(False):
            pass
        return condition()
    return step


def receipt_of(demo, store, receipt_id):
    for line in run(demo, "--config", store, "history", "--json").stdout.splitlines():
        receipt = json.loads(line)
        if receipt.get("receiptId") == receipt_id:
            return receipt
    return None


def main(consentryd, demo, texts, probe, consentry):
    for tool in ("busctl", "dbus-monitor"):
        if shutil.which(tool) is None:
            print("skipped: no " + tool)
            return 77
    folder = tempfile.mkdtemp(prefix="consentry-ask-")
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
        store = os.path.join(folder, "a.db")
        # The application, listed with its store; its texts, as it installs them.
        listed = run(demo, "--config", store, "--app", APP, "get", "UsageStatistics", env=environment)
        run(demo, "--config", store, "--app", APP, "--data", texts, "--answer", "Allow", "ask", "AutomaticUpdates",
            env=environment)
        check(listed.returncode in (0, 1), "the application is listed: %s" % listed.stderr)
        installed = os.path.join(folder, "data", "consentry", "applications")
        os.makedirs(installed, mode=0o700)
        with open(os.path.join(installed, APP + ".json"), "w") as out:
            json.dump({"texts": os.path.abspath(texts)}, out)
        service = subprocess.Popen([consentryd, "--idle-exit", "0"], env=environment)
        connection = Gio.DBusConnection.new_for_address_sync(
            environment["DBUS_SESSION_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        check(eventually(lambda: connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "NameHasOwner",
                                                      GLib.Variant("(s)", (NAME,)), None, 0, 1000, None)
                         .unpack()[0], 20), "consentryd is on the bus")

        # Python: subscribes to its request's path first, as the portals'
        # clients do, then asks.
        sender = connection.get_unique_name()[1:].replace(".", "_")
        expected = "%s/request/%s/python1" % (PATH, sender)
        responses = []
        connection.signal_subscribe(None, NAME + ".Request", "Response", expected, None, Gio.DBusSignalFlags.NONE,
                                    lambda *signal: responses.append(signal[5].unpack()))
        handle = connection.call_sync(NAME, PATH, NAME, "Ask",
                                      GLib.Variant("(ssa{sv})", (APP, "UsageStatistics",
                                                                 {"handle_token": GLib.Variant("s", "python1")})),
                                      None, 0, 20000, None).unpack()[0]
        check(handle == expected, "the request's path is the one the token makes: %s" % handle)
        check(press(pyatspi, "Allow"), "the dialog came, and Allow was pressed")
        check(eventually(pumped(lambda: responses), 20), "the Response came: %s" % responses)
        if responses:
            code, results = responses[0]
            check(code == 0 and results.get("value") == "Allow", "answered Allow: %s" % (responses[0],))
            receipt = receipt_of(demo, store, results.get("receipt_id"))
            check(receipt is not None and receipt["policy"] == "UsageStatistics" and receipt["method"] == "dialog"
                  and "python3" in receipt["applicationVersion"],
                  "its receipt, from the dialog, naming who asked: %s" % receipt)
        decided = run(demo, "--config", store, "--app", APP, "get", "UsageStatistics", env=environment)
        check(decided.stdout == "UsageStatistics: Allow\n", "the decision is stored: %s %s" % (
            decided.stdout, stored_value(store, "UsageStatistics")))

        # Decided already: the answer in force, and no question.
        responses.clear()
        expected = "%s/request/%s/python2" % (PATH, sender)
        connection.signal_subscribe(None, NAME + ".Request", "Response", expected, None, Gio.DBusSignalFlags.NONE,
                                    lambda *signal: responses.append(signal[5].unpack()))
        connection.call_sync(NAME, PATH, NAME, "Ask",
                             GLib.Variant("(ssa{sv})", (APP, "UsageStatistics",
                                                        {"handle_token": GLib.Variant("s", "python2")})),
                             None, 0, 20000, None)
        check(eventually(pumped(lambda: responses), 10) and responses and responses[0][0] == 0 and
              responses[0][1]["value"] == "Allow", "a decided policy answers at once: %s" % responses)

        # The shell: busctl asks, the person refuses, the script hears it.
        shell = subprocess.Popen([os.path.join(HERE, "busctl_ask.sh"), APP, "CrashReports"], env=environment,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        check(press(pyatspi, "Deny"), "the shell's question came, and Deny was pressed")
        said, errors = shell.communicate(timeout=60)
        check(shell.returncode == 0 and '"data":["Deny","person"' in said, "the shell read Deny: %s %s" % (said, errors))
        decided = run(demo, "--config", store, "--app", APP, "get", "CrashReports", env=environment)
        check(decided.stdout == "CrashReports: Deny\n", "the shell's decision is stored: %s" % decided.stdout)
        # The SDK's Qt client over the bus: read, use, withdraw, ask again
        # (the person refuses), and a change made by `consentry` heard.
        qt = subprocess.Popen([probe, APP, "UsageStatistics", "AutomaticUpdates"], env=environment,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        lines = []
        for line in qt.stdout:
            lines.append(line.strip())
            if line.startswith("asking "):
                check(press(pyatspi, "Deny"), "the Qt client's question came, and Deny was pressed")
            elif line.startswith("listening"):
                withdrew = run(consentry, "withdraw", APP, "AutomaticUpdates", env=environment)
                check(withdrew.returncode == 0, "consentry withdrew: %s" % withdrew.stderr)
        qt.wait(timeout=60)
        check(qt.returncode == 0 and lines[-1] == "changed AutomaticUpdates=Prompt",
              "the Qt client heard the change: %s %s" % (lines, qt.stderr.read()))
        for step in ("changed UsageStatistics=Allow", "use recorded UsageStatistics", "withdrawn UsageStatistics",
                     "answered UsageStatistics=Deny"):
            check(step in lines, "the Qt client: %s (%s)" % (step, lines))
        uses = run(demo, "--config", store, "history", "--uses").stdout
        check("qt-report" in uses, "its use is in the chain: %s" % uses[-400:])
        decided = run(demo, "--config", store, "--app", APP, "get", "UsageStatistics", env=environment)
        check(decided.stdout == "UsageStatistics: Deny\n", "the Qt client's answer is stored: %s" % decided.stdout)

        verified = run(demo, "--config", store, "history", "--verify")
        check(verified.returncode == 0 and "intact" in verified.stdout, "the chain is intact: %s" % verified.stdout)
    finally:
        if service is not None:
            service.terminate()
            service.wait()
        desktop.close()
        shutil.rmtree(folder, ignore_errors=True)
    return finished("asked over the bus, answered in the service's dialog, heard in the Response")


if __name__ == "__main__":
    if len(sys.argv) != 6:
        print(__doc__)
        sys.exit(2)
    sys.exit(main(*sys.argv[1:]))
