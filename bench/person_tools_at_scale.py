#!/usr/bin/python3
"""The person's tools at a million rows: the figures of docs/design-and-benchmarks.md.

Makes two stores through the store's own write path (consentry-make-store):
one of 10^6 receipts (and 250 decisions), one of 10^6 decisions, lists both
in a fresh registry, and measures, as the programs run for real:

- consentry-admin report (and --json) of the decisions store: its time and
  peak memory;
- consentry reset of the decisions store: its time, and the longest a point
  read of the store by another process waited meanwhile;
- the settings window over each store, under Xvfb and a private AT-SPI bus,
  while another process adds records to it (an answer and a withdrawal, each
  with its receipt, over and over): its peak memory, and how long a click
  (the page buttons, pressed through AT-SPI) takes to be answered.

    person_tools_at_scale.py BUILD_DIR [SCRATCH_DIR]

BUILD_DIR is a build tree (build/default); SCRATCH_DIR (default: a new
folder in the home folder, which must be the person's own and not writable
by others, as every store's folder must) is removed at the end."""
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "accessibility"))
from dialog_over_atspi import Desktop, end_window, first_node, walk  # noqa: E402

MILLION = 1000000


def timed(command, environment):
    """Seconds and peak resident kilobytes of `command`, its output dropped."""
    started = time.monotonic()
    result = subprocess.run(["/usr/bin/time", "-f", "%M", *command], env=environment, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    took = time.monotonic() - started
    if result.returncode != 0:
        raise RuntimeError("%s failed: %s" % (command[0], result.stderr[-500:]))
    return took, int(result.stderr.strip().splitlines()[-1])


class Reader(threading.Thread):
    """Another process's point reads of a store, one after another: the
    longest any of them waited."""

    def __init__(self, store):
        super().__init__(daemon=True)
        self.store = store
        self.longest = 0.0
        self.reads = 0
        self.stopping = False

    def run(self):
        database = sqlite3.connect("file:%s?mode=ro" % self.store, uri=True, timeout=60)
        while not self.stopping:
            started = time.monotonic()
            database.execute("SELECT value FROM settings WHERE key = CAST(? AS BLOB)", ("Policies/Policy0",)).fetchall()
            self.longest = max(self.longest, time.monotonic() - started)
            self.reads += 1
            time.sleep(0.002)
        database.close()


class Writer(threading.Thread):
    """Another process adding records to a store: an answer and its
    withdrawal, each with its receipt, over and over."""

    def __init__(self, demo, application, store, data, environment):
        super().__init__(daemon=True)
        # As the application listed: the registry stays as it is.
        self.command = [demo, "--app", application, "--config", store, "--data", data]
        self.environment = environment
        self.records = 0
        self.stopping = False

    def run(self):
        while not self.stopping:
            for step in (["--answer", "Allow", "ask", "UsageStatistics"], ["reset", "UsageStatistics"]):
                subprocess.run(self.command + step, env=self.environment, capture_output=True)
                self.records += 1


def peak_kilobytes(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def window_of(pyatspi, pid):
    """The application of process `pid` on the AT-SPI desktop, or None: not
    the window measured before, which the bus may list still."""
    desktop = pyatspi.Registry.getDesktop(0)
    for index in range(desktop.childCount):
        try:
            child = desktop.getChildAtIndex(index)
            if child is not None and child.get_process_id() == pid:
                return child
        except Exception:
            continue
    return None


def say(line):
    print(line, file=sys.stderr, flush=True)


def measure_window(settings, application, environment, writer):
    """The window over `application`'s store while `writer` adds records:
    (clicks' latencies in seconds, peak kilobytes)."""
    say("the settings window over " + application)
    import pyatspi
    window = subprocess.Popen([settings], env=dict(environment, QT_ACCESSIBILITY="1",
                                                   QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1"),
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        top = None
        while top is None and time.monotonic() < deadline:
            time.sleep(0.2)
            top = window_of(pyatspi, window.pid)
        applications = first_node(top, pyatspi.ROLE_LIST, "Applications")
        item = [node for node in walk(applications)[1:] if node.name == application][0]
        item.queryAction().doAction(0)
        say("  chosen")
        label = None
        while label is None and time.monotonic() < deadline:
            time.sleep(0.2)
            for node in walk(top):
                if node.getRole() == pyatspi.ROLE_LABEL and (node.name or "").startswith("Decisions 1 to"):
                    label = node
        # Both buttons found before the records come (a window rebuilt twice
        # a second is no tree to walk), each while it is enabled: AT-SPI
        # keeps what a button offered when first read, and "Previous"
        # offers no action on the first page.
        buttons = {"Next decisions": first_node(top, pyatspi.ROLE_PUSH_BUTTON, "Next decisions")}
        buttons["Next decisions"].queryAction().doAction(0)
        while not (label.name or "").startswith("Decisions 101 to"):
            time.sleep(0.01)
        buttons["Previous decisions"] = first_node(top, pyatspi.ROLE_PUSH_BUTTON, "Previous decisions")
        # Read from the window each time, not from the client's cache,
        # which a window rebuilding thousands of cells twice a second
        # outruns.
        from gi.repository import Atspi
        top.set_cache_mask(Atspi.Cache.NONE)
        say("  its page buttons found; records being added")
        writer.start()
        time.sleep(3)
        latencies = []
        for click in range(20):
            name, expected = ("Previous decisions", "Decisions 1 to") if click % 2 == 0 else \
                ("Next decisions", "Decisions 101 to")
            button = buttons[name]
            # A real click (XTest), at the button's place on the screen:
            # AT-SPI's press is Qt's animateClick(), which lets the button go
            # only 100 ms after pressing it.
            box = button.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            subprocess.run(["xdotool", "mousemove", "--sync", str(box.x + box.width // 2),
                            str(box.y + box.height // 2)], env=environment, check=True)
            started = time.monotonic()
            # Not waited for: xdotool lingers 0.1 s after the click.
            clicking = subprocess.Popen(["xdotool", "click", "1"], env=environment)
            while not (label.name or "").startswith(expected):
                if time.monotonic() - started > 30:
                    raise RuntimeError("the click was not answered in 30 s")
                time.sleep(0.002)
            latencies.append(time.monotonic() - started)
            clicking.wait()
            time.sleep(0.3)
        return latencies, peak_kilobytes(window.pid)
    finally:
        writer.stopping = True
        writer.join()
        window.terminate(); print(window.communicate()[1][-3000:])


def window_alone(build, scratch, name):
    """One window's figures, on a desktop of its own, as a JSON line."""
    environment = dict(os.environ)
    store = os.path.join(scratch, "config", "consentry", name + ".db")
    desktop = Desktop(environment)
    os.environ.update(environment)
    try:
        writer = Writer(os.path.join(build, "examples", "consentry-demo"), name, store,
                        os.path.join(build, "examples", "messages"), environment)
        latencies, peak = measure_window(os.path.join(build, "examples", "consentry-settings"), name, environment,
                                         writer)
    finally:
        desktop.close()
    print(json.dumps([latencies, peak, writer.records]))
    return 0


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--window":
        return window_alone(*sys.argv[2:])
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    build = os.path.abspath(sys.argv[1])
    programs = {name: os.path.join(build, "examples", name) for name in
                ("consentry", "consentry-admin", "consentry-demo", "consentry-settings")}
    make_store = os.path.join(build, "bench", "consentry-make-store")
    data = os.path.join(build, "examples", "messages")
    scratch = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp(prefix="consentry-scale-",
                                                                    dir=os.path.expanduser("~"))
    os.makedirs(scratch, mode=0o700, exist_ok=True)
    config = os.path.join(scratch, "config")
    folder = os.path.join(config, "consentry")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    environment = dict(os.environ, HOME=scratch, XDG_CONFIG_HOME=config, XDG_RUNTIME_DIR=scratch, LANG="C",
                       CONSENTRY_JOURNAL="off")
    for name in ("QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DO_NOT_TRACK"):
        environment.pop(name, None)
    stores = {"receipts": os.path.join(folder, "receipts.db"), "decisions": os.path.join(folder, "decisions.db")}
    rows = []
    try:
        for name, arguments in (("receipts", [str(MILLION), "250", "100", "--batch", "20000"]),
                                ("decisions", ["1000", str(MILLION), "--batch", "20000"])):
            if not os.path.exists(stores[name]):
                subprocess.run([make_store, stores[name], *arguments], env=environment, check=True,
                               stdout=subprocess.DEVNULL)
        with open(os.path.join(folder, "applications.json"), "w") as registry:
            registry.write('{"version": 1, "applications": [%s]}' % ", ".join(
                '{"id": "%s", "name": "%s", "store": "%s"}' % (name, name, path) for name, path in stores.items()))

        # The window, over each store, while records are added: each in a
        # process of its own, on a desktop of its own (an AT-SPI client
        # keeps the bus it first met).
        for name in ("receipts", "decisions"):
            measured = subprocess.run([sys.executable, os.path.abspath(__file__), "--window", build, scratch, name],
                                      env=environment, capture_output=True, text=True)
            if measured.returncode != 0:
                raise RuntimeError("the window over %s: %s" % (name, measured.stderr[-2000:]))
            latencies, peak, records = json.loads(measured.stdout.strip().splitlines()[-1])
            rows.append(("the settings window over 10^6 %s, %d records added meanwhile: its peak memory" %
                         (name, records), "%.1f MB" % (peak / 1024), "<= 100 MB"))
            rows.append(("... a click answered (20 clicks by XTest, seen through AT-SPI): median, longest",
                         "%.0f ms, %.0f ms" % (statistics.median(latencies) * 1000, max(latencies) * 1000),
                         "<= 100 ms"))

        for as_json in (False, True):
            took, peak = timed([programs["consentry-admin"], "report", *(["--json"] if as_json else []), "--managed",
                                scratch, stores["decisions"]], environment)
            rows.append(("consentry-admin report%s of 10^6 decisions" % (" --json" if as_json else ""),
                         "%.2f s, %.1f MB" % (took, peak / 1024), "<= 64 MB"))

        reader = Reader(stores["decisions"])
        reader.start()
        took, peak = timed([programs["consentry"], "reset", "decisions"], environment)
        reader.stopping = True
        reader.join()
        rows.append(("consentry reset of 10^6 decisions (each with its receipt)", "%.1f s, %.1f MB" % (took, peak / 1024),
                     "none"))
        rows.append(("... the longest another process's point read waited meanwhile (%d reads)" % reader.reads,
                     "%.0f ms" % (reader.longest * 1000), "<= 100 ms"))
    finally:
        if len(sys.argv) <= 2:
            shutil.rmtree(scratch, ignore_errors=True)
    print("| measured | figure | target |\n|---|---|---|")
    for row in rows:
        print("| %s | %s | %s |" % row)
    return 0


if __name__ == "__main__":
    sys.exit(main())
