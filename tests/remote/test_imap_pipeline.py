"""IMAP messages fetched with their commands in flight together, against a
small IMAP server of the test's own that answers the commands it has in
hand in reverse order (untagged responses first, then the completions), as a
server that runs commands side by side may: every record still gets its own
message and metadata, a message read in ranges its ranges in their places.
One metadata FETCH is refused, and one body FETCH loses the connection
every time (closed after what the client sent is read, or reset, which may
cut answers sent before it), or announces a literal far over what an answer
may hold: those records fail, and the others are fetched, after the lost
connection on a new one, each message that was waiting alone.

Usage: test_imap_pipeline.py TARNWICK
"""
import hashlib
import json
import os
import socket
import struct
import subprocess
import sys
import time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from tw import check, summary  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from small_servers import Listener  # noqa: E402
from scripted_imap import CommandBatches, close_gently  # noqa: E402

TARNWICK = sys.argv[1]

def message(n):
    # A literal inside the body, and a line that looks like a response.
    return (b"From: a@example.org\r\nSubject: note %d\r\n\r\nText %d {5}\r\n* %d FETCH (UID %d)\r\nend\r\n"
            % (n, n, n + 1, n + 1))


MESSAGES = {uid: message(uid) for uid in range(1, 9)}
# Read in ranges, whose answers come back in reverse order too.
MESSAGES[7] = message(7) + b"".join(b"line %06d " % i + b"r" * 70 + b"\r\n" for i in range(9000))
REFUSED_METADATA = 2
LOST_BODY = 5
# In the second run, the answer of this message's body comes a byte at a
# time, slower than the time-out allows for the whole answer but never
# silent for as long.
DRIP_BODY = 3


