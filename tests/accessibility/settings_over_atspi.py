#!/usr/bin/python3
"""The settings application as a screen reader meets it: over a real AT-SPI bus.

Two applications keep decisions (the demo, as two hosts); the settings
application, under an X server of its own (Xvfb), is read through the
accessibility API (pyatspi) as Orca reads it: its applications, their
decisions and the text the person saw; a change made by another program
shows in it; its Withdraw button, pressed through the API, withdraws.

    settings_over_atspi.py SETTINGS DEMO CONSENTRY TEXTS_FOLDER

Exit 77 (skipped) when a tool it needs is missing.
"""
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dialog_over_atspi import Desktop, application_named, end_window, eventually, node_named, walk  # noqa: E402
from checks import check, finished  # noqa: E402


def main():
    settings, demo, consentry, texts = sys.argv[1:5]
    scratch = tempfile.mkdtemp(prefix="consentry-settings-")
    os.chmod(scratch, 0o700)
    environment = dict(os.environ, HOME=scratch, XDG_CONFIG_HOME=os.path.join(scratch, "config"),
                       XDG_RUNTIME_DIR=scratch, LANG="C", LANGUAGE="", CONSENTRY_JOURNAL="off")
    for name in ("QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DO_NOT_TRACK"):
        environment.pop(name, None)

    def run(program, *arguments, extra=None):
        return subprocess.run([program, *arguments], env=dict(environment, **(extra or {})), capture_output=True,
                              text=True)

    # The sample texts, with a host file that makes UsageStatistics telemetry.
    data = os.path.join(scratch, "texts")
    shutil.copytree(texts, data)
    with open(os.path.join(data, "host.json"), "w") as host:
        json.dump({"categories": {"UsageStatistics": "telemetry"}}, host)
    # photo-editor: UsageStatistics refused by the standing preference
    # (DO_NOT_TRACK), CrashReports by the person; mail: one decision, and
    # CrashReports dismissed three times and then not asked.
    for application, answer, policy, doNotTrack in (("photo-editor", "Allow", "UsageStatistics", "1"),
                                                    ("photo-editor", "Deny", "CrashReports", ""),
                                                    ("mail", "Allow", "AutomaticUpdates", ""),
                                                    ("mail", "Prompt", "CrashReports", ""),
                                                    ("mail", "Prompt", "CrashReports", ""),
                                                    ("mail", "Prompt", "CrashReports", ""),
                                                    ("mail", "Allow", "CrashReports", "")):
        asked = run(demo, "--app", application, "--data", data, "--answer", answer, "ask", policy,
                    extra={"DO_NOT_TRACK": doNotTrack} if doNotTrack else None)
        if asked.returncode not in (0, 1):
            print("FAILED: the demo did not run: " + asked.stderr)
            return 1
    # odd: a name whose override would make it read as another, with such a
    # text, and a name that is not UTF-8.
    bidi_name = "\u202eUsageStats"
    with open(os.path.join(data, "locale", "en", bidi_name + ".msg"), "w") as text:
        text.write("Press \u202ewolla\u202c to refuse.\n")
    odd_name = b"Odd\xffName"
    with open(os.path.join(data, "locale", "en").encode() + b"/" + odd_name + b".msg", "wb") as text:
        text.write(b"May we?\n")
    for name in (bidi_name.encode(), odd_name):
        asked = subprocess.run([os.fsencode(demo), b"--app", b"odd", b"--data", os.fsencode(data), b"--answer", b"Allow",
                                b"ask", name], env=environment, capture_output=True)
        if asked.returncode != 0:
            print("FAILED: the demo did not decide an odd name: %r" % asked.stderr)
            return 1
    # What mail sent under AutomaticUpdates: one check, with its payload.
    payload = os.path.join(scratch, "check.json")
    with open(payload, "w") as file:
        file.write('{"installed": "3.2", "channel": "stable"}')
    used = run(demo, "--app", "mail", "use", "AutomaticUpdates", "--to", "https://updates.example/check",
               "--tag", "update-check", "--payload", payload)
    if used.returncode != 0:
        print("FAILED: the demo recorded no use: " + used.stderr)
        return 1

    # many: 250 decisions, listed a page of 100 at a time; written by
    # another program straight into its store.
    asked = run(demo, "--app", "many", "--data", data, "--answer", "Allow", "ask", "UsageStatistics")
    many_store = os.path.join(scratch, "config", "consentry", "many.db")
    writer = sqlite3.connect(many_store)
    with writer:
        writer.executemany("INSERT INTO settings (key, value, set_at) VALUES (CAST(? AS BLOB), CAST(? AS BLOB), ?)",
                           [("Policies/Many%04d" % i, "Deny", int(time.time() * 1000)) for i in range(249)])
    writer.close()

    desktop = Desktop(environment)
    window = None

    try:
        window = subprocess.Popen([settings], env=dict(environment, QT_ACCESSIBILITY="1",
                                                       QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1"),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        os.environ.update(environment)
        import pyatspi  # reads the session bus from the environment set above

        def application():
            return application_named(pyatspi, "consentry-settings")

        def named(role, name):
            return node_named(pyatspi, "consentry-settings", role, name)

        def cells(table_name):
            try:
                table = named(pyatspi.ROLE_TABLE, table_name)
                return [node.name for node in walk(table)[1:] if node.getRole() == pyatspi.ROLE_TABLE_CELL] \
                    if table is not None else None
            except Exception:
                return None

        def holds(table_name, name):
            found = cells(table_name)
            return found is not None and name in found

        def lacks(table_name, name):
            found = cells(table_name)
            return found is not None and name not in found

        applications = eventually(lambda: named(pyatspi.ROLE_LIST, "Applications"))
        check(applications is not None, "a list named Applications")
        if applications is None:
            return 1
        items = [node.name for node in walk(applications)[1:] if node.getRole() == pyatspi.ROLE_LIST_ITEM]
        check(items == ["mail", "many", "odd", "photo-editor"], "the applications listed: %s" % items)
        check(eventually(lambda: holds("Decisions", "AutomaticUpdates")),
              "mail's decision in the table named Decisions: %s" % cells("Decisions"))
        check(eventually(lambda: holds("History", "not asked") and holds("History", "1 request(s)")),
              "the requests not asked after the dismissals, counted: %s" % cells("History"))
        shown = named(pyatspi.ROLE_TEXT, "Text you were shown")
        check(shown is not None and "Install updates automatically?" in
              shown.queryText().getText(0, -1), "the text the person saw, readable")
        for button in ("Withdraw decision", "Reset application"):
            check(named(pyatspi.ROLE_PUSH_BUTTON, button) is not None, "a button named " + button)

        # What was sent under the selected decision, read as a screen
        # reader reads it: when last and where, how often, exactly what.
        def said(role, name):
            node = named(role, name)
            try:
                return node.queryText().getText(0, -1) if role == pyatspi.ROLE_TEXT else node.name
            except Exception:
                return None
        def labelled(part):
            try:
                return any(part in (node.name or "") for node in walk(application())
                           if node.getRole() == pyatspi.ROLE_LABEL)
            except Exception:
                return False
        check(eventually(lambda: labelled("to https://updates.example/check (update-check), allowed by your consent")),
              "when mail last sent under the decision, where, and what allowed it")
        check(eventually(lambda: said(pyatspi.ROLE_TEXT, "Last payload sent") ==
                         '{"installed": "3.2", "channel": "stable"}'),
              "the last payload, exactly: %s" % said(pyatspi.ROLE_TEXT, "Last payload sent"))
        timeline = named(pyatspi.ROLE_FILLER, "Uses in the last 30 days") or \
            next((node for node in walk(application()) if node.name == "Uses in the last 30 days"), None)
        check(timeline is not None and timeline.description.startswith("1 use(s) in the last 30 days, 1 today"),
              "the 30-day timeline, described: %s" % (timeline.description if timeline is not None else None))
        # Another use, by the running application: shown while the window is open.
        run(demo, "--app", "mail", "use", "AutomaticUpdates", "--to", "https://updates.example/check",
            "--bytes", "10")
        check(eventually(lambda: any("2 use(s) in the last 30 days" in (node.description or "")
                                     for node in walk(application())), seconds=10),
              "a new use shown in the open window")

        # Chosen through the API, as a screen reader's user chooses.
        item = [node for node in walk(applications)[1:] if node.name == "photo-editor"][0]
        item.queryAction().doAction(0)  # "Toggle": selects it
        check(eventually(lambda: holds("Decisions", "UsageStatistics") and holds("Decisions", "CrashReports")),
              "photo-editor's decisions: %s" % cells("Decisions"))
        check(eventually(lambda: holds("Decisions", "never")),
              "when each decision's policy last sent, here never: %s" % cells("Decisions"))
        check(eventually(lambda: holds("Decisions", "your standing preference")),
              "the standing preference's decision named as such: %s" % cells("Decisions"))
        check(eventually(lambda: holds("History", "standing-preference")), "its history: %s" % cells("History"))

        # Withdrawn by another program: gone from the window, live.
        withdrawn = run(consentry, "withdraw", "photo-editor", "CrashReports")
        check(withdrawn.returncode == 0, "consentry withdrew: " + withdrawn.stderr)
        started = time.monotonic()
        gone = eventually(lambda: lacks("Decisions", "CrashReports"), seconds=5)
        took = time.monotonic() - started
        print("a withdrawal by another program showed after %.2f s" % took)
        check(gone and took <= 1.0, "the other program's withdrawal shown within a second")

        # Withdraw, pressed through the API: the selected decision goes,
        # with its receipt.
        press = named(pyatspi.ROLE_PUSH_BUTTON, "Withdraw decision")
        press.queryAction().doAction(0)
        check(eventually(lambda: lacks("Decisions", "UsageStatistics")), "withdrawn from the window")
        listed = run(consentry, "--json", "list", "photo-editor").stdout.splitlines()
        check(listed == [], "no decision left in photo-editor's store: %s" % listed)
        history = run(consentry, "history", "photo-editor", "UsageStatistics").stdout
        check("withdrawn (consentry-settings)" in history, "the window's withdrawal has its receipt: " + history)

        # A store whose names and text would read as others: every cell and
        # the text escaped, as the dialog shows them; and the name that is not
        # UTF-8 withdrawn by its bytes.
        odd = [node for node in walk(applications)[1:] if node.name == "odd"][0]
        odd.queryAction().doAction(0)
        check(eventually(lambda: holds("Decisions", "\\u{202E}UsageStats")),
              "the overridden name shown escaped: %s" % cells("Decisions"))
        check(not any("\u202e" in cell for cell in (cells("Decisions") or []) + (cells("History") or [])),
              "no cell draws an override")
        check(eventually(lambda: holds("Decisions", "Odd\\xffName")),
              "the name that is not UTF-8 shown by its bytes: %s" % cells("Decisions"))
        named(pyatspi.ROLE_PUSH_BUTTON, "Withdraw decision").queryAction().doAction(0)
        check(eventually(lambda: lacks("Decisions", "Odd\\xffName")), "withdrawn from the window")
        left = [json.loads(line) for line in run(consentry, "--json", "list", "odd").stdout.splitlines()]
        check(len(left) == 1 and left[0].get("policy") == bidi_name,
              "the name that is not UTF-8 is withdrawn from the store, by its bytes: %s" % left)
        def text_shown():
            try:
                return named(pyatspi.ROLE_TEXT, "Text you were shown").queryText().getText(0, -1)
            except Exception:
                return None
        check(eventually(lambda: "\\u{202E}wolla" in (text_shown() or "")),
              "the text shown escaped: %r" % text_shown())

        # A store another process holds: the window waits for it on no
        # click, keeps what it read, says so, and reads again when it is free.
        def status_text():
            try:
                return named(pyatspi.ROLE_LABEL, "Status").description
            except Exception:
                return None
        odd_store = [json.loads(line) for line in run(consentry, "--json", "apps").stdout.splitlines()
                     if json.loads(line).get("id") == "odd"][0]["store"]
        holder = sqlite3.connect(odd_store, isolation_level=None, timeout=0)
        holder.execute("BEGIN EXCLUSIVE")
        try:
            started = time.monotonic()
            named(pyatspi.ROLE_PUSH_BUTTON, "Withdraw decision").queryAction().doAction(0)
            refused = eventually(lambda: "Nothing was withdrawn" in (status_text() or ""), seconds=5)
            took = time.monotonic() - started
            print("a withdrawal while another process held the store was answered after %.2f s" % took)
            check(refused and took <= 1.0, "a click answered within a second while the store is held: %r"
                  % status_text())
            check(holds("Decisions", "\\u{202E}UsageStats"), "what was read stays listed: %s" % cells("Decisions"))
            started = time.monotonic()
            mail = [node for node in walk(applications)[1:] if node.name == "mail"][0]
            mail.queryAction().doAction(0)
            check(eventually(lambda: holds("Decisions", "AutomaticUpdates"), seconds=5) and
                  time.monotonic() - started <= 1.0, "another application chosen within a second meanwhile")
            odd.queryAction().doAction(0)
            check(eventually(lambda: "cannot be" in (status_text() or "") and "again" in (status_text() or ""),
                             seconds=5), "the held store is said to be busy: %r" % status_text())
        finally:
            holder.execute("ROLLBACK")
            holder.close()
        check(eventually(lambda: holds("Decisions", "\\u{202E}UsageStats"), seconds=10),
              "read again once free: %s" % cells("Decisions"))
        check(eventually(lambda: not status_text()), "the busy line goes: %r" % status_text())
        left = [json.loads(line) for line in run(consentry, "--json", "list", "odd").stdout.splitlines()]
        check(len(left) == 1, "nothing was lost or withdrawn while held: %s" % left)

        # A long list, a page at a time; Reset withdraws every page's, each
        # with its receipt, and the window answers meanwhile.
        many = [node for node in walk(applications)[1:] if node.name == "many"][0]
        many.queryAction().doAction(0)
        check(eventually(lambda: labelled("Decisions 1 to 100, more on the next page")),
              "the first page of 100 named as such")
        check(eventually(lambda: holds("Decisions", "Many0000") and lacks("Decisions", "Many0100")),
              "the first page's decisions: %d cell(s)" % len(cells("Decisions") or []))
        named(pyatspi.ROLE_PUSH_BUTTON, "Next decisions").queryAction().doAction(0)
        check(eventually(lambda: labelled("Decisions 101 to 200, more on the next page") and
                         holds("Decisions", "Many0100")), "the next page")
        named(pyatspi.ROLE_PUSH_BUTTON, "Next decisions").queryAction().doAction(0)
        check(eventually(lambda: labelled("Decisions 201 to 250") and holds("Decisions", "UsageStatistics")),
              "the last page, with nothing more")
        named(pyatspi.ROLE_PUSH_BUTTON, "Reset application").queryAction().doAction(0)
        check(eventually(lambda: "every decision of yours is withdrawn" in (status_text() or ""), seconds=30),
              "the reset is done: %r" % status_text())
        check(run(consentry, "--json", "list", "many").stdout == "", "no decision left in many's store")
        withdrawn = run(consentry, "history", "many").stdout.count(" withdrawn (consentry-settings)")
        check(withdrawn == 250, "a withdrawal receipt for each of the 250 decisions: %d" % withdrawn)
        check(eventually(lambda: lacks("Decisions", "UsageStatistics") and not labelled("Decisions 1")),
              "the window lists none: %s" % (cells("Decisions") or [])[:10])

        # A standing preference, set from the window: written for every
        # application to read, refusals only.
        refuse = named(pyatspi.ROLE_CHECK_BOX, "Refuse marketing")
        check(refuse is not None, "a check box named Refuse marketing")
        if refuse is not None:
            refuse.queryAction().doAction(0)
            standing = os.path.join(scratch, "config", "consentry", "standing.json")

            def written():
                try:
                    with open(standing) as file:
                        return json.load(file)
                except (OSError, ValueError):
                    return None
            check(eventually(lambda: written() == {"marketing": "Deny"}), "standing.json: %s" % written())
            check(os.stat(standing).st_mode & 0o077 == 0, "standing.json is the person's alone")
    finally:
        end_window(window)
        desktop.close()
        shutil.rmtree(scratch, ignore_errors=True)
    return finished("the settings application reads and works over AT-SPI")


if __name__ == "__main__":
    sys.exit(main())
