"""Remote sources against small servers of the test's own that behave as
real servers do at the edges: a folder whose UID SEARCH answer is one line
of over 1 MiB, RFC822.SIZE values that are off by a byte or far off, a
literal announced far over the limit, ranges answered with more than was
asked for, a POP3 message or listing cut off mid-transfer, a refused RETR,
a server that echoes the client's SASL data back, and a password as long as
a secret may be.

Usage: test_server_quirks.py TARNWICK
"""
import base64
import hashlib
import json
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from small_servers import ImapServer, Pop3Server, large, range_answer, runner, sized, small  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from tw import check, summary  # noqa: E402

TARNWICK = sys.argv[1]


def sha(raw):
    return hashlib.sha256(raw).hexdigest()


tarnwick = runner(TARNWICK)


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

    # IMAP UIDs are 32-bit numbers: a larger one in the answer is no UID.
    status, out, err = against(ImapServer({}, uids=[5, 4294967296, 4294967295, 18446744073709551615]), "imap",
                               "inspect", "--auth", "none", "--format", "json")
    check("32-bit UIDs", status == 0 and [r.get("source_key") for r in json_records(out) or []]
          == ["UID=5", "UID=4294967295"], f"{status} {out[-300:]!r} {err[-300:]}")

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



LITERAL_TOO_LARGE = "IMAP message exceeds configured maximum size"
LIMIT = ["--max-message-bytes", "1000000"]


def fetched(server, *args):
    """The records of a --continue-on-error run over the server's messages,
    by UID."""
    status, out, err = against(server, "imap", "inspect", "--auth", "none", "--format", "json",
                               "--continue-on-error", *args)
    return status, {int(r["source_key"][4:]): r for r in json_records(out) or []}, err


def size_hints():
    """RFC822.SIZE is a hint: the limit holds for the bytes that come back,
    a literal announced over it or ranges that add up past it."""
    cases = [
        # name, message, announced size, limit, record error (None: read whole)
        ("within the limit, announced over it", sized(1, 990000), 1010000, LIMIT, None),
        ("small, announced far over the default limit", sized(1, 300000), 300000000, [], None),
        ("over the limit, announced small (one FETCH)", sized(1, 1010000), 100000, LIMIT, LITERAL_TOO_LARGE),
        ("over the limit, announced within it (ranges)", large(1), 524288, LIMIT, LITERAL_TOO_LARGE),
        ("over the limit, announced over it", sized(1, 1010000), 1010000, LIMIT, LITERAL_TOO_LARGE),
    ]
    for name, raw, announced, limit, error in cases:
        status, recs, err = fetched(ImapServer({1: raw, 2: small(2)}, sizes={1: announced}), *limit)
        rec = recs.get(1, {})
        if error is None:
            check("size hint " + name, status == 0 and rec.get("raw_sha256") == sha(raw) and not rec.get("error"),
                  f"{status} {rec.get('raw_size')} {rec.get('error')} {err[-300:]}")
        else:
            check("size hint " + name, status == 3 and rec.get("error") == error and not rec.get("raw_size"),
                  f"{status} {rec.get('raw_size')} {rec.get('error')} {err[-300:]}")
        check("size hint " + name + ": the next message", recs.get(2, {}).get("raw_sha256") == sha(small(2)),
              recs.get(2))


def answers_that_overrun():
    # A literal announced over the limit fails its message at once; the
    # others are read on a new connection.
    def huge_literal(tag, uid, command, raw):
        return b"* 1 FETCH (UID %d BODY[] {99999999999999}\r\n" % uid + raw
    for limit in ([], LIMIT):
        server = ImapServer({1: small(1), 2: small(2), 3: small(3)}, body={2: huge_literal})
        status, recs, err = fetched(server, *limit)
        check(f"huge literal {limit}: its record", status == 3 and recs.get(2, {}).get("error") == LITERAL_TOO_LARGE,
              f"{status} {recs.get(2)} {err[-300:]}")
        check(f"huge literal {limit}: the others", [recs.get(n, {}).get("raw_sha256") for n in (1, 3)]
              == [sha(small(1)), sha(small(3))], err[-300:])

    # A range answered with more than was asked for is not the message, and
    # the text says what the server did.
    def long_ranges(tag, uid, command, raw):
        offset, length = (int(x) for x in re.search(rb"BODY\.PEEK\[\]<(\d+)\.(\d+)>", command).groups())
        return range_answer(tag, uid, offset, raw[offset:offset + 2 * length])
    raw = sized(1, 600000)
    status, recs, err = fetched(ImapServer({1: raw, 2: small(2)}, body={1: long_ranges}))
    check("long range: its record", status == 3 and recs.get(1, {}).get("error")
          == "IMAP server answered a range with more bytes than were asked for", f"{status} {recs.get(1)} {err[-300:]}")
    check("long range: the next message", recs.get(2, {}).get("raw_sha256") == sha(small(2)), recs.get(2))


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


