"""Runs a test script inside a private D-Bus session with a gnome-keyring of
its own: HOME and the XDG directories point into a temporary folder before the
bus exists, so neither the session nor a daemon it starts on demand can reach
the machine's own keyring. The runtime folder, where the keyring puts its
control socket, is a short one under /tmp of its own, since beneath a long
TMPDIR the socket's path would pass the 108-byte limit. Both folders are
removed afterwards."""
import os
import shutil
import subprocess
import sys
import tempfile

SANDBOX = "TW_KEYRING_SANDBOX"
KEEP = ("PATH", "LANG", "TMPDIR", "TARNWICK_BIN", "TARNWICK_FIXTURES", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")


def _environment(root, runtime):
    env = {name: os.environ[name] for name in KEEP if name in os.environ}
    env.setdefault("PATH", "/usr/bin:/bin")
    home = os.path.join(root, "home")
    env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, ".local", "share"),
               XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_CACHE_HOME=os.path.join(home, ".cache"),
               XDG_RUNTIME_DIR=runtime)
    os.makedirs(home, mode=0o700, exist_ok=True)
    env[SANDBOX] = root
    return env


def enter():
    """Returns the sandbox folder once running inside the session with the
    keyring unlocked; before that, runs this script again inside one and exits
    with its status."""
    if SANDBOX not in os.environ:
        root = tempfile.mkdtemp(prefix="tarnwick-keyring-")
        runtime = tempfile.mkdtemp(prefix="tw-run-", dir="/tmp")  # mode 0700, as the runtime folder must be
        try:
            proc = subprocess.run(["dbus-run-session", "--", sys.executable, *sys.argv],
                                  env=_environment(root, runtime), timeout=280)
            sys.exit(proc.returncode)
        finally:
            shutil.rmtree(root, ignore_errors=True)
            shutil.rmtree(runtime, ignore_errors=True)
    unlocked = subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input=b"keyring-pw",
                              capture_output=True, timeout=30)
    if unlocked.returncode != 0:
        print("gnome-keyring-daemon did not start: " + unlocked.stderr.decode("utf-8", "replace"), file=sys.stderr)
        sys.exit(1)
    return os.environ[SANDBOX]


def lookup(target):
    """secret-tool's own reading of a target: (status, secret bytes)."""
    proc = subprocess.run(["secret-tool", "lookup", "target", target], capture_output=True, timeout=30)
    return proc.returncode, proc.stdout
