#!/usr/bin/python3
"""Receipts in the system journal, as an organisation collects them.

Starts a systemd-journald of its own in a private mount namespace (a tmpfs on
/run and on /var/log, so that nothing reaches the machine's journal), runs
the demo, and reads the entries back with journalctl -o json: one per
receipt with its MESSAGE_ID and fields, the refused store and managed file,
the catalog's explanation under journalctl -x, nothing once turned off. Then
forwards them with systemd-journal-upload to a systemd-journal-remote on a
loopback port and finds them, with the chain's heads, in the collector's
journal.

    receipts_in_the_journal.py DEMO TEXTS_FOLDER CATALOG

Exit 77 (skipped) where it cannot make the namespace (not root) or a tool is
missing.
"""
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import check, eventually, failures, run  # noqa: E402
from private_journal import JOURNALD, Unavailable, start_private_journald  # noqa: E402

SKIPPED = 77
REMOTE = "/lib/systemd/systemd-journal-remote"
UPLOAD = "/lib/systemd/systemd-journal-upload"
IDS = {
    "given": "e1d6991fbbf24d4e97ceea41cc32a4fb",
    "refused": "5afea19c86ce41ab9af860d4be22eedc",
    "dismissed": "0531a3dc7f224cf2988694d52ed675ba",
    "withdrawn": "56391fcd05bf4bab80de531aac0386d0",
    "managed": "b33a726e6d0344edb5170d6ac928b92c",
    "store": "94cff4e6209944efb2c5bbe8843ef7a7",
}
def skip(why):
    print("skipped: " + why)
    sys.exit(SKIPPED)


