"""The password login against small servers of the test's own: which
mechanisms are tried, in which order, and what follows a refusal. A password
goes only to PLAIN, LOGIN and CRAM-MD5, whatever else is offered first; a
mechanism answered NO is followed by the next, then by the LOGIN command
unless the server disabled it; a NO that says the password itself was
checked ends the login. POP3 tries APOP when the greeting offers it, USER
and PASS once after that, then the SASL mechanisms CAPA lists; a reply past
APOP that says the credentials are wrong ([AUTH]) ends the login.

Usage: test_login_mechanisms.py TARNWICK
"""
import hashlib
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from small_servers import ImapServer, Pop3Server, runner, small  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from tw import check, summary  # noqa: E402

tarnwick = runner(sys.argv[1])
PASSWORD = b"pa\"ss\\w0rd"
DENIED = "tarnwick: Remote transfer failed: Login denied\n"
NOT_HERE = b"[CANNOT] not for this account"


def run(server, proto, *args, password=PASSWORD, user="alice@test"):
    try:
        return tarnwick("inspect", "--source", proto, "--server", "127.0.0.1", "--port", str(server.port),
                        "--tls", "off", "--allow-insecure-plaintext", "--user", user,
                        "--password-env", "TW_PASSWORD", "--format", "json", *args,
                        env={"TW_PASSWORD": password.decode("utf-8", "surrogateescape")})
    finally:
        server.close()


def fetched(out):
    try:
        return [r.get("raw_sha256") for r in json.loads(out)]
    except ValueError:
        return None


ONE = [hashlib.sha256(small(1)).hexdigest()]

# name, server, the logins tried in order, whether the run logs in
IMAP_CASES = [
    ("GSSAPI and EXTERNAL offered first", lambda: ImapServer({1: small(1)}, password=PASSWORD,
     mechanisms=(b"GSSAPI", b"EXTERNAL", b"XOAUTH2", b"LOGIN", b"PLAIN")), [b"PLAIN"], True),
    ("PLAIN refused, LOGIN next", lambda: ImapServer({1: small(1)}, password=PASSWORD,
     mechanisms=(b"PLAIN", b"LOGIN", b"CRAM-MD5"), refuse={b"PLAIN": NOT_HERE}), [b"PLAIN", b"LOGIN"], True),
    ("CRAM-MD5 alone", lambda: ImapServer({1: small(1)}, password=PASSWORD, mechanisms=(b"GSSAPI", b"CRAM-MD5")),
     [b"CRAM-MD5"], True),
    ("every mechanism refused, the LOGIN command", lambda: ImapServer(
        {1: small(1)}, password=PASSWORD, mechanisms=(b"GSSAPI", b"PLAIN", b"CRAM-MD5"),
        refuse={b"PLAIN": NOT_HERE, b"CRAM-MD5": b"[AUTHENTICATIONFAILED] no secret for CRAM-MD5"}),
     [b"PLAIN", b"CRAM-MD5", b"LOGIN"], True),
    ("every mechanism refused, LOGINDISABLED", lambda: ImapServer(
        {1: small(1)}, password=PASSWORD, mechanisms=(b"PLAIN", b"LOGIN"), login_disabled=True,
        refuse={b"PLAIN": NOT_HERE, b"LOGIN": NOT_HERE}), [b"PLAIN", b"LOGIN"], False),
    ("the password refused ends the login", lambda: ImapServer(
        {1: small(1)}, password=b"another", mechanisms=(b"PLAIN", b"LOGIN", b"CRAM-MD5")), [b"PLAIN"], False),
    ("no mechanism, the LOGIN command", lambda: ImapServer({1: small(1)}, password=PASSWORD), [b"LOGIN"], True),
]


def imap_cases():
    for name, make, tried, logs_in in IMAP_CASES:
        server = make()
        status, out, err = run(server, "imap")
        check(f"IMAP {name}: the logins tried", server.logins == tried, server.logins)
        if logs_in:
            check(f"IMAP {name}: logged in and fetched", status == 0 and fetched(out) == ONE, f"{status} {err[-300:]}")
        else:
            check(f"IMAP {name}: refused as a failed source", status == 3 and err.endswith(DENIED)
                  and "attempted=0" in err, err[-300:])
        check(f"IMAP {name}: one connection", server.connections == 1, server.connections)


def imap_password_bytes():
    # A password with bytes a quoted string cannot hold goes as a literal.
    password = "pässword\u00a0x".encode()
    server = ImapServer({1: small(1)}, password=password)
    status, out, err = run(server, "imap", password=password)
    check("IMAP 8-bit password: the LOGIN command carries it whole", status == 0 and fetched(out) == ONE,
          f"{status} {err[-300:]}")


