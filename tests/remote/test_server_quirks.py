"""Remote sources against small servers of the test's own that behave as
real servers do at the edges: a folder whose UID SEARCH answer is one line
of over 1 MiB, RFC822.SIZE values that are off by a byte, a POP3 message cut
off mid-transfer, a server that echoes the client's SASL data back, listings
that fail, and a password as long as a secret may be.

Usage: test_server_quirks.py TARNWICK
"""
import base64
import hashlib
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from tw import check, summary  # noqa: E402

TARNWICK = sys.argv[1]


def sha(raw):
    return hashlib.sha256(raw).hexdigest()


def small(n):
    return b"From: a@example.org\r\nSubject: note %d\r\n\r\nText %d.\r\n" % (n, n)


def large(n):
    """Exactly 1 MiB, read in ranges."""
    head = b"From: a@example.org\r\nSubject: large %d\r\n\r\n" % n
    line = b"q" * 78 + b"\r\n"
    raw = head + line * ((1048576 - len(head)) // len(line) - 1)
    return raw + b"z" * (1048576 - len(raw) - 2) + b"\r\n"


class Listener:
    def __init__(self, talk):
        self.talk = talk
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.run, args=(conn,), daemon=True).start()

    def run(self, conn):
        with conn:
            try:
                conn.settimeout(30)
                self.talk(conn, conn.makefile("rb"))
            except OSError:
                pass

    def close(self):
        self.listener.close()


class ImapServer:
    """Answers one command at a time, in the order they come (the client may
    send several before reading).

    messages: uid -> raw; size_skew: uid -> what RFC822.SIZE is off by;
    empty_range: how a range past the end is answered ({0} or "")."""

    def __init__(self, messages, uids=None, size_skew=None, mechanisms=(), echo=False, empty_range=b"{0}"):
        self.messages = messages
        self.uids = uids if uids is not None else sorted(messages)
        self.size_skew = size_skew or {}
        self.mechanisms = mechanisms
        self.echo = echo
        self.empty_range = empty_range
        self.commands = []
        self.sasl = []
        self.server = Listener(self.talk)
        self.port = self.server.port

    def capability(self):
        return b"IMAP4rev1 SASL-IR" + b"".join(b" AUTH=" + m for m in self.mechanisms)

    def talk(self, conn, reader):
        conn.sendall(b"* OK small imap ready\r\n")
        for line in reader:
            line = line.rstrip(b"\r\n")
            self.commands.append(line)
            tag, _, command = line.partition(b" ")
            words = command.split(b" ")
            verb = words[0].upper()
            if verb == b"CAPABILITY":
                conn.sendall(b"* CAPABILITY " + self.capability() + b"\r\n" + tag + b" OK done\r\n")
            elif verb == b"LOGIN":
                conn.sendall(tag + b" OK logged in\r\n")
            elif verb == b"AUTHENTICATE":
                data = words[2] if len(words) > 2 else None
                if data is None:
                    conn.sendall(b"+ \r\n")
                    data = reader.readline().rstrip(b"\r\n")
                self.sasl.append(data)
                if self.echo:
                    conn.sendall(b"* OK you said " + data + b"\r\n" + b"* NO [ALERT] " + data + b" is odd\r\n")
                conn.sendall(tag + b" OK authenticated\r\n")
            elif verb == b"EXAMINE":
                if words[1].strip(b'"') != b"INBOX":
                    conn.sendall(tag + b" NO Mailbox doesn't exist\r\n")
                else:
                    conn.sendall(b"* %d EXISTS\r\n" % len(self.uids) + tag + b" OK [READ-ONLY] done\r\n")
            elif verb == b"UID" and words[1].upper() == b"SEARCH":
                if words[2:] != [b"ALL"]:
                    conn.sendall(tag + b" BAD Error in IMAP command: unknown search key\r\n")
                else:
                    conn.sendall(b"* SEARCH " + b" ".join(b"%d" % u for u in self.uids) + b"\r\n" + tag + b" OK done\r\n")
            elif verb == b"UID" and words[1].upper() == b"FETCH":
                conn.sendall(self.fetch(tag, int(words[2]), command))
            elif verb == b"LOGOUT":
                conn.sendall(b"* BYE\r\n" + tag + b" OK bye\r\n")
                return
            else:
                conn.sendall(tag + b" BAD what\r\n")

    def fetch(self, tag, uid, command):
        raw = self.messages.get(uid, small(uid))
        if b"BODYSTRUCTURE" in command:
            size = len(raw) + self.size_skew.get(uid, 0)
            return (b'* 1 FETCH (UID %d FLAGS (\\Seen) INTERNALDATE "01-Jan-2024 10:00:00 +0000" RFC822.SIZE %d '
                    b'ENVELOPE (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL) BODYSTRUCTURE ("text" "plain" NIL NIL NIL '
                    b'"7bit" %d 3 NIL NIL NIL NIL))\r\n' % (uid, size, size) + tag + b" OK done\r\n")
        match = re.search(rb"BODY\.PEEK\[\]<(\d+)\.(\d+)>", command)
        if match:
            offset, length = int(match.group(1)), int(match.group(2))
            piece = raw[offset:offset + length]
            value = b"{%d}\r\n" % len(piece) + piece if piece else self.empty_range
            if value == b"{0}":
                value = b"{0}\r\n"
            return b"* 1 FETCH (UID %d BODY[]<%d> " % (uid, offset) + value + b")\r\n" + tag + b" OK done\r\n"
        return b"* 1 FETCH (UID %d BODY[] {%d}\r\n" % (uid, len(raw)) + raw + b")\r\n" + tag + b" OK done\r\n"

    def close(self):
        self.server.close()


