"""perform_transfer against real servers: a Dovecot of the test's own (IMAP,
IMAPS, IMAP STARTTLS, POP3, POP3S) and small socket servers for what Dovecot
will not do (close mid-response, send a line over 1 MiB). The server's own
message files are the expected data.

Usage: test_transfer.py TRANSFER_DRIVER
"""
import base64
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dovecot_fixture import DovecotServer, dovecot_unavailable  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from tw import check, skip_all, summary  # noqa: E402

DRIVER = sys.argv[1]
# Distinctive secrets, so that any copy of them in captured text is found.
PASSWORD = "Sesame-7f3c9a-pw"
TOKEN = "Bearer-9b1e44d2c0-token"

MESSAGES = [
    b"From: Ann <ann@example.org>\r\nTo: bob@example.org\r\nSubject: first\r\n"
    b"Message-ID: <1@example.org>\r\n\r\nHello Bob.\r\n",
    b"From: Cy <cy@example.org>\r\nSubject: second, with a dot line\r\nMessage-ID: <2@example.org>\r\n\r\n"
    b"Line one.\r\n.\r\n..two dots\r\n{5}\r\nbraces are data\r\n" + b"long line " * 2000 + b"\r\n",
]

class Result:
    def __init__(self, status, files, stderr):
        self.status, self.files, self.stderr = status, files, stderr

    def __repr__(self):
        return f"status {self.status}, stderr {self.stderr!r}"


def transfer(*args):
    out = tempfile.mkdtemp(prefix="tw-transfer-")
    try:
        env = dict(os.environ, TW_PASSWORD=PASSWORD, TW_TOKEN=TOKEN, TW_WRONG="not-the-password")
        proc = subprocess.run([DRIVER, out, "--timeout", "30", *args], capture_output=True, env=env, timeout=90)
        files = {}
        for name in os.listdir(out):
            with open(os.path.join(out, name), "rb") as f:
                files[name] = f.read()
        return Result(proc.returncode, files, proc.stderr.decode("utf-8", "replace") + proc.stdout.decode())
    finally:
        shutil.rmtree(out)


# The secrets as they travel in SASL PLAIN and XOAUTH2, base64-encoded.
ENCODED_SECRETS = [base64.b64encode(b"\0alice\0" + PASSWORD.encode()),
                   base64.b64encode(b"user=bob\x01auth=Bearer " + TOKEN.encode() + b"\x01\x01")]


def no_secret(name, result, unshown=()):
    """Neither secret appears in standard error, standard output or any file
    written, but for the captures named in `unshown` (which the program only
    parses)."""
    everything = result.stderr.encode() + b"".join(v for k, v in result.files.items() if k not in unshown)
    leaked = [s for s in [PASSWORD.encode(), TOKEN.encode(), *ENCODED_SECRETS] if s in everything]
    check(name + ": no secret", not leaked, f"captured: {leaked}")


def succeeded(name, result, unshown=()):
    check(name, result.status == 0, repr(result))
    no_secret(name, result, unshown)
    return result.status == 0


def failed(name, result, message_prefix):
    check(name, result.status == 3 and result.stderr.startswith("transfer_driver: " + message_prefix),
          f"{result!r}, expected {message_prefix!r}")
    check(name + ": nothing returned", "body" not in result.files, sorted(result.files))
    no_secret(name, result)


# ---- small socket servers --------------------------------------------------
def iter_lines(reader):
    try:
        yield from reader
    except OSError:
        return


