"""inspect --source imap|pop3 against GNU mailutils imap4d and pop3d, a
second real server beside Dovecot. mailutils offers GSSAPI (with no Kerberos
set up), EXTERNAL and the SCRAM family before PLAIN, and greets POP3 clients
with an APOP timestamp without holding an APOP secret: a password logs in
all the same, and every record is the message delivered, byte for byte. The
same mailbox read from Dovecot gives the same records.

mailutils' pop3d writes an X-UIDL field into each message once a listing
has named it, so its POP3 records are checked against poplib's RETR of the
same message, and that against the message delivered with the field left
out.

Messages whose size is an exact multiple of the range the IMAP source reads
in (256 KiB) are checked on their own, with `range-multiples` as the second
argument.

Usage: test_mailutils.py TARNWICK [range-multiples]
"""
import hashlib
import json
import os
import poplib
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dovecot_fixture import DovecotServer, dovecot_unavailable  # noqa: E402
from mailutils_fixture import MailutilsServer, mailutils_unavailable  # noqa: E402
from small_servers import runner, sized  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from tw import check, skip_all, summary  # noqa: E402

tarnwick = runner(sys.argv[1])
RANGE_MULTIPLES = sys.argv[2:] == ["range-multiples"]
USER = "alice@test"
PASSWORD = "Mu-Sesame-9c2e"
RANGE = 262144


def note(n, extra=b""):
    return (b"From: Ann <ann@example.org>\r\nTo: bob@example.org\r\nSubject: note %d\r\n"
            b"Message-ID: <%d@example.org>\r\n\r\nText %d.\r\n" % (n, n, n)) + extra


if RANGE_MULTIPLES:
    SIZES = [RANGE, 2 * RANGE, 4 * RANGE]
else:
    SIZES = [RANGE - 1, RANGE + 1, 2 * RANGE - 1, 2 * RANGE + 1, 4 * RANGE - 1, 4 * RANGE + 1]
MESSAGES = [note(1), note(2, b"=?utf-8?q?caf=C3=A9?=\r\n.\r\n..dots\r\n"), note(3, b"From the start\r\n")]
# The two runs of this test may overlap: each takes ports of its own.
PORTS = 25200 if RANGE_MULTIPLES else 25100
DOVECOT_PORTS = 24550 if RANGE_MULTIPLES else 24500
MESSAGES += [sized(10 + i, size) for i, size in enumerate(SIZES)]


def sha(raw):
    return hashlib.sha256(raw).hexdigest()


def inspect(proto, port, *args):
    status, out, err = tarnwick("inspect", "--source", proto, "--server", "127.0.0.1", "--port", str(port),
                                "--user", USER, "--password-env", "TW_PASSWORD", "--format", "json", *args,
                                env={"TW_PASSWORD": PASSWORD})
    try:
        records = json.loads(out)
    except ValueError:
        records = None
    return status, records, err


def digests(records):
    return [r.get("raw_sha256") for r in records or []]


def content(records):
    """The records without what names the server they came from."""
    return [{k: v for k, v in r.items() if not k.startswith("source")} for r in records or []]


EXPECTED = [sha(raw) for raw in MESSAGES]
PLAIN = ["--tls", "off", "--allow-insecure-plaintext"]


def failures(records):
    return {r.get("source_key"): r.get("error") for r in records or [] if r.get("error")}


def cut_sessions(mu, program):
    """How many sessions the server saw end without the client's goodbye."""
    return mu.log(program).lower().count("eof on input")


def imap(mu):
    for mode in ([], ["--auth", "password"]):
        cut = cut_sessions(mu, "imap4d")
        status, records, err = inspect("imap", mu.ports["imap"], *PLAIN, "--continue-on-error", *mode)
        mu.wait_idle()
        check(f"mailutils IMAP{' --auth password' if mode else ''}: the session ends with LOGOUT",
              cut_sessions(mu, "imap4d") == cut, mu.log("imap4d")[-300:])
        label = "mailutils IMAP" + (" --auth password" if mode else "")
        check(f"{label}: logs in with GSSAPI offered first", records is not None and len(records) == len(MESSAGES),
              f"{status} {err[-400:]}")
        check(f"{label}: every record is the message delivered", status == 0 and digests(records) == EXPECTED,
              f"{failures(records)} {err[-400:]}")
    return records


def poplib_messages(mu):
    client = poplib.POP3("127.0.0.1", mu.ports["pop3"], timeout=30)
    try:
        client.user(USER)
        client.pass_(PASSWORD)
        count = client.stat()[0]
        return [b"\r\n".join(client.retr(n)[1]) + b"\r\n" for n in range(1, count + 1)]
    finally:
        client.quit()


def without_uidl(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = [line for line in head.split(b"\r\n") if not line.lower().startswith(b"x-uidl:")]
    return b"\r\n".join(lines) + b"\r\n\r\n" + body


def pop3(mu):
    cut = cut_sessions(mu, "pop3d")
    status, records, err = inspect("pop3", mu.ports["pop3"], *PLAIN)
    check("mailutils POP3: APOP offered without a secret, USER and PASS log in", status == 0, f"{status} {err[-400:]}")
    # The oracle reads once the server is done with the run's session.
    mu.wait_idle()
    check("mailutils POP3: the session ends with QUIT", cut_sessions(mu, "pop3d") == cut, mu.log("pop3d")[-300:])
    oracle = poplib_messages(mu)
    check("mailutils POP3: every record is what poplib reads", digests(records) == [sha(raw) for raw in oracle],
          f"{digests(records)} {err[-400:]}")
    check("mailutils POP3: that is the message delivered", [without_uidl(raw) for raw in oracle] == MESSAGES,
          [len(raw) for raw in oracle])
    status, one, err = inspect("pop3", mu.ports["pop3"], *PLAIN, "--message", "2")
    check("mailutils POP3 --message 2: that message", status == 0 and digests(one) == digests(records)[1:2],
          f"{status} {err[-400:]}")


def main():
    reason = mailutils_unavailable()
    if reason:
        return skip_all(reason)
    with MailutilsServer({USER: PASSWORD}, {USER: MESSAGES}, port_base=PORTS) as mu:
        imap_records = imap(mu)
        if not RANGE_MULTIPLES:
            pop3(mu)
    reason = dovecot_unavailable()
    if reason:
        print(f"the comparison with Dovecot is left out: {reason}")
        return summary()
    with DovecotServer({USER: PASSWORD}, {USER: MESSAGES}, port_base=DOVECOT_PORTS,
                       port_limit=DOVECOT_PORTS + 50) as dovecot:
        tls = ["--server", "localhost", "--tls", "implicit", "--ca-file", dovecot.ca_file]
        status, records, err = inspect("imap", dovecot.ports["imaps"], *tls)
        check("Dovecot IMAP: the same records as mailutils", status == 0 and content(records) == content(imap_records)
              and digests(records) == EXPECTED, f"{status} {err[-400:]}")
        if not RANGE_MULTIPLES:
            status, records, err = inspect("pop3", dovecot.ports["pop3s"], *tls)
            check("Dovecot POP3: every record is the message delivered", status == 0
                  and digests(records) == EXPECTED, f"{status} {err[-400:]}")
    return summary()


if __name__ == "__main__":
    sys.exit(main())