def dot_stuffed(raw):
    lines = raw.split(b"\r\n")
    return b"\r\n".join(b"." + line if line.startswith(b".") else line for line in lines)


class Pop3Server:
    """messages: number -> raw; cut: the message whose RETR stops after 18
    bytes, the connection closed with no terminating line."""

    def __init__(self, messages, cut=None, refuse_uidl=False):
        self.messages = messages
        self.cut = cut
        self.refuse_uidl = refuse_uidl
        self.server = Listener(self.talk)
        self.port = self.server.port

    def talk(self, conn, reader):
        conn.sendall(b"+OK small pop3 ready\r\n")
        for line in reader:
            words = line.rstrip(b"\r\n").split(b" ")
            verb = words[0].upper()
            if verb == b"CAPA":
                conn.sendall(b"+OK\r\nUIDL\r\nTOP\r\n.\r\n")
            elif verb == b"UIDL" and self.refuse_uidl:
                conn.sendall(b"-ERR not today\r\n")
            elif verb == b"UIDL":
                conn.sendall(b"+OK\r\n" + b"".join(b"%d uid-%d\r\n" % (n, n) for n in sorted(self.messages)) + b".\r\n")
            elif verb in (b"RETR", b"TOP"):
                n = int(words[1])
                raw = self.messages[n]
                if n == self.cut:
                    conn.sendall(b"+OK %d octets\r\n" % len(raw) + raw[:18])
                    return
                conn.sendall(b"+OK %d octets\r\n" % len(raw) + dot_stuffed(raw) + b".\r\n")
            elif verb == b"QUIT":
                conn.sendall(b"+OK bye\r\n")
                return
            else:
                conn.sendall(b"+OK\r\n")

    def close(self):
        self.server.close()


def tarnwick(*args, env=None, timeout=120):
    proc = subprocess.run([TARNWICK, *args, "--timeout", "30"], capture_output=True, timeout=timeout,
                          env=dict(os.environ, **(env or {})))
    return proc.returncode, proc.stdout, proc.stderr.decode(errors="replace")


def remote(proto, port, command, *args, **kwargs):
    return tarnwick(command, "--source", proto, "--server", "127.0.0.1", "--port", str(port), "--tls", "off", *args, **kwargs)


