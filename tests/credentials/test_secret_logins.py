"""Every secret source shown by its effect on a real login: a Dovecot of the
test's own accepts the right secret and refuses a wrong one, whichever source
it came from, and the sources' order decides which secret is used. The stored
credential lives in a gnome-keyring of a private D-Bus session. No secret may
appear in any output, transcript or file of a run, nor in the server's log.

Usage: test_secret_logins.py LOGIN_DRIVER TARNWICK
"""
import fcntl
import os
import select
import shutil
import subprocess
import sys
import tempfile
import termios
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "remote"))
import keyring_sandbox  # noqa: E402

ROOT = keyring_sandbox.enter()

from dovecot_fixture import DovecotServer, dovecot_unavailable  # noqa: E402
from tw import check, skip_all, summary  # noqa: E402

DRIVER, TARNWICK = sys.argv[1], sys.argv[2]
PASSWORD = "Login-Secret-5e1d-pw"
TOKEN = "Login-Token-c07a-tok"
WRONG = "Login-Wrong-9f00"
SECRETS = [PASSWORD.encode(), TOKEN.encode(), WRONG.encode()]
MESSAGE = b"From: a@example.org\r\nSubject: s\r\nMessage-ID: <1@example.org>\r\n\r\nbody\r\n"

captured = []  # everything any run wrote, scanned for secrets at the end


work = tempfile.mkdtemp(prefix="tw-logins-")


def secret_file(name, content):
    path = os.path.join(work, name)
    with open(path, "wb") as handle:
        handle.write(content)
    return path


def outcome(proc_status, stderr, out_dir):
    files = {}
    for name in os.listdir(out_dir):
        with open(os.path.join(out_dir, name), "rb") as handle:
            files[name] = handle.read()
    shutil.rmtree(out_dir)
    captured.append(stderr)
    captured.extend(files.values())
    return proc_status, stderr.decode("utf-8", "replace"), files


def login(*args, env=None):
    out = tempfile.mkdtemp(prefix="tw-login-", dir=work)
    proc = subprocess.run([DRIVER, out, *BASE, *args], capture_output=True, timeout=120,
                          env=dict(os.environ, **(env or {})))
    captured.append(proc.stdout)
    return outcome(proc.returncode, proc.stderr, out)


def login_typed(typed, *args, env=None):
    """A login whose standard input is a terminal; `typed` is entered once
    echo is off."""
    out = tempfile.mkdtemp(prefix="tw-login-", dir=work)
    master, slave = os.openpty()

    def own_terminal():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    proc = subprocess.Popen([DRIVER, out, *BASE, *args], stdin=slave, stdout=subprocess.PIPE, stderr=slave,
                            preexec_fn=own_terminal, env=dict(os.environ, **(env or {})))
    deadline = time.monotonic() + 30
    while termios.tcgetattr(slave)[3] & termios.ECHO and time.monotonic() < deadline:
        time.sleep(0.01)
    os.write(master, typed + b"\r")
    proc.wait(timeout=120)
    screen = b""
    while select.select([master], [], [], 0.2)[0]:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        screen += chunk
    os.close(master)
    os.close(slave)
    captured.append(screen + proc.stdout.read())
    return outcome(proc.returncode, screen, out)


def succeeds(name, result):
    status, stderr, files = result
    check(name, status == 0 and b"* SEARCH 1" in files.get("body", b""), (status, stderr))


def refused(name, result, message="Remote transfer failed: "):
    status, stderr, files = result
    check(name, status == 3 and message in stderr and "body" not in files, (status, stderr))


def tarnwick(*args):
    proc = subprocess.run([TARNWICK, *args], capture_output=True, timeout=60)
    captured.append(proc.stdout + proc.stderr)
    return proc.returncode


if dovecot_unavailable():
    skip_all(dovecot_unavailable())
dovecot = DovecotServer(users={"alice": PASSWORD, "bob": TOKEN}, messages={"alice": [MESSAGE], "bob": [MESSAGE]},
                        port_base=24200, port_limit=24300)
