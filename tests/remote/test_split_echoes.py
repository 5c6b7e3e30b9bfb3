"""Servers that echo the login back split: by a blank, or over two lines
with a response's prefix before the second part, at every place of the
form the client sent (the password as it is, the IMAP quoted string, the
base64 of a LOGIN step, the base64 of the PLAIN message), for IMAP and
POP3. The capability report shows the server's lines with
--verbose-protocol; read with blanks and line starts ("S: ", the response
prefix) left out, no part of what is shown holds the password or decodes to
it in the form it was echoed in. A record's imap_fetch_metadata, the
server's metadata answer as received, is masked the same way in the JSON
report.

Usage: test_split_echoes.py TARNWICK [imap|pop3]  (the case group; both when none)
"""
import base64
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from small_servers import Listener, runner, small  # noqa: E402
from tw import check, finish  # noqa: E402

run = runner(sys.argv[1])
GROUP = sys.argv[2] if len(sys.argv) > 2 else None
USER = b"alice"
PASSWORD = b"Hunter2-Secret!"
ENV = {"TW_SECRET": PASSWORD.decode()}
LINE_START = re.compile(
    rb"^(S: )?[ \t]*((\+OK|-ERR)([ \t]+\[[^\]]*\])?|[*+]([ \t]+(OK|NO|BAD|BYE|PREAUTH)([ \t]+\[[^\]]*\])?)?"
    rb"|[A-Za-z]+[0-9]+[ \t]+(OK|NO|BAD|BYE|PREAUTH)([ \t]+\[[^\]]*\])?)([ \t]|$)", re.I)


def joined(text, without_line_starts):
    """The shown text as one string: blanks left out, and each line's start."""
    out = []
    for line in text.split(b"\n"):
        if without_line_starts:
            line = LINE_START.sub(b"", line, count=1)
        out.append(re.sub(rb"[ \t\r\v\f]", b"", line))
    return b"".join(out)


def quoted(text):
    return b'"' + text.replace(b"\\", b"\\\\").replace(b'"', b'\\"') + b'"'


def unquoted_contents(text):
    """The content of a quoted string opened at each `"`, escapes undone."""
    for open_at in [m.start() for m in re.finditer(rb'"', text)]:
        content, at = b"", open_at + 1
        while at < len(text) and text[at:at + 1] != b'"':
            if text[at:at + 1] == b"\\" and at + 1 < len(text):
                at += 1
            content += text[at:at + 1]
            at += 1
        yield content


