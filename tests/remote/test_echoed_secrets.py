"""Servers that echo the login back in other forms than the client sent it:
the quoted string with its escapes, the raw bytes, upper-cased, and the SASL
message's base64 split over two words or upper-cased. With --verbose-protocol
the capability report shows the server's lines; the secret must be in none
of its forms on standard output or error, while the echo lines themselves
are still shown, masked. IMAP LOGIN, IMAP AUTHENTICATE PLAIN and XOAUTH2, and
POP3 USER/PASS.

Usage: test_echoed_secrets.py TARNWICK
"""
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from small_servers import Listener, runner  # noqa: E402
from tw import check, finish  # noqa: E402

run = runner(sys.argv[1])
USER = b"alice"
PASSWORD = b'qu"ote\\back'
TOKEN = b"ya29.Echo-Token-c41"


def quoted(text):
    return b'"' + text.replace(b"\\", b"\\\\").replace(b'"', b'\\"') + b'"'


def split(word):
    middle = len(word) // 2 + 1  # off the four-letter groups
    return word[:middle] + b" " + word[middle:]


def echoes(sent, secret, encoded=None):
    """The lines a server sends back about `sent` (the client's command)
    holding the secret in every form."""
    lines = [b"you said: " + sent, b"raw: " + secret, b"upper: " + sent.upper(),
             b"quoted: " + quoted(secret), b"QUOTED: " + quoted(secret.upper())]
    if encoded is not None:
        lines += [b"split: " + split(encoded), b"upper64: " + encoded.upper(), b"split64: " + split(encoded.upper())]
    return lines


def forms(secret, encoded=None):
    """Every form a reader could take the secret from, folded."""
    found = [secret, quoted(secret), secret.upper(), quoted(secret.upper())]
    if encoded is not None:
        # The second word of a split holds the secret's letters in every
        # mechanism here; the first may hold only the user name.
        found += [encoded, encoded.rstrip(b"="), encoded[len(encoded) // 2 + 1:]]
    return [f.lower() for f in found]


class EchoingServer:
    """Keeps the login commands the client sent in `sent`."""

    def __init__(self):
        self.sent = []
        self.server = Listener(self.talk)
        self.port = self.server.port

    def close(self):
        self.server.close()


class EchoingImap(EchoingServer):
    def __init__(self, mechanism=None):
        self.mechanism = mechanism
        super().__init__()

    def talk(self, conn, reader):
        conn.sendall(b"* OK echo imap ready\r\n")
        for line in reader:
            line = line.rstrip(b"\r\n")
            tag, _, command = line.partition(b" ")
            verb = command.split(b" ")[0].upper()
            if verb == b"CAPABILITY":
                mechanisms = b" SASL-IR AUTH=" + self.mechanism if self.mechanism else b""
                conn.sendall(b"* CAPABILITY IMAP4rev1" + mechanisms + b"\r\n" + tag + b" OK done\r\n")
            elif verb in (b"LOGIN", b"AUTHENTICATE"):
                self.sent.append(command)
                if verb == b"LOGIN":
                    lines = echoes(command, PASSWORD)
                else:
                    encoded = command.split(b" ")[2]
                    secret = TOKEN if self.mechanism == b"XOAUTH2" else PASSWORD
                    lines = echoes(command, secret, encoded)
                conn.sendall(b"".join(b"* OK " + e + b"\r\n" for e in lines) + tag + b" OK logged in\r\n")
            elif verb == b"LOGOUT":
                conn.sendall(b"* BYE\r\n" + tag + b" OK bye\r\n")
                return
            else:
                conn.sendall(tag + b" BAD what\r\n")


class EchoingPop3(EchoingServer):
    def talk(self, conn, reader):
        conn.sendall(b"+OK echo pop3 ready\r\n")
        for line in reader:
            line = line.rstrip(b"\r\n")
            verb = line.split(b" ")[0].upper()
            if verb == b"CAPA":
                conn.sendall(b"+OK\r\nUSER\r\n.\r\n")
            elif verb == b"USER":
                conn.sendall(b"+OK " + line.upper() + b" accepted\r\n")
            elif verb == b"PASS":
                self.sent.append(line)
                conn.sendall(b"+OK you said " + line + b"; that is " + line.upper() + b" or " + quoted(PASSWORD) + b"\r\n")
            elif verb == b"QUIT":
                conn.sendall(b"+OK bye\r\n")
                return
            else:
                conn.sendall(b"+OK\r\n")


def probe(name, server, protocol, secret_args, env, secret, encoded_of):
    try:
        runs = [run("capabilities", "--source", protocol, "--server", "127.0.0.1", "--port", str(server.port),
                    "--tls", "off", "--allow-insecure-plaintext", "--user", USER.decode(), *secret_args,
                    "--verbose-protocol", "--format", fmt, env=env) for fmt in ("text", "json")]
    finally:
        server.close()
    check(f"{name}: the client logged in", len(server.sent) == 2, server.sent)
    encoded = encoded_of(server.sent[0]) if server.sent and encoded_of else None
    for fmt, (status, out, err) in zip(("text", "json"), runs):
        check(f"{name}: probe ran", status == 0, err)
        shown = (out + err.encode()).lower()
        if fmt == "json" and status == 0:
            # The report's strings as a reader of the JSON gets them, escapes undone.
            shown += json.loads(out)["transcript"].encode("utf-8", "surrogateescape").lower()
        bare = re.sub(rb"\s+", b"", shown)
        for form in forms(secret, encoded):
            check(f"{name}: {form!r} not shown", form not in shown, shown[-800:])
        if encoded is not None:
            check(f"{name}: base64 not shown across words", encoded.lower().rstrip(b"=") not in bare, shown[-800:])
        check(f"{name}: the echo is shown, masked", b"you said" in shown and b"********" in shown, shown[-800:])


password_env = (["--password-env", "TW_SECRET"], {"TW_SECRET": PASSWORD.decode()})
probe("IMAP LOGIN", EchoingImap(), "imap", *password_env, PASSWORD, None)
probe("IMAP AUTHENTICATE PLAIN", EchoingImap(b"PLAIN"), "imap", *password_env, PASSWORD,
      lambda sent: sent.split(b" ")[2])
probe("IMAP AUTHENTICATE XOAUTH2", EchoingImap(b"XOAUTH2"), "imap", ["--oauth-token-env", "TW_SECRET"],
      {"TW_SECRET": TOKEN.decode()}, TOKEN, lambda sent: sent.split(b" ")[2])
probe("POP3 USER/PASS", EchoingPop3(), "pop3", *password_env, PASSWORD, None)

finish()