try:
    dovecot.start()
    BASE = ["inspect", "--source", "imap", "--server", "localhost", "--port", str(dovecot.ports["imaps"]),
            "--tls", "implicit", "--ca-file", dovecot.ca_file, "--timeout", "30"]
    alice = ["--user", "alice"]
    bob = ["--user", "bob", "--auth", "oauth2"]
    right_password = secret_file("password", PASSWORD.encode() + b"\r\n")
    wrong_password = secret_file("wrong", WRONG.encode() + b"\n")
    right_token = secret_file("token", TOKEN.encode() + b"\n")
    env = {"TW_PASSWORD": PASSWORD, "TW_TOKEN": TOKEN, "TW_WRONG": WRONG}

    # Each source on its own: the right secret logs in, a wrong one is refused.
    succeeds("password from a variable", login(*alice, "--password-env", "TW_PASSWORD", env=env))
    refused("wrong password from a variable", login(*alice, "--password-env", "TW_WRONG", env=env))
    succeeds("password from a file", login(*alice, "--password-file", right_password))
    refused("wrong password from a file", login(*alice, "--password-file", wrong_password))
    succeeds("token from a variable", login(*bob, "--oauth-token-env", "TW_TOKEN", env=env))
    succeeds("token from a file", login(*bob, "--oauth-token-file", right_token))
    succeeds("token from the helper", login(*bob, "--oauth-token-command", f"printf '%s\\n' {TOKEN}"))
    refused("wrong token from the helper", login(*bob, "--oauth-token-command", f"printf {WRONG}"))
    refused("failing helper: no login attempted",
            login(*bob, "--oauth-token-command", f"printf {TOKEN}; exit 1"),
            "OAuth token helper returned a nonzero status")
    succeeds("password typed at the prompt", login_typed(PASSWORD.encode(), *alice, "--password-prompt"))
    refused("wrong password typed at the prompt", login_typed(WRONG.encode(), *alice, "--password-prompt"))

    # The stored credential gives the user name and the secret.
    check("store alice", tarnwick("credential", "store", "--target", "mail", "--user", "alice",
                                  "--secret", PASSWORD) == 0)
    check("store bob's token", tarnwick("credential", "store", "--target", "oauth", "--user", "bob",
                                        "--secret", TOKEN) == 0)
    check("store a wrong one", tarnwick("credential", "store", "--target", "stale", "--user", "alice",
                                        "--secret", WRONG) == 0)
    succeeds("stored credential, user included", login("--credential-target", "mail"))
    succeeds("stored token with --auth oauth2", login("--credential-target", "oauth", "--auth", "oauth2"))
    refused("stored wrong password", login("--credential-target", "stale"))
    # The store keeps any bytes; a login takes none that would end its line.
    check("store a secret with a line break", tarnwick("credential", "store", "--target", "two-lines", "--user",
                                                       "alice", "--secret", PASSWORD + "\r\nDELE 1") == 0)
    check("store a user with a line break", tarnwick("credential", "store", "--target", "two-users", "--user",
                                                     "alice\nQUIT", "--secret", PASSWORD) == 0)
    refused("stored secret with a line break", login("--credential-target", "two-lines"),
            "Secret source contains a CR or LF byte")
    refused("stored user with a line break", login("--credential-target", "two-users"),
            "Remote user contains a forbidden control character")

    # Their order: a later source wins, a stored secret never overrides an earlier one.
    succeeds("file after variable", login(*alice, "--password-env", "TW_WRONG", "--password-file", right_password,
                                          env=env))
    succeeds("file before the stored secret", login("--password-file", right_password, "--credential-target", "stale"))
    succeeds("prompt after the variable", login_typed(PASSWORD.encode(), *alice, "--password-env", "TW_WRONG",
                                                      "--password-prompt", env=env))
    succeeds("token file after token variable", login(*bob, "--oauth-token-env", "TW_WRONG", "--oauth-token-file",
                                                       right_token, env=env))

    captured.append(dovecot.log().encode())
finally:
    dovecot.stop()
    shutil.rmtree(work, ignore_errors=True)

everything = b"".join(captured)
for secret in SECRETS:
    check(f"{secret[:11].decode()}... never shown or written", secret not in everything)
# The keyring's own file holds the stored secrets encrypted, nothing in the clear.
for directory, _, files in os.walk(ROOT):
    for name in files:
        try:
            with open(os.path.join(directory, name), "rb") as handle:
                data = handle.read()
        except OSError:
            continue
        check(f"no secret in {name}", not any(secret in data for secret in SECRETS))

sys.exit(summary())
