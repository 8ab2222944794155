#!/usr/bin/python3
"""consentryd as the programs of a session meet it: over a real session bus.

Starts a bus of its own (dbus-daemon, with consentryd's activation file in
its service folder), lists two applications' stores in the person's list,
and then uses the service as three kinds of caller do: this script (Python,
Gio), a shell script (busctl), a program sandboxed as one application
(bwrap with a /.flatpak-info naming it) and a program of another user. A
dbus-monitor on the bus sees every DecisionChanged the service sends.

    consentryd_over_the_bus.py CONSENTRYD DEMO CONSENTRY

Run by itself with --client ADDRESS CALLS_JSON (inside the sandbox), it
makes the calls and prints what each answered, as JSON.

Exit 77 (skipped) when a tool it needs is missing.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from bus_support import NAME, PATH, Gio, GLib, call, connect, pumped, served

from checks import check, eventually, finished, run  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))

SKIPPED = 77
APP_A = "consentry-demo"
APP_B = "org.example.Other"
# Seconds the activated service waits, idle, before it ends.
IDLE_EXIT = 3
INTERFACE_FILE = os.path.join(HERE, "..", "..", "examples", "consentryd", "org.consentry.Consent1.xml")


def client(address, calls):
    """The sandboxed program: each call's answer, then the DecisionChanged
    it heard while it listened."""
    connection = connect(address)
    heard = []
    connection.signal_subscribe(NAME, NAME, "DecisionChanged", PATH, None, Gio.DBusSignalFlags.NONE,
                                lambda *signal: heard.append(list(signal[5].unpack())))
    answers = []
    for method, signature, arguments in calls["calls"]:
        answers.append(call(connection, method, signature, *arguments))
    print(json.dumps({"name": connection.get_unique_name(), "answers": answers}), flush=True)
    # Listen as long as asked, for the changes it should never hear.
    deadline = time.monotonic() + calls.get("listen", 0)
    context = GLib.MainContext.default()
    while time.monotonic() < deadline:
        context.iteration(False)
        time.sleep(0.02)
    print(json.dumps({"heard": heard}), flush=True)
    return 0


def skip(why):
    print("skipped: " + why)
    sys.exit(SKIPPED)


class TestBus:
    """A bus of the test's own, that starts consentryd when it is called
    (D-Bus activation, as the installed service file does), and lets
    another user connect (so that the service, not the bus, refuses it)."""

    def __init__(self, folder, consentryd, environment):
        services = os.path.join(folder, "services")
        os.mkdir(services)
        with open(os.path.join(services, NAME + ".service"), "w") as service:
            service.write("[D-BUS Service]\nName=%s\nExec=%s --idle-exit %d\n" % (NAME, consentryd, IDLE_EXIT))
        self.socket = os.path.join(folder, "bus")
        config = os.path.join(folder, "bus.conf")
        with open(config, "w") as out:
            out.write("""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <servicedir>%s</servicedir>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
""" % (self.socket, services))
        self.daemon = subprocess.Popen(["dbus-daemon", "--config-file", config, "--nofork", "--print-address"],
                                       stdout=subprocess.PIPE, text=True, env=environment)
        self.address = self.daemon.stdout.readline().strip()
        os.chmod(self.socket, 0o777)

    def stop(self):
        self.daemon.terminate()
        self.daemon.wait()


def members(interface):
    """Each method and signal of a Gio interface description, with its
    arguments' types."""
    signature = lambda args: "".join(arg.signature for arg in args)  # noqa: E731
    return sorted([("method", m.name, signature(m.in_args), signature(m.out_args)) for m in interface.methods] +
                  [("signal", s.name, signature(s.args), "") for s in interface.signals])


def decision_receipt(demo, store, receipt_id):
    """The receipt of that id in the store's history, or None."""
    history = run(demo, "--config", store, "history", "--json")
    for line in history.stdout.splitlines():
        receipt = json.loads(line)
        if receipt.get("receiptId") == receipt_id:
            return receipt
    return None


def intact(demo, store):
    verified = run(demo, "--config", store, "history", "--verify")
    return verified.returncode == 0 and "intact" in verified.stdout, verified.stdout + verified.stderr


