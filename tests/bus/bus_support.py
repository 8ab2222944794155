"""What the bus tests share: a connection to a bus by its address, a call
of consentryd's that answers its error as a value, signals handled while a
test waits, and consentryd on a desktop of the test's own (an X server, a
session bus with its AT-SPI bus) serving an application whose texts it
installed.

Imported by the scripts in this folder."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "accessibility"))
from checks import check, eventually  # noqa: E402
from dialog_over_atspi import Desktop  # noqa: E402

NAME = "org.consentry.Consent1"
PATH = "/org/consentry/Consent1"


def connect(address):
    return Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)


def call(connection, method, signature, *arguments):
    """(True, the reply's values) or (False, the error's D-Bus name and message)."""
    try:
        reply = connection.call_sync(NAME, PATH, NAME, method,
                                     GLib.Variant(signature, arguments) if signature else None,
                                     None, Gio.DBusCallFlags.NONE, 20000, None)
        return True, list(reply.unpack())
    except GLib.Error as error:
        # "GDBus.Error:NAME: message" for an error the service replied.
        return False, error.message.replace("GDBus.Error:", "", 1)


def served(connection):
    """Whether consentryd holds its name on the connection's bus."""
    return connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "NameHasOwner", GLib.Variant("(s)", (NAME,)), None, 0, 5000, None).unpack()[0]


def pumped(condition):
    """`condition`, asked once the signals that came were handled."""
    def step():
        context = GLib.MainContext.default()
        while context.iteration(False):
            pass
        return condition()
    return step


class ServiceOnADesktop:
    """consentryd on a desktop of the test's own, for `application`, whose
    texts (`texts`) it installed as an application does; the person's list
    and the stores are the test's (`environment`, `folder`). The process's
    own environment takes the desktop's, for pyatspi."""

    def __init__(self, consentryd, texts, application, prefix):
        self.consentryd = consentryd
        self.folder = tempfile.mkdtemp(prefix=prefix)
        self.environment = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.folder, "config"),
                                XDG_DATA_HOME=os.path.join(self.folder, "data"), CONSENTRY_JOURNAL="off",
                                LANG="C", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        for name in ("QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DO_NOT_TRACK", "LANGUAGE", "LC_ALL"):
            self.environment.pop(name, None)
        self.desktop = Desktop(self.environment)
        os.environ.update(self.environment)
        installed = os.path.join(self.folder, "data", "consentry", "applications")
        os.makedirs(installed, mode=0o700)
        with open(os.path.join(installed, application + ".json"), "w") as out:
            json.dump({"texts": os.path.abspath(texts)}, out)
        self.service = None

    def start(self):
        """consentryd, once it is on the bus; a connection to the bus."""
        self.service = subprocess.Popen([self.consentryd, "--idle-exit", "0"], env=self.environment)
        connection = connect(self.environment["DBUS_SESSION_BUS_ADDRESS"])
        check(eventually(lambda: served(connection), 20), "consentryd is on the bus")
        return connection

    def close(self):
        if self.service is not None:
            self.service.terminate()
            self.service.wait()
        self.desktop.close()
        shutil.rmtree(self.folder, ignore_errors=True)
