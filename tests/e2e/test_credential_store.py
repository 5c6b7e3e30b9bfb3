"""The credential store against a real Secret Service: gnome-keyring in a
private D-Bus session with its own HOME and XDG directories, never the
machine's own keyring. secret-tool checks independently what was stored."""
import os
import shutil
import signal
import subprocess
import time

import keyring_sandbox

ROOT = keyring_sandbox.enter()

from tw import BIN, check, equal, finish, run, skip  # noqa: E402

lookup = keyring_sandbox.lookup
SECRET = b"p@ss w0rd \xff\xfe not-utf8"


def items(target):
    """The attributes of every item of the target, as secret-tool lists them."""
    proc = subprocess.run(["secret-tool", "search", "--all", "target", target], capture_output=True, timeout=30)
    text = proc.stdout + proc.stderr
    return [line for line in text.decode("utf-8", "replace").splitlines() if line.startswith("attribute.")]


# Absent entries are not errors: status and delete say "not found" with status 1.
equal("status of a missing target", run("credential", "status", "--target", "mail1"), (1, b"not found\n", b""))
equal("delete of a missing target", run("credential", "delete", "--target", "mail1"), (1, b"not found\n", b""))

# Store: one item holding the user name and the secret bytes, unchanged.
equal("store", run("credential", "store", "--target", "mail1", "--user", "alice", "--secret", SECRET),
      (0, b"stored\n", b""))
equal("stored secret, as secret-tool reads it", lookup("mail1"), (0, SECRET))
equal("stored attributes", sorted(items("mail1")), ["attribute.target = mail1", "attribute.user = alice"])
status, out, err = run("credential", "status", "--target", "mail1")
equal("status shows the user", (status, out, err), (0, b"found\nusername=alice\n", b""))
check("status never shows the secret", SECRET not in out + err)

# Replacing an entry under another user name, then with none: still one item.
equal("store again", run("credential", "store", "--target", "mail1", "--user", "bob", "--secret", "second")[0], 0)
equal("replaced, not added", sorted(items("mail1")), ["attribute.target = mail1", "attribute.user = bob"])
equal("replaced secret", lookup("mail1"), (0, b"second"))
equal("store without a user", run("credential", "store", "--target", "mail1", "--secret", "third")[0], 0)
equal("no user attribute", items("mail1"), ["attribute.target = mail1"])
equal("status without a user", run("credential", "status", "--target", "mail1"), (0, b"found\nusername=\n", b""))

# The limit is 512 bytes: exactly 512 is kept, 513 is refused and changes nothing.
exact = bytes(range(1, 256)) * 2 + b"\x01\x02"
equal("512 bytes stored", run("credential", "store", "--target", "big", "--secret", exact)[0], 0)
equal("512 bytes read back", lookup("big"), (0, exact))
equal("513 bytes refused", run("credential", "store", "--target", "big", "--secret", exact + b"x"),
      (3, b"", b"tarnwick: Credential secret exceeds the Windows Credential Manager limit\n"))
equal("refused write left the entry", lookup("big"), (0, exact))

# The names are strict UTF-8; the secret is bytes.
bad = b"tar\xc0\xafget"
for action in ("status", "delete"):
    equal(f"{action} of an invalid target", run("credential", action, "--target", bad),
          (3, b"", b"tarnwick: Credential text is not valid UTF-8\n"))
equal("store with an invalid user", run("credential", "store", "--target", "t", "--user", b"\xed\xa0\x80", "--secret", "s"),
      (3, b"", b"tarnwick: Credential text is not valid UTF-8\n"))
equal("nothing stored for it", lookup("t")[0], 1)
equal("non-ASCII names", run("credential", "store", "--target", "ma\u00efl", "--user", "\u00e5sa", "--secret", "s")[0], 0)
equal("non-ASCII user read back", run("credential", "status", "--target", "ma\u00efl")[1],
      "found\nusername=\u00e5sa\n".encode())

# The prompt's line is what is stored.
equal("store from the prompt", run("credential", "store", "--target", "typed", "--secret-prompt", stdin=b"typed-secret\r\n"),
      (0, b"stored\n", b"Secret: \n"))
equal("prompted secret stored", lookup("typed"), (0, b"typed-secret"))