def imap_token():
    # A token goes to the bearer mechanisms only, never to GSSAPI.
    server = ImapServer({1: small(1)}, mechanisms=(b"GSSAPI", b"PLAIN", b"XOAUTH2"))
    try:
        status, out, err = tarnwick("inspect", "--source", "imap", "--server", "127.0.0.1", "--port",
                                    str(server.port), "--tls", "off", "--allow-insecure-plaintext", "--user",
                                    "alice@test", "--oauth-token-env", "TW_TOKEN", "--format", "json",
                                    env={"TW_TOKEN": "ya29.token"})
    finally:
        server.close()
    check("IMAP token: XOAUTH2 alone", server.logins == [b"XOAUTH2"] and status == 0 and fetched(out) == ONE,
          f"{server.logins} {status} {err[-300:]}")


STAMP = b"<13435.1797535318@vm>"
# name, server, the commands of the login in order, whether the run logs in
POP3_CASES = [
    ("APOP refused, USER and PASS once", lambda: Pop3Server({1: small(1)}, timestamp=STAMP, refuse_apop=True,
     password=PASSWORD), [b"APOP", b"USER", b"PASS"], True),
    ("APOP taken", lambda: Pop3Server({1: small(1)}, timestamp=STAMP), [b"APOP"], True),
    ("no timestamp, USER and PASS", lambda: Pop3Server({1: small(1)}, password=PASSWORD), [b"USER", b"PASS"], True),
    ("PASS refused, SASL next", lambda: Pop3Server({1: small(1)}, timestamp=STAMP, refuse_apop=True,
     refuse_login=b"-ERR USER and PASS are not for this account", sasl=(b"GSSAPI", b"PLAIN"), password=PASSWORD),
     [b"APOP", b"USER", b"PASS", b"AUTH PLAIN"], True),
    ("USER not listed, SASL LOGIN", lambda: Pop3Server({1: small(1)}, user=False, sasl=(b"LOGIN",), password=PASSWORD),
     [b"AUTH LOGIN"], True),
    # A reply that says the credentials are wrong ([AUTH], RFC 3206) ends the
    # login; only APOP's is followed by USER and PASS, since a server need
    # not keep the secret APOP is checked against.
    ("the password refused ends the login", lambda: Pop3Server({1: small(1)}, timestamp=STAMP, refuse_apop=True,
     sasl=(b"PLAIN", b"LOGIN"), password=b"another"), [b"APOP", b"USER", b"PASS"], False),
    ("[auth] in lower case ends the login", lambda: Pop3Server({1: small(1)}, refuse_login=b"-err [auth] no",
     sasl=(b"PLAIN",)), [b"USER", b"PASS"], False),
    ("SASL PLAIN refused with [AUTH] ends the login", lambda: Pop3Server(
        {1: small(1)}, user=False, sasl=(b"PLAIN", b"LOGIN"), password=b"another"), [b"AUTH PLAIN"], False),
    ("every way refused", lambda: Pop3Server({1: small(1)}, timestamp=STAMP, refuse_apop=True,
     refuse_login=b"-ERR [SYS/TEMP] try later", sasl=(b"PLAIN",), password=b"another"),
     [b"APOP", b"USER", b"PASS", b"AUTH PLAIN"], False),
]
LOGIN_COMMANDS = (b"APOP", b"USER", b"PASS", b"AUTH")


def pop3_cases():
    for name, make, tried, logs_in in POP3_CASES:
        for args in ([], ["--message", "1"]):
            server = make()
            status, out, err = run(server, "pop3", *args)
            label = f"POP3 {name}{' (--message 1)' if args else ''}"
            login = [c for c in server.commands if c.split(b" ")[0] in LOGIN_COMMANDS]
            check(f"{label}: the login commands", login == tried, server.commands)
            if logs_in:
                check(f"{label}: logged in and fetched", status == 0 and fetched(out) == ONE,
                      f"{status} {err[-300:]}")
            else:
                # A refused login is the source's failure, with or without
                # a listing before the message.
                check(f"{label}: refused as a failed source", status == 3 and err.endswith(DENIED)
                      and "attempted=0" in err, err[-300:])
            check(f"{label}: one connection", server.connections == 1, server.connections)


def main():
    imap_cases()
    imap_password_bytes()
    imap_token()
    pop3_cases()
    return summary()


if __name__ == "__main__":
    sys.exit(main())
