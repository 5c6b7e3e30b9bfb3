"""A user name, password or token holding a CR, an LF or a NUL is refused
before anything is sent: each line break would end the login's command
line early, and what follows it would reach the server as a command of its
own (a POP3 "DELE 1" deletes mail). Every source of a secret (variable,
file, helper, prompt) and --user, for inspect and capabilities, over IMAP
and POP3: the scripted servers count the connections they were offered, and
there must be none. Against Dovecot, a password file or a --user that
carries "DELE 1" after the right password leaves all three messages where
they are.

Usage: test_login_line_breaks.py TARNWICK [scripted|dovecot]
"""
import os
import poplib
import shutil
import ssl
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dovecot_fixture import DovecotServer, dovecot_unavailable  # noqa: E402
from small_servers import ImapServer, Pop3Server, small  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from tw import check, skip_all, summary  # noqa: E402

TARNWICK = sys.argv[1]
GROUP = sys.argv[2] if len(sys.argv) > 2 else None
SOURCE_REFUSAL = "Secret source contains a CR or LF byte"
NUL_REFUSAL = "Secret source contains a NUL byte"
USER_REFUSAL = "Remote user contains a forbidden control character"
TOKEN_REFUSAL = "OAuth token contains a forbidden control character"


def tarnwick(*args, env=None, stdin=b""):
    proc = subprocess.run([TARNWICK, *args, "--timeout", "30"], input=stdin, capture_output=True, timeout=120,
                          env=dict(os.environ, **(env or {})))
    return proc.returncode, proc.stdout, proc.stderr.decode(errors="replace")


def write(folder, name, content):
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(content)
    return path


def ways(folder):
    """name, the arguments that give the login, its environment, standard
    input, the error expected."""
    good = ["--password-env", "TW_GOOD"]
    return [
        ("LF in a password variable", ["--user", "bob", "--password-env", "TW_PASSWORD"],
         {"TW_PASSWORD": "pw\nDELE 1"}, b"", SOURCE_REFUSAL),
        ("CR LF in a password file", ["--user", "bob", "--password-file",
                                      write(folder, "crlf", b"pw\r\nDELE 1\r\nQUIT\r\n")], {}, b"", SOURCE_REFUSAL),
        ("bare CR in a password file", ["--user", "bob", "--password-file", write(folder, "cr", b"pw\rDELE 1")],
         {}, b"", SOURCE_REFUSAL),
        ("NUL in a password file", ["--user", "bob", "--password-file", write(folder, "nul", b"pw\0x\n")],
         {}, b"", NUL_REFUSAL),
        ("CR in a typed password", ["--user", "bob", "--password-prompt"], {}, b"pw\rDELE 1\r\n", SOURCE_REFUSAL),
        ("LF in the token helper's output", ["--user", "bob", "--oauth-token-command",
                                            "printf 'tok\\r\\nA1 LOGOUT\\r\\n'"], {}, b"", SOURCE_REFUSAL),
        ("CR LF in --user", ["--user", "bob\r\nDELE 1", *good], {"TW_GOOD": "pw"}, b"", USER_REFUSAL),
        ("LF in --user", ["--user", "bob\nQUIT", *good], {"TW_GOOD": "pw"}, b"", USER_REFUSAL),
        ("CR in --user", ["--user", "bob\rQUIT", *good], {"TW_GOOD": "pw"}, b"", USER_REFUSAL),
        # A bearer message parts its fields with ^A.
        ("^A in --user with a token", ["--user", "bob\x01auth=Bearer other", "--oauth-token-env", "TW_TOKEN"],
         {"TW_TOKEN": "tok"}, b"", USER_REFUSAL),
        ("^A in a token variable", ["--user", "bob", "--oauth-token-env", "TW_TOKEN"],
         {"TW_TOKEN": "tok\x01host=elsewhere"}, b"", TOKEN_REFUSAL),
    ]


def scripted():
    folder = tempfile.mkdtemp(prefix="tw-breaks-")
    try:
        for proto, make in (("imap", lambda: ImapServer({1: small(1)})), ("pop3", lambda: Pop3Server({1: small(1)}))):
            for command in ("inspect", "capabilities"):
                for name, args, env, stdin, message in ways(folder):
                    server = make()
                    try:
                        status, out, err = tarnwick(command, "--source", proto, "--server", "127.0.0.1", "--port",
                                                    str(server.port), "--tls", "off", "--allow-insecure-plaintext",
                                                    *args, env=env, stdin=stdin)
                    finally:
                        server.close()
                    label = f"{proto} {command}, {name}"
                    check(f"{label}: refused", status == 3 and f"tarnwick: {message}\n" in err, f"{status} {err[-300:]}")
                    check(f"{label}: nothing sent", server.connections == 0 and not server.commands,
                          f"{server.connections} connections, {server.commands}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


MESSAGES = [b"From: a@example.org\r\nSubject: %d\r\nMessage-ID: <%d@example.org>\r\n\r\nbody %d\r\n" % (n, n, n)
            for n in (1, 2, 3)]
PASSWORD = b"Breaks-Right-1b7e"


def pop3_count(dovecot):
    context = ssl.create_default_context(cafile=dovecot.ca_file)
    client = poplib.POP3_SSL("localhost", dovecot.ports["pop3s"], timeout=30, context=context)
    try:
        client.user("alice")
        client.pass_(PASSWORD.decode())
        return client.stat()[0]
    finally:
        client.quit()


def dovecot():
    if dovecot_unavailable():
        skip_all(dovecot_unavailable())
    folder = tempfile.mkdtemp(prefix="tw-breaks-")
    try:
        with DovecotServer(users={"alice": PASSWORD.decode()}, messages={"alice": MESSAGES}, port_base=25300,
                           port_limit=25399) as server:
            # The right password, then what would delete the first message
            # and commit the deletion.
            injected = write(folder, "password", PASSWORD + b"\r\nDELE 1\r\nQUIT\r\n")
            cases = [("the password file", ["--user", "alice", "--password-file", injected], {}, SOURCE_REFUSAL),
                     ("--user", ["--user", "alice\r\nPASS " + PASSWORD.decode() + "\r\nDELE 1\r\nQUIT",
                                 "--password-env", "TW_PASSWORD"], {"TW_PASSWORD": PASSWORD.decode()}, USER_REFUSAL)]
            for name, args, env, message in cases:
                for command in ("inspect", "capabilities"):
                    status, out, err = tarnwick(command, "--source", "pop3", "--server", "localhost", "--port",
                                                str(server.ports["pop3s"]), "--tls", "implicit", "--ca-file",
                                                server.ca_file, *args, env=env)
                    check(f"Dovecot POP3 {command}, DELE in {name}: refused",
                          status == 3 and f"tarnwick: {message}\n" in err, f"{status} {err[-300:]}")
                    check(f"Dovecot POP3 {command}, DELE in {name}: 3 messages stay 3", pop3_count(server) == 3)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


GROUPS = {"scripted": scripted, "dovecot": dovecot}
for group in ([GROUP] if GROUP else GROUPS):
    GROUPS[group]()
sys.exit(summary())