def main(consentryd, demo, consentry):
    for tool in ("dbus-daemon", "dbus-monitor", "dbus-send", "busctl", "bwrap", "setpriv"):
        if shutil.which(tool) is None:
            skip("no " + tool + " (scripts/install-deps.sh installs it)")
    if os.geteuid() != 0:
        skip("the caller of another user needs root to be made")
    # Reachable by the other user: its socket, not its files.
    folder = tempfile.mkdtemp(prefix="consentry-bus-", dir="/tmp")
    os.chmod(folder, 0o711)
    private = os.path.join(folder, "private")
    os.mkdir(private, 0o700)
    environment = dict(os.environ, XDG_CONFIG_HOME=os.path.join(private, "config"), CONSENTRY_JOURNAL="off",
                       LANG="C")
    for name in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "DO_NOT_TRACK"):
        environment.pop(name, None)
    texts = os.path.join(HERE, "..", "..", "examples", "messages")
    store_a = os.path.join(private, "a.db")
    store_b = os.path.join(private, "b.db")
    for app, store, policy, answer in ((APP_A, store_a, "UsageStatistics", "Allow"),
                                       (APP_A, store_a, "CrashReports", "Deny"),
                                       (APP_B, store_b, "UsageStatistics", "Allow")):
        asked = run(demo, "--config", store, "--app", app, "--data", texts + "/", "--answer", answer, "ask", policy,
                    env=environment)
        check(asked.returncode == 0, "%s answered %s %s: %s" % (app, policy, answer, asked.stderr))

    bus = TestBus(folder, consentryd, environment)
    environment["DBUS_SESSION_BUS_ADDRESS"] = bus.address
    monitor = subprocess.Popen(["dbus-monitor", "--address", bus.address,
                                "type='signal',interface='%s',member='DecisionChanged'" % NAME],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        connection = connect(bus.address)

        # The interface as installed is the one served.
        serving = Gio.DBusNodeInfo.new_for_xml(connection.call_sync(
            NAME, PATH, "org.freedesktop.DBus.Introspectable", "Introspect", None, None, 0, 20000, None).unpack()[0])
        with open(INTERFACE_FILE) as described:
            installed = Gio.DBusNodeInfo.new_for_xml(described.read())
        check(members(serving.lookup_interface(NAME)) == members(installed.lookup_interface(NAME)),
              "the installed description is what is served: %s" % members(serving.lookup_interface(NAME)))

        # Python: read, list, record a use, withdraw.
        ok, listed = call(connection, "ListApplications", None)
        check(ok and sorted(app for app, _ in listed[0]) == sorted([APP_A, APP_B]), "both listed: %s" % listed)
        ok, read = call(connection, "GetDecision", "(ss)", APP_A, "UsageStatistics")
        check(ok and read[0:2] == ["Allow", "person"] and read[2] > 0, "A's decision read: %s" % read)
        receipt = decision_receipt(demo, store_a, read[3]) if ok else None
        check(receipt is not None and receipt["answer"] == "Allow", "its receipt is A's: %s" % receipt)
        ok, decisions = call(connection, "ListDecisions", "(s)", APP_A)
        check(ok and [list(d[0:3]) for d in decisions[0]] == [["CrashReports", "Deny", "person"],
                                                         ["UsageStatistics", "Allow", "person"]],
              "A's decisions listed: %s" % decisions)
        ok, used = call(connection, "RecordUse", "(sssstay)", APP_A, "UsageStatistics", "python-report",
                        "https://stats.example", 3, b"abc")
        check(ok, "a use recorded: %s" % used)
        ok, refused = call(connection, "RecordUse", "(sssstay)", APP_A, "CrashReports", "crash",
                           "https://crash.example", 3, b"")
        check(not ok and refused.startswith("org.consentry.Consent1.Error.NotAllowed"),
              "a use without consent refused: %s" % refused)
        ok, withdrawn = call(connection, "Withdraw", "(ss)", APP_B, "UsageStatistics")
        receipt = decision_receipt(demo, store_b, withdrawn[0]) if ok else None
        check(receipt is not None and receipt["event"] == "withdrawn" and "python3" in receipt["method"],
              "B's withdrawal has its receipt, naming who asked: %s" % receipt)
        ok, read = call(connection, "GetDecision", "(ss)", APP_B, "UsageStatistics")
        check(ok and read[0:2] == ["Prompt", "none"], "withdrawn, B asks again: %s" % read)
        ok, unknown = call(connection, "GetDecision", "(ss)", "org.example.Unlisted", "UsageStatistics")
        check(not ok and "NotFound" in unknown, "an application not listed: %s" % unknown)
        # A name that would reach outside the texts' folder names no policy.
        for method, signature, arguments in (("GetDecision", "(ss)", (APP_A, "../../../etc/passwd")),
                                             ("Ask", "(ssa{sv})", (APP_A, "x/../../y", {})),
                                             ("Withdraw", "(ss)", (APP_A, ""))):
            ok, odd = call(connection, method, signature, *arguments)
            check(not ok and odd.startswith("org.freedesktop.DBus.Error.InvalidArgs") and "not a policy name" in odd,
                  "%s refused a name that is none: %s" % (method, odd))

        # The shell: busctl reads, records a use, withdraws.
        shell = run(os.path.join(HERE, "busctl_client.sh"), APP_A, "UsageStatistics", "CrashReports",
                    env=environment)
        lines = [json.loads(line) for line in shell.stdout.splitlines() if line.strip()]
        # (busctl prints nothing for the use's empty reply.)
        check(shell.returncode == 0 and len(lines) == 2, "the shell's calls: %s %s" % (shell.stdout, shell.stderr))
        if shell.returncode == 0 and len(lines) == 2:
            check(lines[0]["data"][0:2] == ["Allow", "person"], "the shell read A's decision: %s" % lines[0])
            receipt = decision_receipt(demo, store_a, lines[1]["data"][0])
            check(receipt is not None and receipt["policy"] == "CrashReports" and "busctl" in receipt["method"],
                  "the shell's withdrawal has its receipt, naming busctl: %s" % receipt)
        for store in (store_a, store_b):
            whole, said = intact(demo, store)
            check(whole, "the chain of %s is intact: %s" % (store, said))
        history = run(demo, "--config", store_a, "history", "--uses")
        check("python-report" in history.stdout and "shell-report" in history.stdout,
              "both uses are in A's chain: %s" % history.stdout[-600:])

        # A program of another user is refused, whatever it names.
        other = run("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "dbus-send",
                    "--bus=" + bus.address, "--print-reply", "--dest=" + NAME, PATH, NAME + ".GetDecision",
                    "string:" + APP_A, "string:UsageStatistics")
        check(other.returncode != 0 and "org.freedesktop.DBus.Error.AccessDenied: a caller of another user (uid 65534)"
              in other.stderr, "another user refused: %s" % other.stderr)

        # Sandboxed as B, listening: it may read B's and nothing of A's, and
        # hears none of A's changes.
        sandboxed_b = sandbox(folder, bus.address, APP_B, {"listen": 6, "calls": [
            ["ListApplications", None, []],
            ["GetDecision", "(ss)", [APP_B, "UsageStatistics"]],
            ["GetDecision", "(ss)", [APP_A, "UsageStatistics"]],
            ["Withdraw", "(ss)", [APP_A, "UsageStatistics"]],
            ["Ask", "(ssa{sv})", [APP_A, "UsageStatistics", {}]]]})
        first = json.loads(sandboxed_b.stdout.readline())
        answers = first["answers"]
        check(answers[0] == [True, [[[APP_B, APP_B]]]], "B's sandbox sees B alone: %s" % answers[0])
        check(answers[1][0] and answers[1][1][0] == "Prompt", "B's sandbox reads B: %s" % answers[1])
        for refused in answers[2:]:
            check(not refused[0] and refused[1].startswith("org.freedesktop.DBus.Error.AccessDenied") and
                  "may act only on its own application" in refused[1], "B's sandbox refused A: %s" % refused)

        # A change made by `consentry` reaches this (allowed) client, and
        # nobody else.
        heard = []
        connection.signal_subscribe(NAME, NAME, "DecisionChanged", PATH, None, Gio.DBusSignalFlags.NONE,
                                    lambda *signal: heard.append(list(signal[5].unpack())))
        changed = run(consentry, "withdraw", APP_A, "UsageStatistics", env=environment)
        check(changed.returncode == 0, "consentry withdrew: %s" % changed.stderr)
        check(eventually(pumped(lambda: [APP_A, "UsageStatistics", "Prompt"] in heard), 10),
              "the change was heard: %s" % heard)
        rest = json.loads(sandboxed_b.stdout.readline())
        sandboxed_b.wait()
        check(not any(signal[0] == APP_A for signal in rest["heard"]), "B's sandbox heard nothing of A: %s" % rest)

        # Sandboxed as A: A's, never B's, even when it names B.
        sandboxed_a = sandbox(folder, bus.address, APP_A, {"calls": [
            ["GetDecision", "(ss)", [APP_A, "UsageStatistics"]],
            ["Ask", "(ssa{sv})", [APP_A, "UsageStatistics", {}]],
            ["ListDecisions", "(s)", [APP_B]],
            ["Ask", "(ssa{sv})", [APP_B, "UsageStatistics", {}]],
            ["RecordUse", "(sssstay)", [APP_B, "UsageStatistics", "t", "https://x.example", 0, []]]]})
        answers = json.loads(sandboxed_a.stdout.readline())["answers"]
        sandboxed_a.wait()
        check(answers[0][0] and answers[0][1][0] == "Prompt", "A's sandbox reads A: %s" % answers[0])
        check(answers[1][0] and answers[1][1][0].startswith(PATH + "/request/"), "A's sandbox asks A: %s" % answers[1])
        for refused in answers[2:]:
            check(not refused[0] and "may act only on its own application" in refused[1],
                  "A's sandbox refused B: %s" % refused)

        # Every DecisionChanged went to one connection, none to B's sandbox.
        time.sleep(0.5)
        monitor.terminate()
        seen = [line for line in monitor.communicate()[0].splitlines() if "member=DecisionChanged" in line]
        check(seen and all("destination=:" in line for line in seen), "no change broadcast: %s" % seen)
        check(not any("destination=%s " % first["name"] in line for line in seen),
              "none sent to B's sandbox (%s): %s" % (first["name"], seen))

        # Nobody listening and nothing asked, it ends on its own, and the
        # bus starts it again at the next call.
        connection.close_sync(None)
        watching = connect(bus.address)
        check(eventually(lambda: not served(watching), IDLE_EXIT + 10), "consentryd ended when idle")
        ok, again = call(watching, "GetDecision", "(ss)", APP_A, "CrashReports")
        check(ok and again[0] == "Prompt", "started again by the bus: %s" % again)
    finally:
        if monitor.poll() is None:
            monitor.terminate()
        bus.stop()
        shutil.rmtree(folder, ignore_errors=True)
    return finished("consentryd over the bus: read, used, withdrawn; other users and sandboxes kept to their own")


def sandbox(folder, address, application, calls):
    """This script as a client in a sandbox whose /.flatpak-info names
    `application`, as Flatpak makes one."""
    info = os.path.join(folder, "flatpak-info-" + application)
    with open(info, "w") as out:
        out.write("[Application]\nname=%s\nruntime=runtime/org.example.Platform/x86_64/1\n" % application)
    # A root of its own, as Flatpak's is: the system's files read-only, the
    # bus's folder, this script, and its /.flatpak-info.
    source = os.path.abspath(os.path.join(HERE, "..", ".."))
    return subprocess.Popen(["bwrap", "--tmpfs", "/", "--ro-bind", "/usr", "/usr", "--symlink", "usr/bin", "/bin",
                             "--symlink", "usr/lib", "/lib", "--symlink", "usr/lib64", "/lib64",
                             "--ro-bind", "/etc", "/etc", "--proc", "/proc", "--dev", "/dev",
                             "--bind", folder, folder, "--ro-bind", source, source,
                             "--ro-bind", info, "/.flatpak-info",
                             "/usr/bin/python3", os.path.abspath(__file__), "--client", address, json.dumps(calls)],
                            stdout=subprocess.PIPE, text=True)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--client":
        sys.exit(client(sys.argv[2], json.loads(sys.argv[3])))
    if len(sys.argv) != 4:
        print(__doc__)
        sys.exit(2)
    sys.exit(main(*sys.argv[1:]))
