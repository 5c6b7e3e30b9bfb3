"""A scripted IMAP server of the tests' own that takes in every command the
client has sent so far and answers the lot together, in order or in
reverse (every untagged response first, then the completions), as a server
that runs commands side by side may. What it answers is a script: hooks by
UID for the metadata FETCH and for the body FETCH may change an answer, cut
it or drop the connection, and the session may be cut once at a byte offset.
A server that closes reads first what the client sent, so that its close
cuts nothing it sent before; only a reset (`Reset`) does.
"""
import json
import os
import re
import select
import socket
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from small_servers import Listener  # noqa: E402

DROP = object()  # a hook's answer: send what is answered so far, then close


class Cut:
    """A hook's answer: send what is answered so far and these bytes, then
    close."""

    def __init__(self, data):
        self.data = data


class Reset(Cut):
    """A hook's answer: as Cut, but the connection is reset, so that what
    the client has not read of the answers sent may never arrive."""


class Hang(Cut):
    """A hook's answer: send what is answered so far and these bytes, then
    answer nothing more until the client goes away."""


def close_gently(conn):
    """Ends the connection after what was sent: the client's commands that
    come meanwhile are read, so the close resets nothing."""
    try:
        conn.shutdown(socket.SHUT_WR)
        conn.settimeout(10)
        while conn.recv(1 << 16):
            pass
    except OSError:
        pass


def reset(conn):
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def once(hook):
    """A hook that acts the first time its message is asked for, then
    answers as the message is."""
    used = []

    def answer(uid, raw, command):
        if used:
            return body_answer(uid, raw, command)
        used.append(True)
        return hook(uid, raw, command)
    return answer


def readable(conn, seconds):
    """Whether the connection has bytes (or its end) to read within
    `seconds`; poll, unlike select, takes descriptors of any number."""
    poller = select.poll()
    poller.register(conn, select.POLLIN)
    return bool(poller.poll(seconds * 1000))


class CommandBatches:
    """The commands a client sends, a batch at a time: every command that
    has come before a quiet spell of `gather` seconds, taken in together.
    `batches` keeps each batch."""

    def __init__(self, conn, gather, idle=30):
        self.conn = conn
        self.gather = gather
        self.idle = idle
        self.pending = b""
        self.batches = []

    def next(self):
        """The next batch's command lines, or None once the client is gone
        or silent for `idle` seconds."""
        if not readable(self.conn, self.idle):
            return None
        data = self.conn.recv(1 << 20)
        if not data:
            return None
        self.pending += data
        while readable(self.conn, self.gather):
            more = self.conn.recv(1 << 20)
            if not more:
                break
            self.pending += more
        lines = self.pending.split(b"\r\n")
        self.pending = lines.pop()
        self.batches.append(lines)
        return lines


class SessionCut(Exception):
    """The session's byte offset to cut at is reached."""


def metadata_answer(uid, raw, size, flags=b"\\Seen", envelope_first=False, subject=b"note"):
    """The metadata FETCH answer as a server may give it; `size` None
    leaves RFC822.SIZE out. The subject is a literal of the envelope."""
    envelope = b"ENVELOPE (NIL {%d}\r\n" % len(subject) + subject + b" NIL NIL NIL NIL NIL NIL NIL NIL)"
    items = [b"UID %d" % uid, b"FLAGS (" + flags + b")", b'INTERNALDATE "01-Jan-2024 10:00:00 +0000"']
    if size is not None:
        items.append(b"RFC822.SIZE %d" % size)
    structure = b'BODYSTRUCTURE ("text" "plain" NIL NIL NIL "7bit" %d 3 NIL NIL NIL NIL)' % len(raw)
    items = [envelope] + items + [structure] if envelope_first else items + [envelope, structure]
    return b"* %d FETCH (" % uid + b" ".join(items) + b")\r\n"


def body_answer(uid, raw, command):
    """The untagged answer of a body FETCH, ranged or whole."""
    match = re.search(rb"BODY\.PEEK\[\]<(\d+)\.(\d+)>", command)
    if match:
        offset, length = int(match.group(1)), int(match.group(2))
        piece = raw[offset:offset + length]
        return b"* %d FETCH (UID %d BODY[]<%d> {%d}\r\n" % (uid, uid, offset, len(piece)) + piece + b")\r\n"
    return b"* %d FETCH (UID %d BODY[] {%d}\r\n" % (uid, uid, len(raw)) + raw + b")\r\n"


def records_of(out):
    """A JSON report's records by UID, or None when it is no such report."""
    try:
        return {int(r["source_key"][4:]): r for r in json.loads(out)}
    except (ValueError, KeyError, TypeError):
        return None


def outcome(records):
    """What each record came to: its digest or its error."""
    return {uid: r.get("error") or r.get("raw_sha256") for uid, r in (records or {}).items()}


