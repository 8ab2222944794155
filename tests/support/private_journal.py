"""A systemd-journald of a test's own, inside a private mount namespace that
the test made (`unshare -m`): a tmpfs on /run and /var/log, so that nothing
reaches the machine's journal, the control-group tree journald looks for,
and a machine id to file its entries under when the root has none.

Imported by the scripts under tests/ (each puts this folder on its path)."""
import os
import subprocess
import uuid

from checks import eventually

JOURNALD = "/lib/systemd/systemd-journald"


class Unavailable(Exception):
    """What this machine lacks for a private journald."""


def start_private_journald(scratch):
    """The running journald, its output kept in scratch/journald.log."""
    for folder in ("/run", "/var/log"):
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", folder], check=True)
    os.makedirs("/run/systemd/journal")
    # journald finds its place among the control groups; a root made by hand
    # may have mounted none.
    if not os.path.ismount("/sys/fs/cgroup"):
        subprocess.run(["mount", "-t", "cgroup2", "cgroup2", "/sys/fs/cgroup"], stderr=subprocess.DEVNULL)
    # journald files its entries under the machine's id: a fresh root may
    # have none yet, and this namespace gets one of its own then.
    try:
        with open("/etc/machine-id") as machine:
            known = len(machine.read().strip()) == 32
    except OSError:
        known = False
    if not known and not os.path.exists("/etc/machine-id"):
        raise Unavailable("no /etc/machine-id for journald to file entries under")
    if not known:
        with open(scratch + "/machine-id", "w") as machine:
            machine.write(uuid.uuid4().hex + "\n")
        subprocess.run(["mount", "--bind", scratch + "/machine-id", "/etc/machine-id"], check=True)
    said = open(scratch + "/journald.log", "w")
    journald = subprocess.Popen([JOURNALD], stdout=said, stderr=subprocess.STDOUT)
    said.close()
    if not eventually(lambda: os.path.exists("/run/systemd/journal/socket")):
        journald.terminate()
        raise RuntimeError("the private journald made no socket")
    return journald
