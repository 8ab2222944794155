#!/usr/bin/python3
"""consentryd's GetDecision over the session bus, beside a bare round trip
to the same service (org.freedesktop.DBus.Peer.Ping) and the desktop
permission store's Lookup, measured in the same run, on a bus of its own:
the median and the 99th percentile of each, in microseconds.

    bus_round_trips.py BUILD_DIR [CALLS]

BUILD_DIR holds the built consentryd and consentry-demo (build/default).
The calls are interleaved (one of each in turn), so that what slows the
machine slows all three alike.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

PERMISSION_STORE = "/usr/libexec/xdg-permission-store"


def main(build, calls):
    folder = tempfile.mkdtemp(prefix="consentry-bench-bus-")
    environment = dict(os.environ, XDG_CONFIG_HOME=os.path.join(folder, "config"),
                       XDG_DATA_HOME=os.path.join(folder, "data"), CONSENTRY_JOURNAL="off", LANG="C")
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
        environment.pop(name, None)
    bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                         capture_output=True, text=True, env=environment, check=True)
    address, bus_pid = bus.stdout.split("\n")[:2]
    environment["DBUS_SESSION_BUS_ADDRESS"] = address
    processes = []
    try:
        store = os.path.join(folder, "demo.db")
        subprocess.run([os.path.join(build, "examples", "consentry-demo"), "--config", store, "--answer", "Allow",
                        "ask", "UsageStatistics"], env=environment, check=True, capture_output=True)
        processes.append(subprocess.Popen([os.path.join(build, "examples", "consentryd"), "--idle-exit", "0"],
                                          env=environment))
        if os.path.exists(PERMISSION_STORE):
            processes.append(subprocess.Popen([PERMISSION_STORE, "--replace"], env=environment,
                                              stderr=subprocess.DEVNULL))
        connection = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)

        def has(name):
            return connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "NameHasOwner", GLib.Variant("(s)", (name,)), None, 0, 1000, None).unpack()[0]
        deadline = time.monotonic() + 20
        names = ["org.consentry.Consent1"] + (["org.freedesktop.impl.portal.PermissionStore"]
                                              if os.path.exists(PERMISSION_STORE) else [])
        while not all(has(name) for name in names) and time.monotonic() < deadline:
            time.sleep(0.1)

        def timed(destination, path, interface, method, arguments):
            def call():
                started = time.perf_counter_ns()
                connection.call_sync(destination, path, interface, method, arguments, None, 0, 10000, None)
                return (time.perf_counter_ns() - started) / 1000.0
            return call

        rows = {
            "Peer.Ping (consentryd)": timed("org.consentry.Consent1", "/org/consentry/Consent1",
                                            "org.freedesktop.DBus.Peer", "Ping", None),
            "GetDecision (consentryd)": timed("org.consentry.Consent1", "/org/consentry/Consent1",
                                              "org.consentry.Consent1", "GetDecision",
                                              GLib.Variant("(ss)", ("consentry-demo", "UsageStatistics"))),
        }
        if os.path.exists(PERMISSION_STORE):
            store_path = "/org/freedesktop/impl/portal/PermissionStore"
            store_interface = "org.freedesktop.impl.portal.PermissionStore"
            connection.call_sync("org.freedesktop.impl.portal.PermissionStore", store_path, store_interface, "Set",
                                 GLib.Variant("(sbsa{sas}v)", ("consentry-bench", True, "UsageStatistics",
                                                               {"org.example.App": ["yes"]},
                                                               GLib.Variant("s", ""))), None, 0, 10000, None)
            rows["PermissionStore.Lookup"] = timed("org.freedesktop.impl.portal.PermissionStore", store_path,
                                                   store_interface, "Lookup",
                                                   GLib.Variant("(ss)", ("consentry-bench", "UsageStatistics")))
        samples = {name: [] for name in rows}
        for _ in range(200):  # warm-up
            for call in rows.values():
                call()
        for _ in range(calls):
            for name, call in rows.items():
                samples[name].append(call())
        ping = statistics.median(samples["Peer.Ping (consentryd)"])
        print("| call | median (µs) | p99 (µs) | median / Ping |")
        print("|---|---|---|---|")
        for name, values in samples.items():
            values.sort()
            median = statistics.median(values)
            p99 = values[int(len(values) * 0.99) - 1]
            print("| %s | %.0f | %.0f | %.2fx |" % (name, median, p99, median / ping))
    finally:
        for process in processes:
            process.terminate()
            process.wait()
        subprocess.run(["kill", bus_pid], check=False)
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        print(__doc__)
        sys.exit(2)
    sys.exit(main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) == 3 else 5000))
