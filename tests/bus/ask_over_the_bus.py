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

from bus_support import NAME, PATH, Gio, GLib, ServiceOnADesktop, pumped

from checks import check, eventually, finished, run, stored_value  # noqa: E402
from dialog_over_atspi import node_named  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
APP = "consentry-demo"


def press(pyatspi, choice, seconds=30):
    """Presses the dialog's button `choice` once it is there; whether it was."""
    button = eventually(lambda: node_named(pyatspi, "consentryd", pyatspi.ROLE_PUSH_BUTTON, choice), seconds)
    if button is None:
        return False
    button.queryAction().doAction(0)
    return True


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
    desktop = ServiceOnADesktop(consentryd, texts, APP, "consentry-ask-")
    environment = desktop.environment
    import pyatspi  # reads the session bus from the environment the desktop set
    try:
        store = os.path.join(desktop.folder, "a.db")
        # The application, listed with its store.
        listed = run(demo, "--config", store, "--app", APP, "get", "UsageStatistics", env=environment)
        run(demo, "--config", store, "--app", APP, "--data", texts, "--answer", "Allow", "ask", "AutomaticUpdates",
            env=environment)
        check(listed.returncode in (0, 1), "the application is listed: %s" % listed.stderr)
        connection = desktop.start()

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
                  and "python3" in receipt["applicationVersion"] and receipt["controller"] == "Consentry demo",
                  "its receipt, from the dialog, naming who asked, with the host file's parties: %s" % receipt)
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
        desktop.close()
    return finished("asked over the bus, answered in the service's dialog, heard in the Response")


if __name__ == "__main__":
    if len(sys.argv) != 6:
        print(__doc__)
        sys.exit(2)
    sys.exit(main(*sys.argv[1:]))