class Server:
    def __init__(self, drip=False, echo=None, huge=False, reset=False):
        self.drip = drip
        self.huge = huge
        self.echo = echo
        self.reset = reset
        self.lost = False
        # The commands each batch of each connection held.
        self.batches = []
        # Answers are read straight off the socket, commands in hand taken
        # together; the listener's line reader goes unused.
        self.server = Listener(lambda conn, _reader: self.exchange(conn))
        self.port = self.server.port

    @property
    def connections(self):
        return self.server.connections

    def answer(self, tag, command):
        """Untagged responses and the completion of one command, or None
        to drop the connection."""
        words = command.split(b" ")
        verb = words[0].upper()
        if verb == b"CAPABILITY":
            if self.echo:
                return [b"* CAPABILITY IMAP4rev1 X-" + self.echo + b"\r\n", b"* OK you said " + self.echo + b"\r\n"], \
                    tag + b" OK done\r\n"
            return [b"* CAPABILITY IMAP4rev1\r\n"], tag + b" OK done\r\n"
        if verb == b"LOGIN":
            return [], tag + b" OK [CAPABILITY IMAP4rev1] in\r\n"
        if verb == b"EXAMINE":
            return [b"* %d EXISTS\r\n" % len(MESSAGES)], tag + b" OK [READ-ONLY] done\r\n"
        if verb == b"LOGOUT":
            return [b"* BYE\r\n"], tag + b" OK bye\r\n"
        if verb == b"UID" and words[1].upper() == b"SEARCH":
            return [b"* SEARCH " + b" ".join(b"%d" % u for u in MESSAGES) + b"\r\n"], tag + b" OK done\r\n"
        if verb == b"UID" and words[1].upper() == b"FETCH":
            uid = int(words[2])
            raw = MESSAGES[uid]
            if b"BODYSTRUCTURE" in command:
                if uid == REFUSED_METADATA:
                    return [], tag + b" NO not today\r\n"
                return [b'* %d FETCH (UID %d FLAGS (\\Seen $Note%d) INTERNALDATE "01-Jan-2024 10:00:0%d +0000" '
                        b'RFC822.SIZE %d ENVELOPE (NIL {6}\r\nnote %d NIL NIL NIL NIL NIL NIL NIL NIL) '
                        b'BODYSTRUCTURE ("text" "plain" NIL NIL NIL "7bit" %d 3 NIL NIL NIL NIL))\r\n'
                        % (uid, uid, uid, uid, len(raw), uid, len(raw))], tag + b" OK done\r\n"
            if self.drip and uid == DRIP_BODY and b"BODY.PEEK[]" in command:
                return "drip"
            if self.huge and uid == LOST_BODY and b"BODY.PEEK[]" in command and not self.lost:
                self.lost = True
                return [b"* %d FETCH (UID %d BODY[] {99999999999999}\r\n" % (uid, uid) + raw], tag + b" OK done\r\n"
            if not self.drip and not self.huge and uid == LOST_BODY:
                return None
            if b"BODY.PEEK[]<" in command:
                offset, length = command.split(b"<")[1].split(b">")[0].split(b".")
                piece = raw[int(offset):int(offset) + int(length)]
                return [b"* %d FETCH (UID %d BODY[]<%s> {%d}\r\n" % (uid, uid, offset, len(piece)) + piece +
                        b")\r\n"], tag + b" OK done\r\n"
            return [b"* %d FETCH (UID %d BODY[] {%d}\r\n" % (uid, uid, len(raw)) + raw + b")\r\n"], \
                tag + b" OK done\r\n"
        return [], tag + b" BAD what\r\n"

    def exchange(self, conn):
        commands = CommandBatches(conn, 0.02, idle=5)
        self.batches.append(commands.batches)
        with conn:
            conn.sendall(b"* OK fake ready\r\n")
            while True:
                # Take in every command that has come, then answer the lot in
                # reverse order.
                lines = commands.next()
                if lines is None:
                    return
                untagged, tagged = [], []
                for line in lines:
                    tag, _, command = line.partition(b" ")
                    answer = self.answer(tag, command)
                    if answer == "drip":
                        conn.sendall(b"".join(reversed(untagged)) + b"".join(reversed(tagged)))
                        raw = MESSAGES[DRIP_BODY]
                        head = b"* %d FETCH (UID %d BODY[] {%d}\r\n" % (DRIP_BODY, DRIP_BODY, len(raw))
                        try:
                            for i in range(len(head + raw)):
                                conn.sendall((head + raw)[i:i + 1])
                                time.sleep(0.25)
                        except OSError:
                            pass
                        return
                    if answer is None:
                        conn.sendall(b"".join(reversed(untagged)) + b"".join(reversed(tagged)))
                        if self.reset:
                            # What the client has not read yet of the
                            # answers sent may be lost with the reset.
                            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        else:
                            close_gently(conn)
                        return
                    untagged += answer[0]
                    tagged.append(answer[1])
                conn.sendall(b"".join(reversed(untagged)) + b"".join(reversed(tagged)))
                if any(line.split(b" ")[1:2] == [b"LOGOUT"] for line in lines):
                    return

    def close(self):
        self.server.close()


def inspect(server, fmt, timeout):
    """Inspects every message of the server's folder, going on past the
    records that fail; the server is closed after the run."""
    try:
        return subprocess.run([TARNWICK, "inspect", "--source", "imap", "--server", "127.0.0.1", "--port",
                               str(server.port), "--tls", "off", "--auth", "none", "--format", fmt,
                               "--continue-on-error", "--timeout", str(timeout)], capture_output=True, timeout=120)
    finally:
        server.close()


def jsonl_records(proc):
    try:
        return [json.loads(line) for line in proc.stdout.splitlines()]
    except ValueError:
        return []


def lost_body_asked(server):
    """The batches that asked for the lost message's body, each with the
    commands that came with it."""
    return [batch for batches in server.batches for batch in batches
            if any(b"UID FETCH %d (BODY.PEEK[])" % LOST_BODY in line for line in batch)]


