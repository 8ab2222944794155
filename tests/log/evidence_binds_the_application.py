#!/usr/bin/python3
"""The evidence binds the application that writes it.

Tried as an adversarial application would, which can write its own store and
holds its log's key: each forgery is caught by the checkpoints kept outside
its reach, while the genuine store passes.

1. Offline proofs: a receipt's proof file verifies with `consentry
   verify-proof` on a copy of the machine with no store, and with a verifier
   written from the formats' texts alone (tlog_verifier.py); a changed one
   verifies with neither.
2. The system journal as witness (root only: a systemd-journald of its own in
   a private mount namespace): `history --verify --witness journal` passes
   on the genuine store and names the checkpoint each forgery contradicts: a
   withdrawal deleted and explained by a forged pruning, uses removed from the
   end, the whole store rebuilt and re-signed with the log's own key, a
   truncated store; entries forged by another user, and by another program
   of the same user, are left out.

   A consentry-witness of the log, running as another user, takes only
   checkpoints that extend the last it cosigned (409 and its size for a
   stale one) and serves it, so that the rebuilt store contradicts it too.

    evidence_binds_the_application.py DEMO CONSENTRY TEXTS_FOLDER VERIFIER WITNESS
"""
import base64
import hashlib
import json
import os
import shutil
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time

SKIPPED = 77
JOURNALD = "/lib/systemd/systemd-journald"
failures = []


def check(condition, what):
    if os.environ.get("EVIDENCE_DEBUG"):
        print("check: " + what[:300])
    if not condition:
        failures.append(what)
        print("FAILED: " + what)


def run(*command, **options):
    return subprocess.run(list(command), capture_output=True, text=True, **options)


def eventually(condition, seconds=15):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    return condition()


class Host:
    def __init__(self, demo, texts, scratch, journal, managed=None):
        self.demo, self.texts, self.scratch = demo, texts, scratch
        self.managed = ["--managed", managed] if managed else []
        self.store = scratch + "/decisions.db"
        self.environment = dict(os.environ, HOME=scratch, XDG_CONFIG_HOME=scratch + "/config",
                                XDG_RUNTIME_DIR=scratch, LANG="C", QT_QPA_PLATFORM="offscreen")
        if journal:
            self.environment.pop("CONSENTRY_JOURNAL", None)
        else:
            self.environment["CONSENTRY_JOURNAL"] = "off"

    def says(self, *arguments):
        return run(self.demo, "--config", self.store, "--data", self.texts, *self.managed, *arguments,
                   env=self.environment)

    def receipts(self):
        return [json.loads(line) for line in self.says("history", "--json").stdout.splitlines()]

    def sql(self, statements):
        database = sqlite3.connect(self.store)
        database.executescript(statements)
        database.commit()
        database.close()