def base64_decodings(text):
    """Every run of base64 letters decoded from each of the four letters a
    message may start at."""
    for run_ in re.findall(rb"[A-Za-z0-9+/=]+", text):
        letters = run_.replace(b"=", b"")
        for start in range(4):
            piece = letters[start:]
            piece = piece[:len(piece) // 4 * 4]
            if piece:
                yield base64.b64decode(piece)


def rebuildable(shown, base64_form):
    """Whether the password can be read back from what is shown: whole, or
    for base64 most of it from one run's letters (the rest may stand
    apart, beyond other text)."""
    for without_line_starts in (False, True):
        text = joined(shown, without_line_starts)
        if PASSWORD.lower() in text.lower():
            return True
        if any(PASSWORD.lower() in c.lower() for c in unquoted_contents(text)):
            return True
        if base64_form and any(PASSWORD[2:] in d or PASSWORD[:-2] in d for d in base64_decodings(text)):
            return True
    return False


def split_at(word, at, join):
    return word[:at] + join + word[at:]


class EchoingImap:
    """Offers `mechanism` (or only the LOGIN command) and answers the login
    with the echo `echo(command)` gives, then takes it."""

    def __init__(self, mechanism, echo):
        self.mechanism, self.echo, self.sent = mechanism, echo, []
        self.server = Listener(self.talk)
        self.port = self.server.port

    def talk(self, conn, reader):
        conn.sendall(b"* OK echo imap ready\r\n")
        for line in reader:
            tag, _, command = line.rstrip(b"\r\n").partition(b" ")
            verb = command.split(b" ")[0].upper()
            if verb == b"CAPABILITY":
                offer = b" SASL-IR AUTH=" + self.mechanism if self.mechanism else b""
                conn.sendall(b"* CAPABILITY IMAP4rev1" + offer + b"\r\n" + tag + b" OK done\r\n")
            elif verb == b"AUTHENTICATE" and self.mechanism == b"LOGIN":
                conn.sendall(b"+ VXNlcm5hbWU6\r\n")
                reader.readline()
                conn.sendall(b"+ UGFzc3dvcmQ6\r\n")
                step = reader.readline().rstrip(b"\r\n")
                self.sent.append(step)
                conn.sendall(self.echo(step) + tag + b" OK logged in\r\n")
            elif verb in (b"LOGIN", b"AUTHENTICATE"):
                self.sent.append(command)
                conn.sendall(self.echo(command) + tag + b" OK logged in\r\n")
            elif verb == b"LOGOUT":
                conn.sendall(b"* BYE\r\n" + tag + b" OK bye\r\n")
                return
            else:
                conn.sendall(tag + b" BAD what\r\n")

    def close(self):
        self.server.close()


class EchoingPop3:
    """A POP3 reply is one line: an echo split by a blank comes in the
    login's own reply, one split over lines in the data lines of the CAPA
    answer after the login."""

    def __init__(self, mechanism, echo):
        self.mechanism, self.echo, self.sent = mechanism, echo, []
        self.said = b""
        self.server = Listener(self.talk)
        self.port = self.server.port

    def reply(self, sent):
        self.sent.append(sent)
        said = self.echo(sent)
        if b"\n" in said.rstrip(b"\r\n"):
            self.said = said
            return b"+OK logged in\r\n"
        return said

    def talk(self, conn, reader):
        conn.sendall(b"+OK echo pop3 ready\r\n")
        for line in reader:
            line = line.rstrip(b"\r\n")
            verb = line.split(b" ")[0].upper()
            if verb == b"CAPA":
                sasl = b"SASL " + self.mechanism + b"\r\n" if self.mechanism else b""
                conn.sendall(b"+OK\r\n" + (b"" if self.mechanism else b"USER\r\n") + sasl + self.said + b".\r\n")
            elif verb == b"AUTH" and self.mechanism == b"LOGIN":
                conn.sendall(b"+ VXNlcm5hbWU6\r\n")
                reader.readline()
                conn.sendall(b"+ UGFzc3dvcmQ6\r\n")
                conn.sendall(self.reply(reader.readline().rstrip(b"\r\n")))
            elif verb in (b"PASS", b"AUTH"):
                conn.sendall(self.reply(line))
            elif verb == b"QUIT":
                conn.sendall(b"+OK bye\r\n")
                return
            else:
                conn.sendall(b"+OK\r\n")

    def close(self):
        self.server.close()


# The form the password goes out in, with the mechanism that sends it so,
# and how to find that form in the command the server saw.
FORMS = [
    ("plain", None, lambda sent: PASSWORD, False),
    ("quoted", None, lambda sent: quoted(PASSWORD), False),
    ("LOGIN base64", b"LOGIN", lambda sent: sent, True),
    ("PLAIN base64", b"PLAIN", lambda sent: sent.split(b" ")[-1], True),
]
# The second part's line start, for each protocol; a blank alone first.
JOINS = {
    "imap": [b" ", b"\r\n* OK ", b"\r\n* NO [ALERT] ", b"\r\n* BAD "],
    "pop3": [b" ", b"\r\n", b"\r\nX-SAID ", b"\r\n+OK "],
}


def echo_split(protocol, form_of, at, join):
    prefix = b"* OK you said " if protocol == "imap" else b"+OK you said " if join == b" " else b"X-SAID "

    def echo(sent):
        form = form_of(sent)
        cut = at % (len(form) - 1) + 1
        return prefix + split_at(form, cut, join) + b" ok\r\n"
    return echo


def probe(protocol, server):
    try:
        return run("capabilities", "--source", protocol, "--server", "127.0.0.1", "--port", str(server.port),
                   "--tls", "off", "--allow-insecure-plaintext", "--user", USER.decode(), "--password-env",
                   "TW_SECRET", "--verbose-protocol", "--format", "json", env=ENV)
    finally:
        server.close()


# Every form, every line start, and split points across the form: near each
# end and in the middle.
for protocol, server_class in (("imap", EchoingImap), ("pop3", EchoingPop3)):
    if GROUP not in (None, protocol):
        continue
    for name, mechanism, form_of, is_base64 in FORMS:
        if protocol == "pop3" and name == "quoted":
            continue  # POP3 sends the password as it is
        for join in JOINS[protocol]:
            for at in (0, 3, 7, 11, 30):
                label = f"{protocol} {name} split by {join!r} at {at}"
                server = server_class(mechanism, echo_split(protocol, form_of, at, join))
                status, out, err = probe(protocol, server)
                check(f"{label}: the probe ran and logged in", status == 0 and server.sent, err)
                shown = out + err.encode()
                if status == 0:
                    shown += json.loads(out)["transcript"].encode("utf-8", "surrogateescape")
                check(f"{label}: the password cannot be rebuilt", not rebuildable(shown, is_base64), shown[-600:])
                check(f"{label}: the echo is shown, masked", b"said" in shown.lower() and b"********" in shown,
                      shown[-600:])


# A password the server echoes in a metadata answer: in the ENVELOPE's
# subject, and split over two of its strings.
class EchoingFetch:
    def __init__(self, subject):
        self.subject = subject
        self.server = Listener(self.talk)
        self.port = self.server.port

    def talk(self, conn, reader):
        conn.sendall(b"* OK imap ready\r\n")
        for line in reader:
            tag, _, command = line.rstrip(b"\r\n").partition(b" ")
            words = command.split(b" ")
            verb = words[0].upper()
            if verb == b"CAPABILITY":
                conn.sendall(b"* CAPABILITY IMAP4rev1\r\n" + tag + b" OK done\r\n")
            elif verb == b"LOGIN":
                conn.sendall(tag + b" OK logged in\r\n")
            elif verb == b"EXAMINE":
                conn.sendall(b"* 1 EXISTS\r\n" + tag + b" OK [READ-ONLY] done\r\n")
            elif verb == b"UID" and words[1].upper() == b"SEARCH":
                conn.sendall(b"* SEARCH 1\r\n" + tag + b" OK done\r\n")
            elif verb == b"UID" and b"BODYSTRUCTURE" in command:
                raw = small(1)
                conn.sendall(b'* 1 FETCH (UID 1 FLAGS (\\Seen) INTERNALDATE "01-Jan-2024 10:00:00 +0000" '
                             b'RFC822.SIZE %d ENVELOPE (NIL %s NIL NIL NIL NIL NIL NIL NIL NIL) '
                             b'BODYSTRUCTURE ("text" "plain" NIL NIL NIL "7bit" %d 3 NIL NIL NIL NIL))\r\n'
                             % (len(raw), self.subject, len(raw)) + tag + b" OK done\r\n")
            elif verb == b"UID":
                raw = small(1)
                conn.sendall(b"* 1 FETCH (UID 1 BODY[] {%d}\r\n" % len(raw) + raw + b")\r\n" + tag + b" OK done\r\n")
            elif verb == b"LOGOUT":
                conn.sendall(b"* BYE\r\n" + tag + b" OK bye\r\n")
                return
            else:
                conn.sendall(tag + b" BAD what\r\n")

    def close(self):
        self.server.close()


for label, subject in [] if GROUP not in (None, "imap") else (("whole", quoted(b"you said " + PASSWORD)),
                       ("split over two strings", b'"Hunter2" "-Secret!"'),
                       ("split by a blank", quoted(b"Hunter2 -Secret!"))):
    server = EchoingFetch(subject)
    try:
        status, out, err = run("inspect", "--source", "imap", "--server", "127.0.0.1", "--port", str(server.port),
                               "--tls", "off", "--allow-insecure-plaintext", "--user", USER.decode(),
                               "--password-env", "TW_SECRET", "--format", "json", env=ENV)
    finally:
        server.close()
    check(f"metadata {label}: the run succeeded", status == 0, err)
    if status != 0:
        continue
    record = json.loads(out)[0]
    meta = {m["name"]: m["value"] for m in record["source_metadata"]}
    fetched = meta.get("imap_fetch_metadata", "").encode()
    check(f"metadata {label}: the answer is kept, masked", b"BODYSTRUCTURE" in fetched and b"********" in fetched,
          fetched)
    check(f"metadata {label}: the password cannot be rebuilt", not rebuildable(out + err.encode(), False), fetched)

finish()
