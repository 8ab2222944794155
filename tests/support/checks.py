"""What the test scripts share: checks that count what failed, commands run
with their output kept, and a wait for a condition that comes in its time.

Imported by the scripts under tests/ (each puts this folder on its path)."""
import os
import sqlite3
import subprocess
import time

failures = []


def check(condition, what):
    """Records `what` as failed unless `condition` holds, and says so (every
    check, with CHECKS_VERBOSE=1 in the environment)."""
    if os.environ.get("CHECKS_VERBOSE") == "1":
        print(("ok: " if condition else "") + what[:400])
    if not condition:
        failures.append(what)
        print("FAILED: " + what)


def run(*command, **options):
    """The command's result, with its output and errors as text."""
    return subprocess.run(list(command), capture_output=True, text=True, **options)


def eventually(condition, seconds=15):
    """The first true value `condition` gives within `seconds`, else its last."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    return condition()


def stored_value(store, policy):
    """The value the store holds for `policy` (read-only, as another
    process reads it), or None when it holds none or cannot be read."""
    try:
        database = sqlite3.connect("file:%s?mode=ro" % store, uri=True, timeout=10)
        try:
            row = database.execute("SELECT CAST(value AS TEXT) FROM settings WHERE key = CAST(? AS BLOB)",
                                   ("Policies/" + policy,)).fetchone()
        finally:
            database.close()
        return row[0] if row else None
    except sqlite3.Error:
        return None


def finished(done):
    """The script's exit status: 1 with the count of failed checks, or 0
    saying `done`."""
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print(done)
    return 0