def offline_proofs(demo, consentry, texts, verifier):
    scratch = tempfile.mkdtemp(prefix="consentry-proofs-")
    try:
        host = Host(demo, texts, scratch, journal=False)
        host.says("--answer", "Allow", "ask", "UsageStatistics")
        host.says("--answer", "Deny", "ask", "CrashReports")
        host.says("use", "UsageStatistics", "--to", "https://stats.example/v1", "--bytes", "12")
        host.says("reset", "UsageStatistics")
        receipt = host.receipts()[1]
        vkey = host.says("history", "--key").stdout.strip()
        proof = host.says("history", "--prove", receipt["receiptId"])
        check(proof.returncode == 0 and proof.stdout.startswith("c2sp.org/tlog-proof@v1\n"),
              "history --prove writes a proof file: %s" % proof.stderr)
        # A machine with no store at all: only the file and the key travel.
        elsewhere = tempfile.mkdtemp(prefix="consentry-auditor-")
        with open(elsewhere + "/receipt.tlog-proof", "w") as out:
            out.write(proof.stdout)
        bare = {"PATH": os.environ["PATH"], "HOME": elsewhere, "XDG_CONFIG_HOME": elsewhere + "/none"}
        shutil.rmtree(scratch)
        ours = run(consentry, "verify-proof", elsewhere + "/receipt.tlog-proof", "--key", vkey, env=bare)
        check(ours.returncode == 0 and receipt["receiptId"] in ours.stdout,
              "consentry verify-proof verifies it with no store: %s %s" % (ours.stdout, ours.stderr))
        theirs = run(sys.executable, verifier, elsewhere + "/receipt.tlog-proof", vkey, env=bare)
        check(theirs.returncode == 0, "the independent verifier verifies it: %s" % theirs.stdout)
        # Each part of it counts, for both.
        lines = proof.stdout.split("\n")
        size = lines[lines.index("") + 2]
        record = base64.b64decode(lines[1][6:])
        changed = {
            "another record": [lines[0], "extra " + base64.b64encode(record.replace(b"Deny", b"Allo")).decode()]
            + lines[2:],
            "another index": lines[:2] + ["index 0"] + lines[3:],
            "another size": proof.stdout.replace("\n%s\n" % size, "\n%d\n" % (int(size) + 1), 1).split("\n"),
        }
        for what, altered in changed.items():
            path = elsewhere + "/altered.tlog-proof"
            with open(path, "w") as out:
                out.write("\n".join(altered))
            check(run(consentry, "verify-proof", path, "--key", vkey, env=bare).returncode == 1,
                  "consentry verify-proof refuses %s" % what)
            check(run(sys.executable, verifier, path, vkey, env=bare).returncode == 1,
                  "the independent verifier refuses %s" % what)
        shutil.rmtree(elsewhere, ignore_errors=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def uses_checked_against_their_receipts(demo, texts):
    """history --check reads each use against the receipt it names."""
    scratch = tempfile.mkdtemp(prefix="consentry-check-")
    try:
        host = Host(demo, texts, scratch, journal=False)
        host.says("--answer", "Allow", "ask", "UsageStatistics")
        host.says("use", "UsageStatistics", "--to", "https://stats.example/v1", "--bytes", "12")
        host.says("reset", "UsageStatistics")
        host.says("--answer", "Deny", "ask", "UsageStatistics")
        host.says("--answer", "Deny", "ask", "CrashReports")
        saved = scratch + "/saved.db"
        shutil.copy(host.store, saved)
        named = {
            "a withdrawn receipt": ("CAST(event AS TEXT) = 'withdrawn'", "which gave no consent"),
            "a refused receipt": ("CAST(event AS TEXT) = 'refused' AND CAST(policy AS TEXT) = 'UsageStatistics'",
                                  "which gave no consent"),
            "another policy's receipt": ("CAST(policy AS TEXT) = 'CrashReports'", "of another policy"),
        }
        for what, (which, said) in named.items():
            shutil.copy(saved, host.store)
            # The use moved after the receipts it names, as a use written
            # then would stand.
            host.sql("DROP TRIGGER uses_are_not_changed; UPDATE uses SET receipt = (SELECT id FROM receipts WHERE "
                     "%s), number = (SELECT max(id) FROM receipts) + 1 WHERE kind = 0;" % which)
            checked = host.says("history", "--check")
            check(checked.returncode == 1 and said in checked.stdout,
                  "history --check flags a use under %s: %s" % (what, checked.stdout))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def send_to_journal(fields):
    """One entry in journald's native protocol, the way any program may."""
    payload = b""
    for name, value in fields.items():
        data = value.encode()
        payload += name.encode() + b"\n" + struct.pack("<Q", len(data)) + data + b"\n"
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sink:
        sink.sendto(payload, "/run/systemd/journal/socket")


def forged_checkpoint(key_file, origin, size):
    """A checkpoint of `origin` that no store of it has, signed with its key."""
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    with open(key_file) as kept:
        _, _, name, key_id, material = kept.read().strip().split("+", 4)
    seed = base64.b64decode(material)[1:]
    body = "%s\n%d\n%s\n" % (origin, size, base64.b64encode(hashlib.sha256(b"forged").digest()).decode())
    signature = Ed25519PrivateKey.from_private_bytes(seed).sign(body.encode())
    return body + "\n\u2014 %s %s\n" % (name, base64.b64encode(bytes.fromhex(key_id) + signature).decode())


def start_witness(witness_program, folder, log_key):
    """A consentry-witness of the log, run as another user (nobody)."""
    os.makedirs(folder)
    with open(folder + "/logs", "w") as logs:
        logs.write(log_key + "\n")
    os.chown(folder, 65534, 65534)
    os.chmod(folder, 0o700)
    as_nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    key = run(*as_nobody, witness_program, "--key", folder + "/key", "--name", "witness.test/w1", "--print-key")
    witness = subprocess.Popen(as_nobody + [witness_program, "--state", folder + "/state.db", "--key", folder + "/key",
                                            "--name", "witness.test/w1", "--logs", folder + "/logs", "--listen",
                                            "127.0.0.1:0"], stdout=subprocess.PIPE, text=True)
    url = witness.stdout.readline().split()[2]
    return witness, url, key.stdout.strip()


def post(url, body):
    import urllib.error
    import urllib.request
    try:
        with urllib.request.urlopen(urllib.request.Request(url, data=body.encode(), method="POST")) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as refused:
        return refused.code, refused.read().decode()


def journal_witness(demo, texts, witness_program):
    for folder in ("/run", "/var/log"):
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", folder], check=True)
    os.makedirs("/run/systemd/journal")
    if not os.path.ismount("/sys/fs/cgroup"):
        subprocess.run(["mount", "-t", "cgroup2", "cgroup2", "/sys/fs/cgroup"], stderr=subprocess.DEVNULL)
    scratch = tempfile.mkdtemp(prefix="consentry-witness-")
    os.chmod(scratch, 0o755)
    journald = subprocess.Popen([JOURNALD], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    helpers = [journald]
    try:
        if not eventually(lambda: os.path.exists("/run/systemd/journal/socket")):
            raise RuntimeError("the private journald made no socket")
        store_folder = scratch + "/person"
        os.mkdir(store_folder, 0o700)
        managed = scratch + "/managed"
        os.mkdir(managed, 0o755)
        host = Host(demo, texts, store_folder, journal=True, managed=managed)
        host.says("--answer", "Allow", "ask", "UsageStatistics")
        # A witness for the fleet, as another user, that the hosts push to.
        witness, witness_url, witness_key = start_witness(witness_program, scratch + "/witness",
                                                          host.says("history", "--key").stdout.strip())
        helpers.append(witness)
        with open(managed + "/witnesses.list", "w") as listed:
            listed.write("%s %s\n" % (witness_url, witness_key))
        host.says("use", "UsageStatistics", "--to", "https://stats.example/v1", "--bytes", "10")
        host.says("reset", "UsageStatistics")
        host.says("--answer", "Deny", "ask", "CrashReports")
        origin = host.says("history", "--checkpoint").stdout.split("\n")[0]

        def verify():
            return host.says("history", "--verify", "--witness", "journal")
        genuine = eventually(lambda: "4 checkpoint(s)" in verify().stdout and verify())
        check(genuine and genuine.returncode == 0, "the genuine store is consistent with the journal: %s"
              % (genuine.stdout if genuine else verify().stdout))

        named = host.says("history", "--verify", "--witness", "named")
        check(named.returncode == 0 and "cosigned the checkpoint of 4 record(s)" in named.stdout,
              "the witness cosigned the newest checkpoint, and the store is consistent with it: %s" % named.stdout)
        # The witness takes nothing but the next size with its proof.
        status, said = post(witness_url + "/add-checkpoint",
                            "old 1\n\n" + host.says("history", "--checkpoint").stdout)
        check(status == 409 and said == "4\n", "a stale old size gets 409 and the witness's size: %s %r"
              % (status, said))

        # Entries that read like checkpoints, from another user and from
        # another program of this user, are left out.
        fields = {"MESSAGE": "consentry: checkpoint", "MESSAGE_ID": "3c7d5b3f0a8e4f6b9d2c1e7a5b4f8c90",
                  "CONSENTRY_LOG_ORIGIN": origin,
                  "CONSENTRY_CHECKPOINT": forged_checkpoint(host.store + ".log-key", origin, 2)}
        forger = scratch + "/forger.py"
        with open(forger, "w") as out:
            out.write("import json, sys\nsys.path.insert(0, %r)\nfrom evidence_binds_the_application import "
                      "send_to_journal\nsend_to_journal(json.loads(sys.argv[1]))\n" % os.path.dirname(__file__))
        os.chmod(forger, 0o755)
        other = run("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable, forger,
                    json.dumps(fields))
        check(other.returncode == 0, "another user sent its entry: %s" % other.stderr)
        send_to_journal(fields)
        said = eventually(lambda: "2 entr" in verify().stdout and verify())
        check(said and said.returncode == 0,
              "both forged entries are left out and the store still verifies: %s" % (said.stdout if said else
                                                                                        verify().stdout))

        saved = scratch + "/saved.db"
        shutil.copy(host.store, saved)

        def restore():
            shutil.copy(saved, host.store)

        def caught(what, expected="contradicts the checkpoint"):
            result = verify()
            check(result.returncode == 1 and expected in result.stdout,
                  "%s is caught: %s" % (what, result.stdout))
            restore()

        # A withdrawal deleted, the uses after it with it, and a pruning of
        # the old kind that accounts for those places: the tree and the
        # journal still tell.
        host.sql("DROP TRIGGER receipts_are_not_removed; DROP TRIGGER records_of_uses_are_not_removed;"
                 "DELETE FROM receipts WHERE CAST(event AS TEXT) = 'withdrawn';"
                 "INSERT INTO settings (key, value, set_at, text_sha256) VALUES (CAST('Policies/UsageStatistics'"
                 " AS BLOB), CAST('Allow' AS BLOB), 0, '');")
        caught("a withdrawal deleted", "removed")
        # ... and the tree rebuilt over what is left: only the journal tells.
        rebuilt = host.scratch + "/rebuilt"
        os.mkdir(rebuilt, 0o700)
        forged = Host(demo, texts, rebuilt, journal=False)
        forged.store = host.store
        os.remove(host.store)
        shutil.copy(saved, rebuilt + "/keep.db")
        # The whole store made anew with the log's own key: same answers,
        # no withdrawal, as many records.
        forged.says("--answer", "Allow", "ask", "UsageStatistics")
        forged.says("use", "UsageStatistics", "--to", "https://stats.example/v1", "--bytes", "10")
        forged.says("--answer", "Allow", "ask", "AutomaticUpdates")
        forged.says("--answer", "Deny", "ask", "CrashReports")
        rebuilt_result = verify()
        check(rebuilt_result.returncode == 1 and "contradicts the checkpoint of" in rebuilt_result.stdout and
              "the journal" in rebuilt_result.stdout,
              "a store rebuilt and re-signed with the log's key is caught: %s" % rebuilt_result.stdout)
        # Its checkpoint pushed to the witness, which refuses it, and keeps
        # the genuine one: the store contradicts what it serves.
        forged.managed = ["--managed", managed]
        forged.says("--answer", "Deny", "ask", "AutomaticUpdates")
        status, said = post(witness_url + "/add-checkpoint",
                            "old 0\n\n" + host.says("history", "--checkpoint").stdout)
        check(status == 409 and said == "4\n", "the witness still holds the genuine size: %s %r" % (status, said))
        # The cosigned checkpoint beside the store is the application's to
        # remove; the witness's is not.
        if os.path.exists(host.store + ".checkpoint"):
            os.remove(host.store + ".checkpoint")
        against = host.says("history", "--verify", "--witness", "named")
        check(against.returncode == 1 and "from the witness witness.test/w1" in against.stdout,
              "the rebuilt store contradicts the witness's checkpoint: %s" % against.stdout)
        restore()
        # Uses removed from the end, the tree cut to match.
        host.sql("DROP TRIGGER records_of_uses_are_not_removed; DROP TRIGGER receipts_are_not_removed;"
                 "DELETE FROM receipts WHERE id = (SELECT max(id) FROM receipts);"
                 "UPDATE tree SET size = size - 1, last_number = last_number - 1;"
                 "UPDATE sqlite_sequence SET seq = seq - 1 WHERE name = 'receipts';")
        caught("the newest record removed with its leaf", "record(s); the store holds")
        # A truncated store: nothing left of it.
        with open(host.store, "w"):
            pass
        truncated = verify()
        check(truncated.returncode != 0, "a truncated store is caught: %s %s" % (truncated.stdout, truncated.stderr))
        restore()
        final = verify()
        check(final.returncode == 0, "the genuine store, put back, verifies again: %s" % final.stdout)
    finally:
        for helper in reversed(helpers):
            helper.terminate()
            helper.wait(timeout=5)
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    demo, consentry, texts, verifier, witness = sys.argv[1:6]
    if os.environ.get("CONSENTRY_IN_PRIVATE_NAMESPACE") == "1":
        journal_witness(demo, texts, witness)
    else:
        offline_proofs(demo, consentry, texts, verifier)
        uses_checked_against_their_receipts(demo, texts)
        usable = (os.geteuid() == 0 and os.path.exists(JOURNALD) and shutil.which("unshare") and
                  shutil.which("setpriv") and run("unshare", "-m", "true").returncode == 0)
        if usable:
            inside = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, __file__,
                                     *sys.argv[1:6]], env=dict(os.environ, CONSENTRY_IN_PRIVATE_NAMESPACE="1"))
            if inside.returncode != 0:
                failures.append("the journal's part")
        else:
            print("the journal's part was not tried: it needs root, journald, unshare and setpriv")
    if failures:
        print("%d check(s) failed" % len(failures))
        sys.exit(1)
    print("journal witness ok" if os.environ.get("CONSENTRY_IN_PRIVATE_NAMESPACE") == "1" else "evidence ok")


if __name__ == "__main__":
    main()