def lost_connection(reset):
    label = "reset: " if reset else ""
    server = Server(reset=reset)
    proc = inspect(server, "json", 20)
    err = proc.stderr.decode(errors="replace")
    try:
        records = json.loads(proc.stdout)
    except ValueError:
        records = []
    check(label + "status", proc.returncode == 3, f"{proc.returncode} {err}")
    check("every message, in order", [r.get("source_key") for r in records] == [f"UID={u}" for u in MESSAGES],
          [r.get("source_key") for r in records])
    for record in records:
        uid = int(record["source_key"][4:])
        meta = {m["name"]: m["value"] for m in record.get("source_metadata", [])}
        name = f"{label}UID {uid}"
        if uid == REFUSED_METADATA:
            check(name + ": refused", record.get("error") == "Remote transfer failed: Quote command returned error"
                  and not record.get("raw_size"), record)
        elif uid == LOST_BODY:
            check(name + ": lost", record.get("error") == "Remote transfer failed: Failure when receiving data "
                  "from the peer" and not record.get("raw_size"), record)
        else:
            check(name + ": its own message", record.get("raw_sha256") == hashlib.sha256(MESSAGES[uid]).hexdigest()
                  and not record.get("error"), f"{record.get('raw_size')} bytes, error {record.get('error')!r}")
            check(name + ": its own metadata", meta.get("internal_date") == f"01-Jan-2024 10:00:0{uid} +0000"
                  and meta.get("imap_fetch_metadata", "").startswith(f"* {uid} FETCH (UID {uid} ")
                  and meta["imap_fetch_metadata"].endswith("{6}\r\n")
                  and record.get("source_flags") == ["\\Seen", f"$Note{uid}"], record.get("source_metadata"))
    # The lost message is asked for twice, the second time alone; a third
    # connection follows only for what is left after it.
    asked = lost_body_asked(server)
    check(label + "the lost message fetched again alone", len(asked) == 2 and len(asked[1]) == 1, asked)
    check(label + "a new connection after each loss", server.connections in (2, 3), server.connections)


def main():
    lost_connection(reset=False)
    lost_connection(reset=True)

    # A literal announced far over what an answer may hold, in an answer that
    # comes before those of commands sent earlier: its own message fails,
    # and the others are read on a new connection.
    server = Server(huge=True)
    proc = inspect(server, "jsonl", 20)
    records = jsonl_records(proc)
    errors = {r.get("source_key"): r.get("error") for r in records if r.get("error")}
    check("huge literal: its message fails", errors == {f"UID={LOST_BODY}": "IMAP message exceeds configured maximum "
          "size", f"UID={REFUSED_METADATA}": "Remote transfer failed: Quote command returned error"}, errors)
    check("huge literal: the others are read", len(records) == len(MESSAGES) and all(
        r.get("raw_sha256") == hashlib.sha256(MESSAGES[int(r["source_key"][4:])]).hexdigest()
        for r in records if not r.get("error")), len(records))
    check("huge literal: one new connection", server.connections == 2, server.connections)

    # A server that keeps an answer coming a byte at a time cannot hold the
    # run past the time-out: that message fails (the few bytes that came
    # before the time-out do not name it, so it fails when fetched alone
    # again), and the others are read on new connections.
    server = Server(drip=True)
    started = time.monotonic()
    proc = inspect(server, "jsonl", 2)
    took = time.monotonic() - started
    records = jsonl_records(proc)
    errors = {r.get("source_key"): r.get("error") for r in records if r.get("error")}
    check("drip: the slow answer times out", errors.get(f"UID={DRIP_BODY}") == "Remote transfer failed: Timeout was "
          "reached" and len(records) == len(MESSAGES), (errors, len(records)))
    check("drip: the others are read", sorted(errors) == sorted([f"UID={DRIP_BODY}", f"UID={REFUSED_METADATA}"]),
          errors)
    check("drip: held for about twice the time-out only", took < 20, took)

    # A server that echoes the password back: the probe shows neither it nor
    # a capability made of it.
    secret = b"pl41n-Echo-Secret"
    server = Server(echo=secret)
    try:
        probes = [subprocess.run([TARNWICK, "capabilities", "--source", "imap", "--server", "127.0.0.1", "--port",
                                  str(server.port), "--tls", "off", "--allow-insecure-plaintext", "--user", "alice",
                                  "--password-env", "TW_ECHOED", "--timeout", "20", *extra],
                                 capture_output=True, timeout=60, env=dict(os.environ, TW_ECHOED=secret.decode()))
                  for extra in (["--format", "json"], ["--format", "text"], ["--format", "json", "--verbose-protocol"])]
    finally:
        server.close()
    for probe in probes:
        check("echo: probe ran", probe.returncode == 0, probe.stderr)
        check("echo: secret masked", secret not in probe.stdout and secret not in probe.stderr
              and b"********" in probe.stdout, probe.stdout)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