def against(server, proto, command, *args, **kwargs):
    """Runs one command against a server of the test's own, then stops it."""
    try:
        return remote(proto, server.port, command, *args, **kwargs)
    finally:
        server.close()


def json_records(out):
    try:
        return json.loads(out)
    except ValueError:
        return None


def large_folder():
    # 200,000 UIDs with gaps: a SEARCH line of about 1.4 MiB.
    uids = [3 * n + 1 for n in range(200000)]
    status, out, err = against(ImapServer({}, uids=uids), "imap",
                               "inspect", "--auth", "none", "--format", "json",
                               "--records", "1,100000,200000")
    recs = json_records(out) or []
    check("large folder: listed", status == 0 and [r.get("source_key") for r in recs]
          == [f"UID={uids[0]}", f"UID={uids[99999]}", f"UID={uids[199999]}"], f"{status} {err[-300:]}")
    check("large folder: read", all(r.get("raw_sha256") == sha(small(int(r["source_key"][4:]))) for r in recs), recs)

    # The listing is still bounded: a limit below its line fails the run.
    status, out, err = against(ImapServer({}, uids=uids), "imap",
                               "inspect", "--auth", "none", "--format", "json",
                               "--max-message-bytes", "1000000")
    check("large folder: over the limit", status == 3 and "Remote response exceeds configured maximum size" in err,
          f"{status} {err[-300:]}")


def approximate_sizes():
    messages = {1: large(1), 2: large(2), 3: large(3)}
    for raw in messages.values():
        assert len(raw) == 1048576
    # One byte too small, one byte too large, a size that says half; the
    # empty range past the end answered both ways servers answer it.
    for empty in (b"{0}", b'""'):
        status, out, err = against(ImapServer(messages, size_skew={1: -1, 2: 1, 3: -524288}, empty_range=empty), "imap",
                                   "inspect", "--auth", "none", "--format", "json")
        recs = json_records(out) or []
        name = "approximate size, empty range " + empty.decode()
        check(name + ": every record", status == 0 and len(recs) == 3, f"{status} {err[-300:]}")
        for rec in recs:
            uid = int(rec["source_key"][4:])
            check(f"{name}: UID {uid} whole", rec.get("raw_sha256") == sha(messages[uid]) and not rec.get("error"),
                  f"{rec.get('raw_size')} {rec.get('error')}")

    # The message is still bounded, whatever its size said.
    status, out, err = against(ImapServer({1: large(1)}, size_skew={1: -500000}), "imap",
                               "inspect", "--auth", "none", "--format", "json",
                               "--continue-on-error", "--max-message-bytes", "1000000")
    recs = json_records(out) or []
    check("approximate size: over the limit", status == 3 and len(recs) == 1
          and recs[0].get("error") == "IMAP message exceeds configured maximum size", recs)


def cut_pop3():
    messages = {1: small(1) + b".dot line\r\n..\r\n", 2: small(2), 3: small(3)}
    server = Pop3Server(messages, cut=2)
    try:
        status, out, err = remote("pop3", server.port, "inspect", "--auth", "none", "--format", "json",
                                  "--continue-on-error")
        status_stop, out_stop, err_stop = remote("pop3", server.port, "inspect", "--auth", "none", "--format", "json",
                                                 "--message", "2")
    finally:
        server.close()
    recs = json_records(out) or []
    by_key = {r.get("source_key"): r for r in recs}
    check("cut POP3: status", status == 3 and len(recs) == 3, f"{status} {err[-300:]}")
    cut = by_key.get("uid-2", {})
    check("cut POP3: failed record", cut.get("error") == "POP3 message was cut off before its end"
          and not cut.get("raw_size"), cut)
    for n in (1, 3):
        rec = by_key.get(f"uid-{n}", {})
        check(f"cut POP3: message {n} read", rec.get("raw_sha256") == sha(messages[n]) and not rec.get("error"),
              f"{rec.get('raw_size')} {rec.get('error')}")
    check("cut POP3: alone it fails the run", status_stop == 3 and "POP3 message was cut off before its end" in err_stop,
          f"{status_stop} {err_stop}")