def pop3_answers():
    # A listing cut off is the listing's failure, and the run ends the way
    # a source that cannot be read ends it.
    status, out, err = against(Pop3Server({1: small(1), 2: small(2)}, cut_listing=True), "pop3",
                               "inspect", "--auth", "none", "--format", "json")
    check("cut UIDL listing", status == 3 and json_records(out) == [] and err ==
          "Tarnwick summary: attempted=0, succeeded=0, failed=0\n"
          "tarnwick: POP3 listing was cut off before its end\n", f"{status} {out!r} {err!r}")

    # -ERR for one RETR is a whole answer: the session goes on without a
    # new login.
    messages = {n: small(n) for n in range(1, 6)}
    server = Pop3Server(messages, refuse={2})
    status, out, err = against(server, "pop3", "inspect", "--user", "alice", "--password-env", "TW_PASSWORD",
                               "--allow-insecure-plaintext", "--format", "json", "--continue-on-error",
                               env={"TW_PASSWORD": "pop-pass"})
    by_key = {r.get("source_key"): r for r in json_records(out) or []}
    check("refused RETR: its record", status == 3 and by_key.get("uid-2", {}).get("error")
          == "Remote transfer failed: Weird server reply", f"{status} {by_key.get('uid-2')} {err[-300:]}")
    check("refused RETR: the others", [by_key.get(f"uid-{n}", {}).get("raw_sha256") for n in (1, 3, 4, 5)]
          == [sha(messages[n]) for n in (1, 3, 4, 5)], err[-300:])
    check("refused RETR: one login", server.connections == 1 and server.commands.count(b"PASS") == 1,
          f"{server.connections} connections, {server.commands}")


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
    # OAUTHBEARER's user is a GS2 saslname: its ',' and '=' are escaped, so
    # that the user cannot end the header or add a field of the message.
    server = ImapServer({}, mechanisms=(b"OAUTHBEARER",), echo=True)
    try:
        status, out, err = remote("imap", server.port, "capabilities", "--allow-insecure-plaintext", "--user",
                                  "a,b=c", "--oauth-token-env", "TW_SECRET", env={"TW_SECRET": token})
    finally:
        server.close()
    message = base64.b64decode(server.sasl[0]) if server.sasl else b""
    check("OAUTHBEARER: the user escaped in its GS2 header", status == 0 and message.startswith(b"n,a=a=2Cb=3Dc,\x01"),
          f"{status} {message!r} {err[-300:]}")


def long_password():
    """A password as long as a secret may be: the source's own login sends
    it whole, and so does the probe, which logs in the same way."""
    password = b"p" * 65536
    with tempfile.TemporaryDirectory(prefix="tw-quirks-") as base:
        path = os.path.join(base, "password")
        with open(path, "wb") as f:
            f.write(password)
        for mechanisms, used in (((), [b"LOGIN"]), ((b"PLAIN",), [b"PLAIN"])):
            server = ImapServer({1: small(1)}, mechanisms=mechanisms, password=password)
            status, out, err = against(server, "imap", "inspect", "--allow-insecure-plaintext", "--user", "alice",
                                       "--password-file", path, "--format", "json")
            name = "64 KiB password" + (" (AUTH=PLAIN)" if mechanisms else " (LOGIN)")
            check(name + ": logs in with all of it", status == 0 and server.logins == used
                  and [r.get("raw_sha256") for r in json_records(out) or []] == [sha(small(1))],
                  f"{status} {server.logins} {err[-300:]}")
            server = ImapServer({}, mechanisms=mechanisms, password=password)
            status, out, err = against(server, "imap", "capabilities", "--allow-insecure-plaintext", "--user",
                                       "alice", "--password-file", path)
            check(name + ": the probe logs in with all of it", status == 0 and server.logins == used
                  and b"Authenticated: yes" in out, f"{status} {server.logins} {err[-300:]}")


def main():
    large_folder()
    approximate_sizes()
    size_hints()
    answers_that_overrun()
    cut_pop3()
    pop3_answers()
    echoed_sasl()
    long_password()
    return summary()


if __name__ == "__main__":
    sys.exit(main())
