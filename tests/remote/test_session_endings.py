"""Every ending of a session whose stream is in step is a client's own: a
refused login is followed by LOGOUT (IMAP) or QUIT (POP3), for the message
source and for the probe; a probe whose CAPABILITY or CAPA is refused logs
out too; and a POP3 message over --max-message-bytes is read through to
its terminating line, fails its record alone, and the next message comes on
the same connection, with one login for the run.

Usage: test_session_endings.py TARNWICK
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from small_servers import ImapServer, Listener, Pop3Server, runner, sized, small  # noqa: E402
from tw import check, finish  # noqa: E402

run = runner(sys.argv[1])
LOGIN = ["--user", "alice", "--password-env", "TW_PASSWORD", "--allow-insecure-plaintext"]
TOKEN = ["--user", "alice", "--oauth-token-env", "TW_TOKEN", "--allow-insecure-plaintext"]
ENV = {"TW_PASSWORD": "not-the-password", "TW_TOKEN": "not-the-token"}
BEARER = (b"OAUTHBEARER", b"XOAUTH2")
DENIED = "Remote transfer failed: Login denied"


def remote(command, protocol, server, *args):
    try:
        return run(command, "--source", protocol, "--server", "127.0.0.1", "--port", str(server.port), "--tls", "off",
                   *args, env=ENV)
    finally:
        server.close()


def verbs(server):
    return [c.split(b" ")[1].upper() if server_is_imap(server) and b" " in c else c.split(b" ")[0].upper()
            for c in server.commands]


def server_is_imap(server):
    return isinstance(server, (ImapServer, RefusingImapProbe))


class RefusingImapProbe:
    """Answers the CAPABILITY of the connection's set-up, then refuses every
    later one with BAD."""

    def __init__(self):
        self.commands = []
        self.capabilities = 0
        self.server = Listener(self.talk)
        self.port = self.server.port

    def talk(self, conn, reader):
        conn.sendall(b"* OK imap ready\r\n")
        for line in reader:
            line = line.rstrip(b"\r\n")
            self.commands.append(line)
            tag, _, command = line.partition(b" ")
            verb = command.split(b" ")[0].upper()
            if verb == b"CAPABILITY":
                self.capabilities += 1
                if self.capabilities == 1:
                    conn.sendall(b"* CAPABILITY IMAP4rev1\r\n" + tag + b" OK done\r\n")
                else:
                    conn.sendall(tag + b" BAD not now\r\n")
            elif verb == b"LOGIN":
                conn.sendall(tag + b" OK logged in\r\n")
            elif verb == b"LOGOUT":
                conn.sendall(b"* BYE\r\n" + tag + b" OK bye\r\n")
                return
            else:
                conn.sendall(tag + b" BAD what\r\n")

    def close(self):
        self.server.close()


class RefusingPop3Bearer:
    """Offers both bearer mechanisms and refuses every AUTH."""

    def __init__(self):
        self.commands = []
        self.server = Listener(self.talk)
        self.port = self.server.port

    def talk(self, conn, reader):
        conn.sendall(b"+OK pop3 ready\r\n")
        for line in reader:
            words = line.rstrip(b"\r\n").split(b" ")
            verb = words[0].upper()
            self.commands.append(b"AUTH " + words[1].upper() if verb == b"AUTH" else verb)
            if verb == b"CAPA":
                conn.sendall(b"+OK\r\nSASL " + b" ".join(BEARER) + b"\r\n.\r\n")
            elif verb == b"AUTH":
                conn.sendall(b"-ERR [AUTH] Authentication failed.\r\n")
            elif verb == b"QUIT":
                conn.sendall(b"+OK bye\r\n")
                return
            else:
                conn.sendall(b"-ERR what\r\n")

    def close(self):
        self.server.close()


class RefusingPop3Probe(Pop3Server):
    """CAPA answered at the set-up, then -ERR."""

    def __init__(self):
        self.capas = 0
        super().__init__({1: small(1)})

    def capa(self):
        self.capas += 1
        return super().capa() if self.capas == 1 else b"-ERR not now\r\n"


# name, command, protocol, server, arguments, the error, the verb that ends it
CASES = [
    ("IMAP source, login refused", "inspect", "imap", lambda: ImapServer({1: small(1)}, refuse_login=True), LOGIN,
     DENIED, b"LOGOUT"),
    ("IMAP source, every mechanism refused", "inspect", "imap",
     lambda: ImapServer({1: small(1)}, mechanisms=(b"PLAIN",), password=b"other", login_disabled=True), LOGIN,
     DENIED, b"LOGOUT"),
    ("POP3 source, login refused", "inspect", "pop3", lambda: Pop3Server({1: small(1)}, refuse_login=True), LOGIN,
     DENIED, b"QUIT"),
    ("POP3 source, one message, login refused", "inspect", "pop3",
     lambda: Pop3Server({1: small(1)}, refuse_login=True), LOGIN + ["--message", "1"], DENIED, b"QUIT"),
    ("IMAP probe, login refused", "capabilities", "imap", lambda: ImapServer({1: small(1)}, refuse_login=True), LOGIN,
     DENIED, b"LOGOUT"),
    ("POP3 probe, login refused", "capabilities", "pop3", lambda: Pop3Server({1: small(1)}, refuse_login=True), LOGIN,
     DENIED, b"QUIT"),
    ("IMAP source, token refused", "inspect", "imap",
     lambda: ImapServer({1: small(1)}, mechanisms=BEARER, refuse={m: b"[AUTHENTICATIONFAILED] no" for m in BEARER}),
     TOKEN, DENIED, b"LOGOUT"),
    ("IMAP probe, token refused", "capabilities", "imap",
     lambda: ImapServer({1: small(1)}, mechanisms=BEARER, refuse={m: b"[AUTHENTICATIONFAILED] no" for m in BEARER}),
     TOKEN, DENIED, b"LOGOUT"),
    ("POP3 source, token refused", "inspect", "pop3", RefusingPop3Bearer, TOKEN, DENIED, b"QUIT"),
    ("POP3 probe, token refused", "capabilities", "pop3", RefusingPop3Bearer, TOKEN, DENIED, b"QUIT"),
    ("IMAP probe, CAPABILITY refused", "capabilities", "imap", RefusingImapProbe, LOGIN,
     "Remote transfer failed: Quote command returned error", b"LOGOUT"),
    ("IMAP probe without login, CAPABILITY refused", "capabilities", "imap", RefusingImapProbe, ["--auth", "none"],
     "Remote transfer failed: Quote command returned error", b"LOGOUT"),
    ("POP3 probe, CAPA refused", "capabilities", "pop3", RefusingPop3Probe, LOGIN,
     "Remote transfer failed: Weird server reply", b"QUIT"),
]

for name, command, protocol, make, args, error, ending in CASES:
    server = make()
    status, out, err = remote(command, protocol, server, *args)
    check(f"{name}: fails with its error", status == 3 and f"tarnwick: {error}" in err, err)
    seen = verbs(server)
    check(f"{name}: the server sees {ending.decode()} last", seen[-1:] == [ending], seen)
    if args is TOKEN:
        # Both bearer mechanisms, in their order, before the ending.
        tried = [c for c in (server.logins if isinstance(server, ImapServer) else server.commands) if b"AUTH" in c or c in BEARER]
        check(f"{name}: both mechanisms tried", [t.split(b" ")[-1] for t in tried] == list(BEARER), tried)

# A POP3 message over the limit: the next one on the same connection.
server = Pop3Server({1: small(1), 2: sized(2, 6000), 3: small(3)})
status, out, err = remote("inspect", "pop3", server, *LOGIN, "--max-message-bytes", "2000", "--continue-on-error",
                          "--format", "jsonl")
records = [json.loads(line) for line in out.splitlines() if line.strip()]
errors = [r.get("error") for r in records]
check("over-size: the run ends with the failed record", status == 3 and len(records) == 3, err)
check("over-size: that record fails alone", errors[:1] == [None] and errors[2:] == [None] and
      "Remote response exceeds configured maximum size" in (errors[1] or "") if len(errors) == 3 else False, errors)
check("over-size: one connection, one login", server.connections == 1 and server.commands.count(b"PASS") == 1,
      (server.connections, server.commands))
check("over-size: the messages after it read", server.commands.count(b"RETR") == 3 and server.commands[-1:] == [b"QUIT"],
      server.commands)

finish()