def imap_server(on_command):
    """One-connection IMAP server on an ephemeral port: the greeting, then
    on_command(connection, tag, line) for every command but CAPABILITY."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(30)

    def serve():
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        with conn:
            conn.sendall(b"* OK [CAPABILITY IMAP4rev1] test server ready\r\n")
            reader = conn.makefile("rb")
            for line in iter_lines(reader):
                tag, _, command = line.decode().strip().partition(" ")
                if command.upper() == "CAPABILITY":
                    conn.sendall(b"* CAPABILITY IMAP4rev1\r\n" + tag.encode() + b" OK done\r\n")
                    continue
                if not on_command(conn, tag.encode(), command):
                    return

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    return listener, thread


def with_imap_server(on_command, *args):
    listener, thread = imap_server(on_command)
    try:
        port = listener.getsockname()[1]
        return transfer("--tls", "off", "--auth", "none", "--server", "127.0.0.1", "--port", str(port), *args)
    finally:
        listener.close()
        thread.join(10)


def close_mid_literal(conn, tag, command):
    conn.sendall(b"* 1 FETCH (UID 1 BODY[] {400}\r\nFrom: a@example.org\r\nSubject: cut\r\n")
    conn.shutdown(socket.SHUT_RDWR)
    return False


failed("server closes mid-response", with_imap_server(close_mid_literal, "--command", "UID FETCH 1 BODY.PEEK[]"),
       "Remote transfer failed: ")


def long_line(length):
    def respond(conn, tag, command):
        try:
            conn.sendall(b"* 1 FETCH (X " + b"x" * length + b")\r\n" + tag + b" OK done\r\n")
        except OSError:  # the client gave up on the line
            return False
        return True
    return respond


# libcurl either notes that it clipped the line (the transfer then fails with
# "Remote transfer failed: a server response line is longer than the receive
# buffer") or gives up reading; either way no clipped line becomes data.
failed("a reply line over 1 MiB", with_imap_server(long_line(1536 * 1024), "--command", "UID FETCH 1 X"),
       "Remote transfer failed: ")
result = with_imap_server(long_line(200 * 1024), "--command", "UID FETCH 1 X")
if succeeded("a 200 KiB reply line", result):
    check("a 200 KiB reply line arrives whole", b"x" * (200 * 1024) + b")" in result.files["body"],
          len(result.files["body"]))



def echo_login(conn, tag, command):
    """A server that repeats the login line back, as some do in their replies."""
    if command.upper().startswith("LOGIN "):
        conn.sendall(b"* OK you said: " + command.encode() + b"\r\n" + tag + b" OK " + command.encode() + b"\r\n")
        return True
    conn.sendall(b"* SEARCH 3\r\n" + tag + b" OK done\r\n")
    return True


listener, thread = imap_server(echo_login)
try:
    result = transfer("--tls", "off", "--allow-insecure-plaintext", "--server", "127.0.0.1", "--port",
                      str(listener.getsockname()[1]), "--user", "alice", "--password-env", "TW_PASSWORD",
                      "--command", "UID SEARCH ALL")
finally:
    listener.close()
    thread.join(10)
if succeeded("an echoed password is masked", result, unshown=("server_response",)):
    check("the echo is still there, masked", b"you said: LOGIN alice ********" in result.files["transcript"]
          and PASSWORD.encode() not in result.files["transcript"], result.files["transcript"])
    # The server response is parsed, never shown: a message literal in it
    # keeps its bytes, whatever they hold.
    check("the server response as sent", b"you said: LOGIN alice " + PASSWORD.encode()
          in result.files["server_response"], result.files["server_response"])


# ---- Dovecot ---------------------------------------------------------------
if dovecot_unavailable():
    skip_all(dovecot_unavailable())
with DovecotServer(users={"alice": PASSWORD, "bob": TOKEN}, messages={"alice": MESSAGES, "bob": MESSAGES[:1]},
                   port_base=24100, port_limit=24200) as dovecot:
    try:
        ports = dovecot.ports
        files = dovecot.message_files["alice"]
        expected = []
        for path in files:
            with open(path, "rb") as f:
                expected.append(f.read())
        alice = ["--user", "alice", "--password-env", "TW_PASSWORD"]
        trusted = ["--server", "localhost", "--ca-file", dovecot.ca_file]

        def imaps(*args):
            return transfer("--tls", "implicit", "--port", str(ports["imaps"]), *args)

        # IMAPS: SEARCH, and each message as a literal equal to the server's file.
        result = imaps(*trusted, *alice, "--url-folder", "--command", "UID SEARCH ALL")
        if succeeded("imaps search", result):
            check("imaps search lists both", b"* SEARCH 1 2\r\n" in result.files["body"], result.files["body"])
            check("imaps url", result.files["url"] == f"imaps://localhost:{ports['imaps']}/INBOX".encode(),
                  result.files["url"])
            check("imaps transcript has server lines and notes",
                  b"S: * OK" in result.files["transcript"] and b"# " in result.files["transcript"],
                  result.files["transcript"][:200])
            # Every transcript line is the server's or libcurl's: nothing sent is there.
            lines = result.files["transcript"].split(b"\n")[:-1]
            check("imaps transcript holds nothing sent",
                  lines and all(line.startswith(b"S: ") or line.startswith(b"# ") for line in lines),
                  result.files["transcript"])
            check("imaps server response unprefixed", result.files["server_response"].startswith(b"* OK"),
                  result.files["server_response"][:80])
            check("imaps primary ip", b"primary_ip=127.0.0.1\n" in result.files["info"], result.files["info"])
        for uid, raw in enumerate(expected, start=1):
            result = imaps(*trusted, *alice, "--url-folder", "--command", f"UID FETCH {uid} BODY.PEEK[]", "--literal")
            if succeeded(f"imaps fetch {uid}", result):
                check(f"imaps fetch {uid} is the server's file", result.files["literal"] == raw,
                      result.files["literal"][:120])

        # IMAP with STARTTLS (and "required", its other name).
        for mode in ("starttls", "required"):
            result = transfer("--tls", mode, "--port", str(ports["imap"]), *trusted, *alice, "--url-folder",
                              "--command", "UID SEARCH ALL")
            if succeeded(f"imap {mode}", result):
                check(f"imap {mode} search", b"* SEARCH 1 2\r\n" in result.files["body"], result.files["body"])
                check(f"imap {mode} went through TLS", b"TLS" in result.files["transcript"] or
                      b"SSL" in result.files["transcript"], result.files["transcript"][:400])

        # POP3S and POP3 with STARTTLS: the listing and each message.
        def pop3(mode, port, *args):
            return transfer("--protocol", "pop3", "--tls", mode, "--port", str(port), *trusted, *alice, *args)

        result = pop3("implicit", ports["pop3s"], "--command", "UIDL")
        if succeeded("pop3s uidl", result):
            numbers = [line.split(b" ")[0] for line in result.files["body"].split(b"\r\n") if line]
            check("pop3s uidl lists both", numbers == [b"1", b"2"], result.files["body"])
        for number, raw in enumerate(expected, start=1):
            for mode, port in (("implicit", ports["pop3s"]), ("starttls", ports["pop3"])):
                result = pop3(mode, port, "--pop3-message", str(number))
                if succeeded(f"pop3 {mode} retr {number}", result):
                    check(f"pop3 {mode} retr {number} is the server's file", result.files["body"] == raw,
                          result.files["body"][:120])

        # The response size limit: exactly the message passes, one byte less fails.
        size = len(expected[0])
        result = pop3("implicit", ports["pop3s"], "--pop3-message", "1", "--max-bytes", str(size))
        succeeded("body of exactly the limit", result)
        failed("body one byte over the limit",
               pop3("implicit", ports["pop3s"], "--pop3-message", "1", "--max-bytes", str(size - 1)),
               "Remote response exceeds configured maximum size")

        # Certificate and host checks are on by default.
        failed("no CA given", imaps("--server", "localhost", *alice), "Remote transfer failed: ")
        failed("wrong CA", imaps("--server", "localhost", "--ca-file", dovecot.wrong_ca_file, *alice),
               "Remote transfer failed: ")
        failed("wrong host name", imaps("--server", "127.0.0.1", "--ca-file", dovecot.ca_file, *alice),
               "Remote transfer failed: ")
        failed("starttls wrong CA", transfer("--tls", "starttls", "--port", str(ports["imap"]), "--server",
                                             "localhost", "--ca-file", dovecot.wrong_ca_file, *alice),
               "Remote transfer failed: ")
        result = imaps("--server", "127.0.0.1", "--ca-file", dovecot.wrong_ca_file, "--insecure", *alice,
                       "--url-folder", "--command", "UID SEARCH ALL")
        if succeeded("--insecure accepts a wrong CA and host", result):
            check("--insecure search", b"* SEARCH 1 2" in result.files["body"], result.files["body"])

        # Pinned public keys: checked even when verification is off.
        succeeded("pinned key matches", imaps(*trusted, "--pinned-public-key", dovecot.pinned_public_key, *alice,
                                              "--url-folder", "--command", "UID SEARCH ALL"))
        failed("pinned key mismatch", imaps(*trusted, "--pinned-public-key", dovecot.wrong_pinned_public_key,
                                            *alice), "Remote transfer failed: ")
        failed("pinned key mismatch under --insecure",
               imaps("--server", "127.0.0.1", "--insecure", "--pinned-public-key",
                     dovecot.wrong_pinned_public_key, *alice), "Remote transfer failed: ")

        # Plaintext: refused without the switch, before anything is sent.
        plain = ["--tls", "off", "--port", str(ports["imap"]), "--server", "127.0.0.1"]
        failed("plaintext refused", transfer(*plain, *alice, "--url-folder", "--command", "UID SEARCH ALL"),
               "Refusing to send credentials over plaintext; use TLS or --allow-insecure-plaintext")
        result = transfer(*plain, *alice, "--allow-insecure-plaintext", "--url-folder", "--command", "UID SEARCH ALL")
        if succeeded("plaintext allowed", result):
            check("plaintext search", b"* SEARCH 1 2" in result.files["body"], result.files["body"])

        # Logins: a wrong password is a failed transfer; a bearer token wins
        # over a (wrong) password in auto mode.
        failed("wrong password", imaps(*trusted, "--user", "alice", "--password-env", "TW_WRONG", "--url-folder",
                                       "--command", "UID SEARCH ALL"), "Remote transfer failed: ")
        for mode in ("oauth2", "auto"):
            result = imaps(*trusted, "--user", "bob", "--auth", mode, "--token-env", "TW_TOKEN", "--password-env",
                           "TW_WRONG", "--url-folder", "--command", "UID SEARCH ALL")
            if succeeded(f"bearer token ({mode})", result):
                check(f"bearer token ({mode}) search", b"* SEARCH 1" in result.files["body"], result.files["body"])
    except BaseException:
        print(dovecot.log()[-4000:], file=sys.stderr)
        raise

sys.exit(summary())
