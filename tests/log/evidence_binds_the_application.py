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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import check, eventually, failures, run  # noqa: E402
from private_journal import JOURNALD, Unavailable, start_private_journald  # noqa: E402

SKIPPED = 77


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
    # A copy of its own: the build tree may lie in a folder only root enters.
    shutil.copy(witness_program, folder + "/consentry-witness")
    witness_program = folder + "/consentry-witness"
    for path in (folder, folder + "/logs", witness_program):
        os.chown(path, 65534, 65534)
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


def journal_witness(demo, consentry, texts, verifier, witness_program):
    scratch = tempfile.mkdtemp(prefix="consentry-witness-")
    os.chmod(scratch, 0o755)
    try:
        journald = start_private_journald(scratch)
    except Unavailable as why:
        print("the journal's part was not tried: " + str(why))
        shutil.rmtree(scratch, ignore_errors=True)
        return
    helpers = [journald]
    cleanup = [scratch]
    try:
        store_folder = scratch + "/person"
        os.mkdir(store_folder, 0o700)
        managed = scratch + "/managed"
        os.mkdir(managed, 0o755)
        host = Host(demo, texts, store_folder, journal=True, managed=managed)
        host.says("--answer", "Allow", "ask", "UsageStatistics")
        # A witness for the fleet, as another user, that the hosts push to.
        # In /tmp, which every user may pass through, whatever TMPDIR is.
        witness_home = tempfile.mkdtemp(prefix="consentry-witness-", dir="/tmp")
        os.chmod(witness_home, 0o755)
        cleanup.append(witness_home)
        witness, witness_url, witness_key = start_witness(witness_program, witness_home + "/witness",
                                                          host.says("history", "--key").stdout.strip())
        helpers.append(witness)
        with open(managed + "/witnesses.list", "w") as listed:
            listed.write("%s %s\n" % (witness_url, witness_key))
        host.says("use", "UsageStatistics", "--to", "https://stats.example/v1", "--bytes", "10")
        host.says("reset", "UsageStatistics")
        host.says("--answer", "Deny", "ask", "CrashReports")
        host.says("--answer", "Allow", "ask", "AutomaticUpdates")
        host.says("use", "AutomaticUpdates", "--to", "https://updates.example/check", "--bytes", "20")
        host.says("use", "AutomaticUpdates", "--to", "https://updates.example/check", "--bytes", "30")
        checkpoint = host.says("history", "--checkpoint").stdout
        origin, size = checkpoint.split("\n")[:2]
        runs = 7  # each run of a writer sent its checkpoint as it ended

        def verify(witness="journal"):
            return host.says("history", "--verify", "--witness", witness)
        genuine = eventually(lambda: "%d checkpoint(s)" % runs in verify().stdout and verify())
        check(genuine and genuine.returncode == 0, "the genuine store is consistent with the journal: %s"
              % (genuine.stdout if genuine else verify().stdout))
        named = verify("named")
        check(named.returncode == 0 and "cosigned the checkpoint of %s record(s)" % size in named.stdout,
              "the witness cosigned the newest checkpoint, and the store is consistent with it: %s" % named.stdout)
        # A receipt's proof carries the witness's cosignature, which both
        # verifiers check with its key.
        receipt = host.receipts()[0]["receiptId"]
        proof_file = witness_home + "/receipt.tlog-proof"
        with open(proof_file, "w") as out:
            out.write(host.says("history", "--prove", receipt).stdout)
        log_key = host.says("history", "--key").stdout.strip()
        ours = run(consentry, "verify-proof", proof_file, "--key", log_key, "--witness", witness_key)
        check(ours.returncode == 0 and "cosigned by witness.test/w1" in ours.stdout,
              "the proof's cosignature verifies: %s %s" % (ours.stdout, ours.stderr))
        theirs = run(sys.executable, verifier, proof_file, log_key, witness_key)
        check(theirs.returncode == 0, "the independent verifier checks the cosignature too: %s" % theirs.stdout)
        # The witness takes nothing but the next size with its proof.
        status, said = post(witness_url + "/add-checkpoint", "old 1\n\n" + checkpoint)
        check(status == 409 and said == size + "\n", "a stale old size gets 409 and the witness's size: %s %r"
              % (status, said))

        # Entries that read like checkpoints, from another user and from
        # another program of this user, are left out.
        fields = {"MESSAGE": "consentry: checkpoint", "MESSAGE_ID": "3c7d5b3f0a8e4f6b9d2c1e7a5b4f8c90",
                  "CONSENTRY_LOG_ORIGIN": origin,
                  "CONSENTRY_CHECKPOINT": forged_checkpoint(host.store + ".log-key", origin, 2)}
        forger = witness_home + "/forger.py"
        # Whole in itself: another user may not read this test's folder.
        import inspect
        with open(forger, "w") as out:
            out.write("import json, socket, struct, sys\n" + inspect.getsource(send_to_journal) +
                      "send_to_journal(json.loads(sys.argv[1]))\n")
        os.chmod(forger, 0o755)
        other = run("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable, forger,
                    json.dumps(fields))
        check(other.returncode == 0, "another user sent its entry: %s" % other.stderr)
        send_to_journal(fields)
        said = eventually(lambda: "2 entr" in verify().stdout and verify())
        check(said and said.returncode == 0,
              "both forged entries are left out and the store still verifies: %s" % (said.stdout if said else
                                                                                        verify().stdout))

        # The cosigned checkpoint beside the store is the application's to
        # remove; the forgeries below remove it too, and the witness's own
        # copy still tells.
        saved = scratch + "/saved.db"
        shutil.copy(host.store, saved)

        def restore():
            shutil.copy(saved, host.store)

        def caught(what, journal_says="contradicts the checkpoint", witness_says="from the witness witness.test/w1"):
            if os.path.exists(host.store + ".checkpoint"):
                os.remove(host.store + ".checkpoint")
            for witness, expected in (("journal", journal_says), ("named", witness_says)):
                result = verify(witness)
                check(result.returncode == 1 and expected in result.stdout,
                      "%s is caught by the %s witness (exit %d): %s%s" % (what, witness, result.returncode, result.stdout,
                                                                       result.stderr))
            restore()

        # A withdrawal deleted, the decision put back, and a pruning of the
        # old kind appended that accounts for the withdrawal's place.
        rows = sqlite3.connect(saved).execute(
            "SELECT id FROM receipts WHERE CAST(event AS TEXT) = 'withdrawn'").fetchall()
        withdrawal = rows[0][0]
        head = host.says("history", "--head").stdout.split()[0]
        kept_from = time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime())
        fields = ["1", kept_from, "1", str(withdrawal), kept_from, head]
        pruning = b"consentry-pruning\n" + b"".join(b"%d:%s\n" % (len(f), f.encode()) for f in fields)
        host.sql("DROP TRIGGER receipts_are_not_removed;"
                 "DELETE FROM receipts WHERE id = %d;"
                 "INSERT INTO settings (key, value, set_at, text_sha256) VALUES (CAST('Policies/UsageStatistics'"
                 " AS BLOB), CAST('Allow' AS BLOB), 0, '');"
                 "INSERT INTO uses (number, kind, record_version, time, policy, tag, destination, bytes, basis,"
                 " dropped, dropped_up_to, kept_from, previous_hash, record_hash) VALUES ((SELECT max(number) FROM"
                 " uses) + 1, 1, 1, 0, x'', x'', x'', 0, 0, 1, %d, 0, x'%s', x'%s');"
                 % (withdrawal, withdrawal, head, hashlib.sha256(pruning).hexdigest()))
        caught("a withdrawal deleted and explained by a forged pruning", journal_says="removed", witness_says="removed")
        # The uses at the end removed, and the tree cut to match.
        host.sql("DROP TRIGGER records_of_uses_are_not_removed;"
                 "DELETE FROM uses WHERE number > (SELECT max(id) FROM receipts);"
                 "UPDATE tree SET size = size - 2, last_number = last_number - 2;"
                 "UPDATE sqlite_sequence SET seq = seq - 2 WHERE name = 'receipts';")
        caught("the newest uses removed with their leaves", journal_says="record(s); the store holds",
               witness_says="record(s); the store holds")
        # The whole store made anew with the log's own key: the same
        # answers but the withdrawal, as many records, and its checkpoint
        # pushed to the witness, which refuses it.
        os.remove(host.store)
        forged = Host(demo, texts, store_folder, journal=False, managed=managed)
        forged.says("--answer", "Allow", "ask", "UsageStatistics")
        forged.says("use", "UsageStatistics", "--to", "https://stats.example/v1", "--bytes", "10")
        forged.says("--answer", "Allow", "ask", "CrashReports")
        forged.says("--answer", "Deny", "ask", "CrashReports")
        forged.says("--answer", "Allow", "ask", "AutomaticUpdates")
        forged.says("use", "AutomaticUpdates", "--to", "https://updates.example/check", "--bytes", "20")
        forged.says("use", "AutomaticUpdates", "--to", "https://updates.example/check", "--bytes", "30")
        status, said = post(witness_url + "/add-checkpoint", "old 0\n\n" + host.says("history", "--checkpoint").stdout)
        check(status == 409 and said == size + "\n", "the witness still holds the genuine size: %s %r" % (status, said))
        caught("a store rebuilt and re-signed with the log's key")
        # A truncated store: nothing left of it.
        with open(host.store, "w"):
            pass
        caught("a truncated store", journal_says="holds", witness_says="holds")
        final = verify()
        check(final.returncode == 0, "the genuine store, put back, verifies again: %s" % final.stdout)
    finally:
        for helper in reversed(helpers):
            helper.terminate()
            helper.wait(timeout=5)
        for folder in cleanup:
            shutil.rmtree(folder, ignore_errors=True)


def main():
    demo, consentry, texts, verifier, witness = sys.argv[1:6]
    if os.environ.get("CONSENTRY_IN_PRIVATE_NAMESPACE") == "1":
        journal_witness(demo, consentry, texts, verifier, witness)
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
