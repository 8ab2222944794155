#!/usr/bin/python3
"""Qt Quick under a weston with no input device (headless, its default
desktop shell): Qt 6.4's Wayland client dies making any empty Text, asking
the seat the compositor does not have for its input direction. This shows
that it is Qt's alone and that nothing of ours is left torn by it:

- a QML file of nothing but an empty Text (qmltestrunner, no Consentry)
  meets the same end as the quick-panel example, whichever it is;
- the example's store, decided before, is intact after its death (the
  chain verifies, the decision stands, the application is still listed),
  and the next run on another platform reads it.

    quick_under_a_seatless_weston.py QUICK_PANEL DEMO CONSENTRY TEXTS QML_IMPORT_PATH

Exit 77 (skipped) when weston or Qt's Wayland platform is missing.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import check, eventually, finished, run  # noqa: E402

SKIPPED = 77
WAYLAND_PLATFORM = "/usr/lib/x86_64-linux-gnu/qt6/plugins/platforms/libqwayland-generic.so"
BARE_TEXT = """import QtQuick
import QtTest
TestCase {
    id: test
    name: "BareText"
    function test_anEmptyText() {
        verify(Qt.createQmlObject("import QtQuick; Text {}", test) !== null)
    }
}
"""


def how_it_ended(code):
    return "killed by %s" % signal.Signals(-code).name if code < 0 else "exit %d" % code


def main():
    panel, demo, consentry, texts, imports = sys.argv[1:6]
    if shutil.which("weston") is None or not os.path.exists(WAYLAND_PLATFORM):
        print("skipped: needs weston and qt6-wayland (scripts/install-deps.sh installs them)")
        return SKIPPED
    qmltestrunner = os.path.join(run("qtpaths6", "--query", "QT_INSTALL_BINS").stdout.strip(), "qmltestrunner")
    scratch = tempfile.mkdtemp(prefix="consentry-weston-")
    os.chmod(scratch, 0o700)
    environment = dict(os.environ, HOME=scratch, XDG_CONFIG_HOME=os.path.join(scratch, "config"),
                       XDG_RUNTIME_DIR=scratch, LANG="C", LANGUAGE="", CONSENTRY_JOURNAL="off",
                       QML_IMPORT_PATH=imports)
    for name in ("DISPLAY", "DO_NOT_TRACK"):
        environment.pop(name, None)
    compositor = subprocess.Popen(["weston", "--backend=headless-backend.so", "--no-config", "--socket=consentry-test",
                                   "--idle-time=0"], env=environment, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
    store = os.path.join(scratch, "panel.db")
    try:
        check(eventually(lambda: os.path.exists(os.path.join(scratch, "consentry-test"))), "weston listens")
        on_wayland = dict(environment, WAYLAND_DISPLAY="consentry-test", QT_QPA_PLATFORM="wayland")
        # Decided before: what the example's death must leave as it was.
        decided = run(demo, "--app", "quick-panel", "--config", store, "--data", texts, "--answer", "Deny", "ask",
                      "CrashReports", env=environment)
        check(decided.returncode == 0, "the store holds a decision: %s" % decided.stderr)

        bare_file = os.path.join(scratch, "tst_bare.qml")
        with open(bare_file, "w") as out:
            out.write(BARE_TEXT)
        bare = run(qmltestrunner, "-input", bare_file, env=on_wayland, timeout=60)
        try:
            example = run(panel, store, texts, env=on_wayland, timeout=10)
            example_code = example.returncode
        except subprocess.TimeoutExpired:
            example_code = None  # it lived, and ran until stopped
        print("an empty Text alone: %s; the example: %s" % (how_it_ended(bare.returncode),
                                                            "ran" if example_code is None
                                                            else how_it_ended(example_code)))
        if bare.returncode < 0:
            check(example_code == bare.returncode,
                  "the example ends as an empty Text alone does: %s, %s" % (example_code, bare.returncode))
        else:
            check(bare.returncode == 0 and example_code is None,
                  "Qt lives here now, and so does the example: %s, %s" % (bare.returncode, example_code))

        # Nothing of ours is torn.
        verified = run(demo, "--app", "quick-panel", "--config", store, "history", "--verify", env=environment)
        check(verified.returncode == 0, "the chain verifies: %s %s" % (verified.stdout, verified.stderr))
        got = run(demo, "--app", "quick-panel", "--config", store, "get", "CrashReports", env=environment)
        check(got.stdout == "CrashReports: Deny\n", "the decision stands: %r" % got.stdout)
        listed = run(consentry, "apps", env=environment)
        check("quick-panel" in listed.stdout, "the application is still listed: %s" % listed.stdout)
        offscreen = dict(environment, QT_QPA_PLATFORM="offscreen")
        try:
            again = run(panel, store, texts, env=offscreen, timeout=3)
            check(False, "the next run ran until stopped: it ended %s" % how_it_ended(again.returncode))
        except subprocess.TimeoutExpired:
            pass
    finally:
        compositor.terminate()
        compositor.wait(timeout=10)
        shutil.rmtree(scratch, ignore_errors=True)
    return finished("Qt Quick under a seatless weston: Qt's end, and ours clean")


if __name__ == "__main__":
    sys.exit(main())
