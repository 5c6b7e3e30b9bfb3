"""Keywords that hold a `[` (Dovecot takes `UID STORE n +FLAGS (a[b)`), on a
message of 1.2 MB and on small ones, against a Dovecot of the test's own:
each record's flags, INTERNALDATE and RFC822.SIZE are those imaplib reads
on a connection of its own, its bytes are the message stored, and the
large one is read in ranges (a relay between the tool and the server's
plaintext port counts the commands).

Usage: test_dovecot_keywords.py TARNWICK
"""
import hashlib
import imaplib
import json
import os
import re
import socket
import ssl
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dovecot_fixture import DovecotServer, dovecot_unavailable  # noqa: E402
from small_servers import sized, small  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from tw import check, skip_all, summary  # noqa: E402

TARNWICK = sys.argv[1]
PASSWORD = "Bracket-Keyword-pw"
RAWS = [small(1), sized(2, 1200000), small(3)]
# UID -> the keywords stored on it.
KEYWORDS = {1: b"x[", 2: b"a[b $label[1 BODY[x", 3: b"k[ \\Flagged"}


class Relay:
    """Passes a connection through to `port`, keeping what the client sent."""

    def __init__(self, port):
        self.target = port
        self.sent = []
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.target))
            threading.Thread(target=self.pipe, args=(client, server, True), daemon=True).start()
            threading.Thread(target=self.pipe, args=(server, client, False), daemon=True).start()

    def pipe(self, source, sink, keep):
        try:
            while True:
                data = source.recv(1 << 16)
                if not data:
                    break
                if keep:
                    self.sent.append(data)
                sink.sendall(data)
        except OSError:
            pass
        for end in (source, sink):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.listener.close()


def server_view(dovecot):
    """uid -> (flags, date, size) as imaplib reads them."""
    client = imaplib.IMAP4_SSL("localhost", dovecot.ports["imaps"],
                               ssl_context=ssl.create_default_context(cafile=dovecot.ca_file))
    client.login("alice", PASSWORD)
    try:
        client.select("INBOX")
        for uid, keywords in KEYWORDS.items():
            typ, data = client.uid("STORE", str(uid), "+FLAGS", "(" + keywords.decode() + ")")
            check(f"UID {uid}: the server took the keywords", typ == "OK", data)
        client.select("INBOX", readonly=True)
        typ, data = client.uid("FETCH", "1:*", "(UID FLAGS INTERNALDATE RFC822.SIZE)")
        view = {}
        for line in data:
            line = line if isinstance(line, bytes) else b""
            uid = int(re.search(rb"UID (\d+)", line).group(1))
            flags = sorted(f.decode() for f in imaplib.ParseFlags(line))
            date = re.search(rb'INTERNALDATE "([^"]*)"', line).group(1).decode()
            size = re.search(rb"RFC822\.SIZE (\d+)", line).group(1).decode()
            view[uid] = (flags, date, size)
        return view
    finally:
        client.logout()


def main():
    reason = dovecot_unavailable()
    if reason:
        skip_all(reason)
    with DovecotServer(users={"alice": PASSWORD}, messages={"alice": RAWS}, port_base=24900,
                       port_limit=24999) as dovecot:
        view = server_view(dovecot)
        check("imaplib reads the keywords", all(set(k.decode().split()) <= set(view.get(u, ([],))[0])
                                                for u, k in KEYWORDS.items()), view)
        relay = Relay(dovecot.ports["imap"])
        try:
            proc = subprocess.run([TARNWICK, "inspect", "--source", "imap", "--server", "127.0.0.1", "--port",
                                   str(relay.port), "--tls", "off", "--allow-insecure-plaintext", "--user", "alice",
                                   "--password-env", "TW_PASSWORD", "--format", "json", "--timeout", "60"],
                                  capture_output=True, env=dict(os.environ, TW_PASSWORD=PASSWORD), timeout=300)
        finally:
            relay.close()
        check("status", proc.returncode == 0, proc.stderr[-300:])
        try:
            records = {int(r["source_key"][4:]): r for r in json.loads(proc.stdout)}
        except (ValueError, KeyError):
            records = {}
        for uid, raw in enumerate(RAWS, start=1):
            record = records.get(uid, {})
            meta = {m["name"]: m["value"] for m in record.get("source_metadata", [])}
            seen = (sorted(record.get("source_flags") or []), meta.get("internal_date"), meta.get("rfc822_size"))
            check(f"UID {uid}: flags, date and size as imaplib reads them", seen == view.get(uid), f"{seen} {view.get(uid)}")
            check(f"UID {uid}: the message stored", record.get("raw_sha256") == hashlib.sha256(raw).hexdigest(),
                  record.get("error"))
        commands = b"".join(relay.sent)
        ranges = re.findall(rb"UID FETCH 2 \(BODY\.PEEK\[\]<\d+\.\d+>\)", commands)
        check("the large message read in ranges", len(ranges) >= 5 and b"UID FETCH 2 (BODY.PEEK[])" not in commands,
              len(ranges))
    return summary()


if __name__ == "__main__":
    sys.exit(main())