# --secret VALUE is overwritten in the process's arguments as soon as it is
# read: another local user reading /proc/PID/cmdline (as ps does) while the
# store waits on the Secret Service, held here by stopping its daemon, no
# longer finds it there.
def secret_service_pid():
    proc = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                           "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                           "org.freedesktop.secrets"], capture_output=True, timeout=30)
    digits = "".join(c for c in proc.stdout.decode() if c.isdigit() or c == " ").split()
    return int(digits[-1]) if proc.returncode == 0 and digits else None


ARGUMENT_SECRET = b"argv-secret-9d1f"
daemon = secret_service_pid()
check("the Secret Service has a process", daemon is not None)
if daemon is not None:
    os.kill(daemon, signal.SIGSTOP)
    store = None
    try:
        store = subprocess.Popen([BIN, "credential", "store", "--target", "held", "--secret", ARGUMENT_SECRET],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        cmdline = b""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and store.poll() is None:
            with open(f"/proc/{store.pid}/cmdline", "rb") as f:
                cmdline = f.read()
            # Empty until the new program's arguments are in place.
            if cmdline and ARGUMENT_SECRET not in cmdline:
                break
            time.sleep(0.01)
        check("store waits on the held service", store.poll() is None, store.returncode)
        check("the rest of the command line is still there", b"\0held\0--secret\0" in cmdline, cmdline)
        check("secret gone from /proc/PID/cmdline", ARGUMENT_SECRET not in cmdline, cmdline)
    finally:
        os.kill(daemon, signal.SIGCONT)
    out, err = store.communicate(timeout=60)
    equal("held store finishes", (store.returncode, out, err), (0, b"stored\n", b""))
    equal("held store stored the secret", lookup("held"), (0, ARGUMENT_SECRET))

# A remote run names a target that is not there: the run ends before any transfer.
equal("missing credential target",
      run("inspect", "--source", "imap", "--server", "127.0.0.1", "--port", "1", "--credential-target", "absent"),
      (3, b"", b"tarnwick: Credential target was not found: absent\n"))

# Delete removes the item; the second delete finds nothing.
equal("delete", run("credential", "delete", "--target", "mail1"), (0, b"deleted\n", b""))
equal("gone for secret-tool", lookup("mail1")[0], 1)
equal("delete again", run("credential", "delete", "--target", "mail1"), (1, b"not found\n", b""))

# No secret ever reaches a plain file: the keyring's own file is encrypted.
for directory, _, files in os.walk(ROOT):
    for name in files:
        path = os.path.join(directory, name)
        try:
            with open(path, "rb") as handle:
                data = handle.read()
        except OSError:
            continue
        for secret in (SECRET, exact, b"typed-secret", b"second"):
            check(f"no secret in {path}", secret not in data)

# A locked collection is a store this session cannot use.
subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                "['/org/freedesktop/secrets/collection/login']"], capture_output=True, timeout=30)
for args, name in ((("status",), "CredReadW"), (("store", "--secret", "s"), "CredWriteW"), (("delete",), "CredDeleteW")):
    status, out, err = run("credential", *args, "--target", "big")
    equal(f"locked: {name}", (status, out, err), (3, b"", f"tarnwick: {name} failed with Windows error 1312\n".encode()))

# No session bus at all: the same code.
env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(ROOT, "no-such-bus"))
proc = subprocess.run([BIN, "credential", "status", "--target", "x"], capture_output=True, env=env, timeout=60)
equal("no session bus", (proc.returncode, proc.stderr), (3, b"tarnwick: CredReadW failed with Windows error 1312\n"))

# Without libsecret (hidden in a private mount namespace) the store is a clear
# error. Needs root and unshare; skipped otherwise.
real = os.path.realpath("/usr/lib/x86_64-linux-gnu/libsecret-1.so.0")
if os.geteuid() == 0 and shutil.which("unshare") and os.path.exists(real):
    script = 'mount --bind /dev/null "$0" && exec "$@"'
    proc = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, real, BIN,
                           "credential", "status", "--target", "x"], capture_output=True, timeout=60)
    equal("without libsecret", (proc.returncode, proc.stdout, proc.stderr),
          (3, b"", b"tarnwick: The credential store requires libsecret (Debian package libsecret-1-0)\n"))
else:
    skip("hiding libsecret needs root and unshare")

finish()