class ScriptedImap:
    """messages: uid -> raw. size: function(uid, raw) giving RFC822.SIZE
    (None: left out). metadata: uid -> function(uid, raw, size) giving the
    untagged metadata answer. body: uid -> function(uid, raw, command)
    giving the untagged body answer, or DROP. reverse: answer what is in
    hand in reverse order. cut_at: the session, counted over every
    connection, ends once after this many bytes the server sent; record:
    keep those bytes in `stream`. gather: how long a quiet spell ends the
    commands taken in together. status: the word of every OK completion;
    tail: bytes every completion's text ends with; before_search: bytes
    sent before the SEARCH answer.
    `batches` holds each connection's commands as they came, taken in
    together."""

    def __init__(self, messages, size=None, metadata=None, body=None, reverse=False, cut_at=None, record=False,
                 gather=0.02, status=b"OK", tail=b"", before_search=b""):
        self.messages = messages
        self.size = size or (lambda uid, raw: len(raw))
        self.metadata = metadata or {}
        self.body = body or {}
        self.reverse = reverse
        self.cut_at = cut_at
        self.gather = gather
        self.status = status
        self.tail = tail
        self.before_search = before_search
        self.sent = 0
        # Bytes sent when the SEARCH answer was complete.
        self.listed_at = None
        self.commands = []
        self.batches = []
        # What the server sent, over every connection, when asked to keep it.
        self.stream = [] if record else None
        self.server = Listener(lambda conn, _reader: self.exchange(conn))
        self.port = self.server.port

    @property
    def connections(self):
        return self.server.connections

    def answer(self, tag, command):
        """(untagged responses, completion) of one command, or DROP."""
        answer = self.plain_answer(tag, command)
        if answer is DROP or isinstance(answer, Cut):
            return answer
        untagged, tagged = answer
        tagged = tagged.replace(b" OK ", b" " + self.status + b" ", 1)
        return untagged, tagged[:-2] + self.tail + b"\r\n"

    def plain_answer(self, tag, command):
        words = command.split(b" ")
        verb = words[0].upper()
        if verb == b"CAPABILITY":
            return [b"* CAPABILITY IMAP4rev1\r\n"], tag + b" OK done\r\n"
        if verb == b"EXAMINE":
            return [b"* %d EXISTS\r\n" % len(self.messages)], tag + b" OK [READ-ONLY] done\r\n"
        if verb == b"LOGOUT":
            return [b"* BYE\r\n"], tag + b" OK bye\r\n"
        if verb == b"UID" and words[1].upper() == b"SEARCH":
            return [self.before_search + b"* SEARCH " + b" ".join(b"%d" % u for u in sorted(self.messages)) + b"\r\n"], tag + b" OK done\r\n"
        if verb == b"UID" and words[1].upper() == b"FETCH":
            uid = int(words[2])
            raw = self.messages[uid]
            if b"BODYSTRUCTURE" in command:
                hook = self.metadata.get(uid)
                size = self.size(uid, raw)
                untagged = hook(uid, raw, size) if hook else metadata_answer(uid, raw, size)
            else:
                hook = self.body.get(uid)
                untagged = hook(uid, raw, command) if hook else body_answer(uid, raw, command)
            if untagged is DROP or isinstance(untagged, Cut):
                return untagged
            return [untagged], tag + b" OK done\r\n"
        return [], tag + b" BAD what\r\n"

    def send(self, conn, data):
        if self.cut_at is not None and self.sent + len(data) >= self.cut_at:
            conn.sendall(data[:self.cut_at - self.sent])
            if self.stream is not None:
                self.stream.append(data[:self.cut_at - self.sent])
            self.sent = self.cut_at
            self.cut_at = None
            raise SessionCut()
        conn.sendall(data)
        if self.stream is not None:
            self.stream.append(data)
        self.sent += len(data)

    def exchange(self, conn):
        try:
            self.talk(conn)
        except SessionCut:
            close_gently(conn)
        conn.close()

    def talk(self, conn):
        commands = CommandBatches(conn, self.gather)
        self.batches.append(commands.batches)
        self.send(conn, b"* OK scripted ready\r\n")
        while True:
            # Every command that has come is taken in before any answer.
            lines = commands.next()
            if lines is None:
                return
            answers = []
            dropped = False
            for line in lines:
                self.commands.append(line)
                tag, _, command = line.partition(b" ")
                answer = self.answer(tag, command)
                if answer is DROP or isinstance(answer, Cut):
                    dropped = answer
                    break
                answers.append(answer)
            # Answers go out one at a time, so that a cut may come
            # between them or inside one.
            if self.reverse:
                for untagged, _ in reversed(answers):
                    self.send(conn, b"".join(untagged))
                for _, tagged in reversed(answers):
                    self.send(conn, tagged)
            else:
                for untagged, tagged in answers:
                    self.send(conn, b"".join(untagged) + tagged)
                    if self.listed_at is None and b"* SEARCH" in b"".join(untagged):
                        self.listed_at = self.sent
            if dropped is DROP:
                self.send(conn, b"* BYE server is going away\r\n")
            if dropped:
                if isinstance(dropped, Cut):
                    self.send(conn, dropped.data)
                if isinstance(dropped, Hang):
                    while commands.next() is not None:
                        pass
                elif isinstance(dropped, Reset):
                    reset(conn)
                else:
                    close_gently(conn)
                return
            if any(line.split(b" ")[1:2] == [b"LOGOUT"] for line in lines):
                return

    def close(self):
        self.server.close()
