"""Small IMAP and POP3 servers of the tests' own, on loopback ports the
system picks, that behave as real servers do at the edges. Each answers one
command at a time, in the order they come (the client may send several
before reading)."""
import base64
import hashlib
import hmac
import os
import re
import socket
import subprocess
import threading


def small(n):
    return b"From: a@example.org\r\nSubject: note %d\r\n\r\nText %d.\r\n" % (n, n)


def sized(n, size):
    """A message of exactly `size` bytes, of 80-byte lines."""
    head = b"From: a@example.org\r\nSubject: sized %d\r\n\r\n" % n
    line = b"q" * 78 + b"\r\n"
    raw = head + line * ((size - len(head)) // len(line) - 1)
    return raw + b"z" * (size - len(raw) - 2) + b"\r\n"


def large(n):
    """Exactly 1 MiB, read in ranges."""
    return sized(n, 1048576)


class Listener:
    def __init__(self, talk):
        self.talk = talk
        self.connections = 0
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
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
    """messages: uid -> raw; size_skew: uid -> what RFC822.SIZE is off by;
    sizes: uid -> the RFC822.SIZE to announce; empty_range: how a range
    past the end is answered ({0} or ""); refuse_login: LOGIN answered NO;
    body: uid -> function(tag, uid, command, raw) giving the bytes to send
    for that message's body FETCH, or None to close the connection.
    mechanisms: the AUTH= words offered; refuse: mechanism -> the text its
    AUTHENTICATE is answered with after "NO "; login_disabled: LOGINDISABLED
    offered and LOGIN answered NO; password: when given, the one every login
    must carry (for PLAIN, LOGIN, CRAM-MD5 and the LOGIN command), else any
    login is taken; before_result: bytes sent before an AUTHENTICATE's
    tagged result. `logins` keeps each mechanism tried, "LOGIN" for the
    command, in order."""

    def __init__(self, messages, uids=None, size_skew=None, sizes=None, mechanisms=(), echo=False,
                 empty_range=b"{0}", refuse_login=False, body=None, refuse=None, login_disabled=False,
                 password=None, before_result=b""):
        self.messages = messages
        self.uids = uids if uids is not None else sorted(messages)
        self.size_skew = size_skew or {}
        self.sizes = sizes or {}
        self.mechanisms = mechanisms
        self.echo = echo
        self.empty_range = empty_range
        self.refuse_login = refuse_login
        self.body = body or {}
        self.refuse = refuse or {}
        self.login_disabled = login_disabled
        self.password = password
        self.before_result = before_result
        self.commands = []
        self.sasl = []
        self.logins = []
        self.server = Listener(self.talk)
        self.port = self.server.port

    @property
    def connections(self):
        return self.server.connections

    def capability(self):
        return (b"IMAP4rev1 SASL-IR" + (b" LOGINDISABLED" if self.login_disabled else b"")
                + b"".join(b" AUTH=" + m for m in self.mechanisms))

    def takes(self, password):
        return self.password is None or password == self.password

    def authenticate(self, conn, reader, mechanism, initial):
        """Runs one SASL exchange; whether the password it carried is taken
        (the bearer mechanisms and any other are taken as they come)."""
        def prompt(challenge=b""):
            conn.sendall(b"+ " + base64.b64encode(challenge) + b"\r\n")
            return reader.readline().rstrip(b"\r\n")
        if mechanism == b"PLAIN":
            data = initial if initial is not None else prompt()
            self.sasl.append(data)
            return self.takes(base64.b64decode(data).split(b"\0")[-1])
        if mechanism == b"LOGIN":
            prompt(b"Username:")
            return self.takes(base64.b64decode(prompt(b"Password:")))
        if mechanism == b"CRAM-MD5":
            challenge = b"<1896.697170952@small.example>"
            user, _, digest = base64.b64decode(prompt(challenge)).partition(b" ")
            expected = self.password if self.password is not None else b""
            return self.password is None or digest == hmac.new(expected, challenge, hashlib.md5).hexdigest().encode()
        data = initial if initial is not None else prompt()
        self.sasl.append(data)
        return True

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
                self.logins.append(b"LOGIN")
                password = login_password(command, conn, reader)
                if self.refuse_login or self.login_disabled or not self.takes(password):
                    conn.sendall(tag + b" NO [AUTHENTICATIONFAILED] Authentication failed.\r\n")
                else:
                    conn.sendall(tag + b" OK logged in\r\n")
            elif verb == b"AUTHENTICATE":
                mechanism = words[1].upper()
                self.logins.append(mechanism)
                if mechanism in self.refuse:
                    conn.sendall(tag + b" NO " + self.refuse[mechanism] + b"\r\n")
                    continue
                taken = self.authenticate(conn, reader, mechanism, words[2] if len(words) > 2 else None)
                conn.sendall(self.before_result)
                if not taken:
                    conn.sendall(tag + b" NO [AUTHENTICATIONFAILED] Authentication failed.\r\n")
                    continue
                if self.echo:
                    data = self.sasl[-1]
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
                answer = self.fetch(tag, int(words[2]), command)
                if answer is None:
                    return
                conn.sendall(answer)
            elif verb == b"LOGOUT":
                conn.sendall(b"* BYE\r\n" + tag + b" OK bye\r\n")
                return
            else:
                conn.sendall(tag + b" BAD what\r\n")

    def fetch(self, tag, uid, command):
        raw = self.messages.get(uid, small(uid))
        if b"BODYSTRUCTURE" in command:
            size = self.sizes.get(uid, len(raw) + self.size_skew.get(uid, 0))
            return (b'* 1 FETCH (UID %d FLAGS (\\Seen) INTERNALDATE "01-Jan-2024 10:00:00 +0000" RFC822.SIZE %d '
                    b'ENVELOPE (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL) BODYSTRUCTURE ("text" "plain" NIL NIL NIL '
                    b'"7bit" %d 3 NIL NIL NIL NIL))\r\n' % (uid, size, size) + tag + b" OK done\r\n")
        if uid in self.body:
            return self.body[uid](tag, uid, command, raw)
        match = re.search(rb"BODY\.PEEK\[\]<(\d+)\.(\d+)>", command)
        if match:
            offset, length = int(match.group(1)), int(match.group(2))
            return range_answer(tag, uid, offset, raw[offset:offset + length], self.empty_range)
        return b"* 1 FETCH (UID %d BODY[] {%d}\r\n" % (uid, len(raw)) + raw + b")\r\n" + tag + b" OK done\r\n"

    def close(self):
        self.server.close()


def login_password(command, conn, reader):
    """The password of a LOGIN command: its second string, quoted or a
    literal (each literal answered with a continuation)."""
    rest = command[len(b"LOGIN "):]
    strings = []
    while len(strings) < 2:
        rest = rest.lstrip(b" ")
        literal = re.match(rb"\{(\d+)\}$", rest)
        if literal:
            conn.sendall(b"+ go on\r\n")
            size = int(literal.group(1))
            data = reader.read(size)
            strings.append(data)
            rest = reader.readline().rstrip(b"\r\n")
        elif rest.startswith(b'"'):
            match = re.match(rb'"((?:[^"\\]|\\.)*)"', rest)
            strings.append(re.sub(rb"\\(.)", rb"\1", match.group(1)))
            rest = rest[match.end():]
        else:
            word, _, rest = rest.partition(b" ")
            strings.append(word)
    return strings[1]


def range_answer(tag, uid, offset, piece, empty=b"{0}"):
    value = b"{%d}\r\n" % len(piece) + piece if piece else empty
    if value == b"{0}":
        value = b"{0}\r\n"
    return b"* 1 FETCH (UID %d BODY[]<%d> " % (uid, offset) + value + b")\r\n" + tag + b" OK done\r\n"


def dot_stuffed(raw):
    lines = raw.split(b"\r\n")
    return b"\r\n".join(b"." + line if line.startswith(b".") else line for line in lines)


class Pop3Server:
    """messages: number -> raw; cut: the message whose RETR stops after 18
    bytes, the connection closed with no terminating line; refuse_uidl:
    UIDL answered -ERR; cut_listing: the UIDL answer stops after its first
    line; refuse: numbers whose RETR is answered -ERR; refuse_login: PASS
    answered "-ERR [AUTH] Authentication failed.", or with the line given
    when it is bytes; timestamp: the APOP timestamp of the greeting;
    refuse_apop: APOP answered "-ERR [AUTH] Bad login"; sasl: the SASL
    mechanisms CAPA lists, each taken when its password is `password`
    (any when None); user: CAPA lists USER."""

    def __init__(self, messages, cut=None, refuse_uidl=False, cut_listing=False, refuse=(), refuse_login=False,
                 timestamp=None, refuse_apop=False, sasl=(), user=True, password=None):
        self.messages = messages
        self.cut = cut
        self.refuse_uidl = refuse_uidl
        self.cut_listing = cut_listing
        self.refuse = set(refuse)
        self.refuse_login = refuse_login
        self.timestamp = timestamp
        self.refuse_apop = refuse_apop
        self.sasl = sasl
        self.user = user
        self.password = password
        self.commands = []
        self.server = Listener(self.talk)
        self.port = self.server.port

    @property
    def connections(self):
        return self.server.connections

    def capa(self):
        lines = [b"UIDL", b"TOP"] + ([b"USER"] if self.user else [])
        if self.sasl:
            lines.append(b"SASL " + b" ".join(self.sasl))
        return b"+OK\r\n" + b"".join(line + b"\r\n" for line in lines) + b".\r\n"

    def talk(self, conn, reader):
        stamp = b" " + self.timestamp if self.timestamp else b""
        conn.sendall(b"+OK small pop3 ready" + stamp + b"\r\n")
        for line in reader:
            words = line.rstrip(b"\r\n").split(b" ")
            self.commands.append(words[0].upper())
            verb = words[0].upper()
            if verb == b"CAPA":
                conn.sendall(self.capa())
            elif verb == b"APOP" and self.refuse_apop:
                conn.sendall(b"-ERR [AUTH] Bad login\r\n")
            elif verb == b"PASS" and isinstance(self.refuse_login, bytes):
                conn.sendall(self.refuse_login + b"\r\n")
            elif verb == b"PASS" and (self.refuse_login or (self.password is not None
                                                             and words[1] != self.password)):
                conn.sendall(b"-ERR [AUTH] Authentication failed.\r\n")
            elif verb == b"AUTH":
                mechanism = words[1].upper()
                if mechanism not in self.sasl:
                    conn.sendall(b"-ERR no such mechanism\r\n")
                    continue
                self.commands[-1] = b"AUTH " + mechanism
                if mechanism == b"PLAIN":
                    data = words[2] if len(words) > 2 else None
                    if data is None:
                        conn.sendall(b"+ \r\n")
                        data = reader.readline().rstrip(b"\r\n")
                    taken = self.password is None or base64.b64decode(data).split(b"\0")[-1] == self.password
                else:
                    conn.sendall(b"+ VXNlcm5hbWU6\r\n")
                    reader.readline()
                    conn.sendall(b"+ UGFzc3dvcmQ6\r\n")
                    taken = self.password is None or base64.b64decode(reader.readline().strip()) == self.password
                conn.sendall(b"+OK logged in\r\n" if taken else b"-ERR [AUTH] Authentication failed.\r\n")
            elif verb == b"UIDL" and self.refuse_uidl:
                conn.sendall(b"-ERR not today\r\n")
            elif verb == b"UIDL":
                lines = [b"%d uid-%d\r\n" % (n, n) for n in sorted(self.messages)]
                if self.cut_listing:
                    conn.sendall(b"+OK\r\n" + lines[0])
                    return
                conn.sendall(b"+OK\r\n" + b"".join(lines) + b".\r\n")
            elif verb in (b"RETR", b"TOP"):
                n = int(words[1])
                if n in self.refuse or n not in self.messages:
                    conn.sendall(b"-ERR no such message\r\n")
                    continue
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


def runner(binary):
    """A function that runs `binary` with a run's arguments, and a
    --timeout when the source is remote; returns (status, stdout bytes,
    stderr text). With cpu0 the run is held to one CPU, which the output
    must not notice."""

    def run(*args, env=None, timeout=120, cpu0=False):
        remote = any(a in ("imap", "pop3", "smtp") and b == "--source" for b, a in zip(args, args[1:]))
        command = [binary, *args, *(["--timeout", "30"] if remote else [])]
        if cpu0:
            command = ["taskset", "-c", "0", *command]
        proc = subprocess.run(command, capture_output=True, timeout=timeout, env=dict(os.environ, **(env or {})))
        return proc.returncode, proc.stdout, proc.stderr.decode(errors="replace")

    return run