def entries(*filters, directory=None):
    """The journal's entries that match, as JSON objects."""
    where = ["-D", directory] if directory else []
    said = run("journalctl", *where, "--no-pager", "-o", "json", *filters)
    return [json.loads(line) for line in said.stdout.splitlines() if line.strip()]


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def inside(demo, texts, catalog):
    scratch = tempfile.mkdtemp(prefix="consentry-journal-")
    try:
        journald = start_private_journald(scratch)
    except Unavailable as why:
        skip(str(why))
    helpers = [journald]
    try:
        environment = dict(os.environ, HOME=scratch, XDG_CONFIG_HOME=scratch + "/config",
                           XDG_RUNTIME_DIR=scratch, LANG="C", QT_QPA_PLATFORM="offscreen")
        environment.pop("CONSENTRY_JOURNAL", None)
        store = scratch + "/decisions.db"

        def demo_says(*arguments, extra=None):
            return run(demo, "--config", store, "--data", texts, *arguments, env=dict(environment, **(extra or {})))

        demo_says("--answer", "Allow", "ask", "UsageStatistics")
        demo_says("--answer", "Deny", "ask", "CrashReports")
        demo_says("--answer", "Prompt", "ask", "AutomaticUpdates")
        demo_says("reset", "UsageStatistics")
        receipts = [json.loads(line) for line in demo_says("history", "--json").stdout.splitlines()]
        head = demo_says("history", "--head").stdout.split()[0]
        check(len(receipts) == 4, "the demo made four receipts: %d" % len(receipts))

        # One entry per receipt, with its event's MESSAGE_ID and fields.
        for receipt in receipts:
            found = eventually(lambda: [entry for entry in entries("CONSENTRY_RECEIPT_ID=" + receipt["receiptId"])])
            check(len(found) == 1, "one entry for receipt %s: %d" % (receipt["receiptId"], len(found)))
            if not found:
                continue
            entry = found[0]
            check(entry.get("MESSAGE_ID") == IDS[receipt["event"]],
                  "the %s receipt's MESSAGE_ID: %s" % (receipt["event"], entry.get("MESSAGE_ID")))
            expected = {"CONSENTRY_APPLICATION": receipt["application"], "CONSENTRY_POLICY": receipt["policy"],
                        "CONSENTRY_EVENT": receipt["event"], "CONSENTRY_ANSWER": receipt["answer"],
                        "CONSENTRY_TEXT_SHA256": receipt["textSha256"],
                        "CONSENTRY_RECORD_HASH": receipt["recordHash"], "PRIORITY": "6"}
            for field, value in expected.items():
                check(entry.get(field, "") == value,
                      "%s of the %s entry: %r, not %r" % (field, receipt["event"], entry.get(field), value))
            check(receipt["policy"] in entry.get("MESSAGE", ""), "the message names the policy: %r"
                  % entry.get("MESSAGE"))
        newest = entries("CONSENTRY_RECEIPT_ID=" + receipts[-1]["receiptId"])
        check(newest and newest[0].get("CONSENTRY_RECORD_HASH") == head,
              "the newest entry carries the chain's head that history --head prints")

        # A store others can write, and a managed file that is not JSON.
        shared = scratch + "/shared"
        os.mkdir(shared)
        os.chmod(shared, 0o777)
        run(demo, "--config", shared + "/decisions.db", "list", env=environment)
        refused = eventually(lambda: entries("MESSAGE_ID=" + IDS["store"]))
        check(len(refused) >= 1 and refused[0].get("CONSENTRY_STORE") == shared + "/decisions.db",
              "the refused store has its entry: %s" % [e.get("CONSENTRY_STORE") for e in refused])
        check(refused and "others" in refused[0].get("CONSENTRY_REASON", ""), "and says why")
        managed = scratch + "/managed"
        os.mkdir(managed)
        with open(managed + "/site.json", "w") as broken:
            broken.write("{\"UsageStatistics\": ")
        demo_says("--managed", managed, "get", "UsageStatistics")
        bad = eventually(lambda: entries("MESSAGE_ID=" + IDS["managed"]))
        check(len(bad) == 1 and "site.json" in bad[0].get("CONSENTRY_REASON", ""),
              "the refused managed file has its entry: %s" % [e.get("CONSENTRY_REASON") for e in bad])

        # journalctl -x explains them from the installed catalog.
        for folder in ("/usr/lib/systemd/catalog", "/var/lib/systemd/catalog"):
            os.makedirs(folder, exist_ok=True)
            subprocess.run(["mount", "-t", "tmpfs", "tmpfs", folder], check=True)
        shutil.copy(catalog, "/usr/lib/systemd/catalog/consentry.catalog")
        check(run("journalctl", "--update-catalog").returncode == 0, "the catalog is taken")
        explained = run("journalctl", "--no-pager", "-x", "MESSAGE_ID=" + IDS["given"]).stdout
        check("Consent given to consentry-demo for UsageStatistics" in explained,
              "journalctl -x explains the given consent: %r" % explained[-400:])
        given = [receipt for receipt in receipts if receipt["event"] == "given"][0]
        check(given["textSha256"] in explained and "until withdrawn" in explained,
              "the explanation names the text's hash and the lifetime: %r" % explained[-600:])
        # Every field the catalog names is filled in, for every entry.
        everything = run("journalctl", "--no-pager", "-x", "SYSLOG_IDENTIFIER=consentry-demo").stdout + \
            run("journalctl", "--no-pager", "-x", "_COMM=consentry-demo").stdout
        check("@CONSENTRY_" not in everything, "no field is left unfilled: %r"
              % [line for line in everything.splitlines() if "@CONSENTRY_" in line][:3])
        # A grant for this time says so, in its line and in its field.
        demo_says("--once", "--answer", "Allow (this time)", "ask", "AutomaticUpdates")
        once = eventually(lambda: entries("CONSENTRY_POLICY=AutomaticUpdates", "MESSAGE_ID=" + IDS["given"]))
        check(once and once[-1].get("CONSENTRY_LIFETIME") == "for this time only" and
              "for this time only" in once[-1].get("MESSAGE", ""),
              "a grant for this time reads as one: %s" % [(e.get("MESSAGE"), e.get("CONSENTRY_LIFETIME"))
                                                          for e in once])

        # A journal that stalls (stopped, the queue of its socket full)
        # holds up nobody who answers: the answer is stored while it is
        # stopped, and its entry follows once the journal takes entries again.
        journald.send_signal(signal.SIGSTOP)
        asking = None
        try:
            filler = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            filler.setblocking(False)
            filled = 0
            while filled < 100000:
                try:
                    filler.sendto(b"MESSAGE=filler\n", "/run/systemd/journal/socket")
                except BlockingIOError:
                    break
                filled += 1
            filler.close()
            check(0 < filled < 100000, "the journal's queue is full: %d entries" % filled)
            asking = subprocess.Popen([demo, "--config", store, "--data", texts, "--answer", "Deny", "ask",
                                       "UsageStatistics"], env=environment, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True)
            stored = eventually(lambda: "UsageStatistics: Deny" in demo_says(
                "get", "UsageStatistics", extra={"CONSENTRY_JOURNAL": "off"}).stdout, seconds=20)
            check(stored, "the answer is stored while the journal is stopped")
        finally:
            journald.send_signal(signal.SIGCONT)
        said, _ = asking.communicate(timeout=60)
        check(asking.returncode == 0 and said == "UsageStatistics: Deny\n",
              "the answer ends well: %s %r" % (asking.returncode, said))
        follows = eventually(lambda: entries("CONSENTRY_POLICY=UsageStatistics", "CONSENTRY_EVENT=refused"))
        check(len(follows) == 1, "its entry follows once the journal resumes: %d" % len(follows))

        # Turned off, a receipt leaves no entry.
        demo_says("--answer", "Allow", "ask", "CrashReports", extra={"CONSENTRY_JOURNAL": "off"})
        time.sleep(0.5)
        check(len(entries("CONSENTRY_POLICY=CrashReports")) == 1,
              "with CONSENTRY_JOURNAL=off nothing more is sent")

        # Forwarded to a collector, as a fleet collects them.
        if not (os.path.exists(REMOTE) and os.path.exists(UPLOAD)):
            print("forwarding not tried: no systemd-journal-remote")
            return
        port = free_port()
        collected = scratch + "/collected"
        os.mkdir(collected)
        remote = subprocess.Popen([REMOTE, "--listen-http=127.0.0.1:%d" % port, "--split-mode=none",
                                   "--output=" + collected + "/all.journal"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        helpers.append(remote)

        def listening():
            with socket.socket() as probe:
                return probe.connect_ex(("127.0.0.1", port)) == 0
        check(eventually(listening), "the collector listens")
        upload = run("timeout", "30", UPLOAD, "--url=http://127.0.0.1:%d" % port, "-D", "/run/log/journal", "--follow=no",
                     "--save-state=" + scratch + "/upload-state")
        check(upload.returncode == 0, "the upload ends well: %s %s" % (upload.returncode, upload.stderr[-300:]))
        forwarded = eventually(lambda: entries("MESSAGE_ID=" + IDS["given"], directory=collected))
        check(len(forwarded) >= 1, "the given consent reached the collector")
        heads = {entry.get("CONSENTRY_RECORD_HASH") for entry in entries(directory=collected)}
        check(head in heads, "the collector holds the chain's head")
        check({receipt["recordHash"] for receipt in receipts} <= heads, "and every receipt's")
        # The collected head checks the store.
        verified = demo_says("history", "--verify", "--head", head)
        check(verified.returncode == 0, "the collected head verifies the store: %s" % verified.stdout)
    finally:
        if failures:
            with open(scratch + "/journald.log") as log:
                print("journald said:\n" + log.read()[-2000:])
        for helper in reversed(helpers):
            helper.terminate()
            try:
                helper.wait(timeout=5)
            except subprocess.TimeoutExpired:
                helper.kill()
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    demo, texts, catalog = sys.argv[1:4]
    if os.environ.get("CONSENTRY_IN_PRIVATE_NAMESPACE") == "1":
        inside(demo, texts, catalog)
        if failures:
            print("%d check(s) failed" % len(failures))
            sys.exit(1)
        print("journal ok")
        return
    for tool in ("unshare", "journalctl", "mount"):
        if shutil.which(tool) is None:
            skip("no " + tool)
    if not os.path.exists(JOURNALD):
        skip("no systemd-journald")
    if os.geteuid() != 0:
        skip("a private mount namespace needs root")
    probe = run("unshare", "-m", "true")
    if probe.returncode != 0:
        skip("no private mount namespace here: " + probe.stderr.strip())
    done = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, __file__, demo, texts, catalog],
                          env=dict(os.environ, CONSENTRY_IN_PRIVATE_NAMESPACE="1"))
    sys.exit(done.returncode)


if __name__ == "__main__":
    main()