def echoed_sasl():
    user, password, token = "alice", "Echo-Pass-7f3", "ya29.Echo-Token-c41"
    plain = base64.b64encode(b"\0" + user.encode() + b"\0" + password.encode())
    cases = [("PLAIN", ["--password-env", "TW_SECRET"], password, [plain]),
             ("XOAUTH2", ["--oauth-token-env", "TW_SECRET"], token,
              [base64.b64encode(b"user=%s\x01auth=Bearer %s\x01\x01" % (user.encode(), token.encode()))]),
             ("OAUTHBEARER", ["--oauth-token-env", "TW_SECRET"], token, [])]
    for mechanism, secret_args, secret, forms in cases:
        server = ImapServer({}, mechanisms=(mechanism.encode(),), echo=True)
        try:
            runs = [remote("imap", server.port, "capabilities", "--allow-insecure-plaintext", "--user", user,
                           *secret_args, *extra, env={"TW_SECRET": secret})
                    for extra in (["--format", "json", "--verbose-protocol"], ["--format", "text", "--verbose-protocol"],
                                  ["--format", "json"])]
        finally:
            server.close()
        sent = server.sasl
        check(f"echo {mechanism}: the mechanism was used", len(sent) == 3, server.commands)
        if mechanism == "OAUTHBEARER":
            forms = sent[:1]
            check("echo OAUTHBEARER: carries the token", sent and token.encode() in base64.b64decode(sent[0]), sent)
        else:
            check(f"echo {mechanism}: the form sent", sent[:1] == forms, sent)
        for status, out, err in runs:
            check(f"echo {mechanism}: probe ran", status == 0, err)
            shown = out + err.encode()
            check(f"echo {mechanism}: echoed data masked", forms and not any(f in shown for f in forms)
                  and secret.encode() not in shown, shown[-600:])
        check(f"echo {mechanism}: the echo is shown, masked", b"you said ********" in runs[0][1]
              and b"you said ********" in runs[1][1], runs[1][1][-400:])


def failed_listing():
    cases = [("search", ["--search", "BOGUS"], "Remote transfer failed: Quote command returned error"),
             ("folder", ["--folder", "Missing"], "Remote transfer failed: Quote command returned error")]
    for name, extra, message in cases:
        for fmt in ("json", "xml", "jsonl"):
            status, out, err = against(ImapServer({1: small(1)}), "imap",
                                       "inspect", "--auth", "none", "--format", fmt, *extra)
            label = f"failed listing ({name}, {fmt})"
            check(label + ": status and error", status == 3 and err == f"tarnwick: {message}\n", f"{status} {err!r}")
            check(label + ": framing left open", b"]" not in out and b"</" not in out, out)
    status, out, err = against(Pop3Server({1: small(1)}, refuse_uidl=True), "pop3",
                               "inspect", "--auth", "none", "--format", "json")
    check("failed POP3 listing", status == 3 and err == "tarnwick: Remote transfer failed: Weird server reply\n"
          and b"]" not in out, f"{status} {err!r} {out!r}")


def long_password():
    base = tempfile.mkdtemp(prefix="tw-quirks-")
    path = os.path.join(base, "password")
    with open(path, "wb") as f:
        f.write(b"p" * 65536)
    for mechanisms in ((), (b"PLAIN",)):
        status, out, err = against(ImapServer({1: small(1)}, mechanisms=mechanisms), "imap",
                                   "inspect", "--allow-insecure-plaintext", "--user", "alice",
                                   "--password-file", path, "--format", "json")
        name = "64 KiB password" + (" (AUTH=PLAIN)" if mechanisms else " (LOGIN)")
        check(name + ": the real reason", status == 3 and "Out of memory" not in err
              and "login line is longer than" in err, f"{status} {err[-300:]}")
    os.remove(path)
    os.rmdir(base)


def main():
    large_folder()
    approximate_sizes()
    cut_pop3()
    echoed_sasl()
    failed_listing()
    long_password()
    return summary()


if __name__ == "__main__":
    sys.exit(main())
