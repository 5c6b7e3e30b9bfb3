"""What each FETCH answer makes of its record, against a scripted server: a
table of answers for UID 2 of three messages, each with the record it must
give (whole, failed with its error, or its flags, date and size), the
other two records whole every time.

- A `[` is an atom's byte like any other: a keyword holding one, before or
  after an ENVELOPE literal, in a label list or the last of its list,
  leaves the flags, date and size the server's (imaplib's ParseFlags reads
  the flags the same), and the body beside it whole.
- A literal count that runs past its answer (into its completion and the
  next answer) or falls short of it (leaving bytes the grammar does not
  allow, or a stray line) fails its record; so does an item given twice
  with different values, an unclosed list, a valueless body.
- Any other break fails its record and the reading goes on, on the same
  connection.
- A command is answered only by its tagged completion: data whose
  completion never came (the connection dropped, or the server fell
  silent) is fetched again alone once, and fails when that fails too.
- A range that starts at the message's end may come back as a bare
  BODY[]: the message ends there when the bytes so far are its size, and
  is read once more whole otherwise.

Usage: test_imap_responses.py TARNWICK
"""
import hashlib
import imaplib
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scripted_imap import Cut, Hang, ScriptedImap, body_answer, outcome, records_of  # noqa: E402
from small_servers import runner, sized, small  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from tw import check, summary  # noqa: E402

TARNWICK = sys.argv[1]
tarnwick = runner(TARNWICK)
AFTER_LITERAL = "IMAP FETCH response is malformed after a literal"
MALFORMED = "IMAP FETCH response is malformed: "
TWICE = "IMAP server answered an item twice with different values"
INCOMPLETE = "IMAP FETCH response did not contain a complete message literal"
LOST = "Remote transfer failed: Failure when receiving data from the peer"
RANGES = "IMAP server answered the message's ranges and the whole message differently"
DATE = b"17-Jul-1996 02:44:25 -0700"

# UID 2's message ends in ":)" and a line end, and says "thank you".
MESSAGES = {1: small(1), 2: b"From: a@example.org\r\nSubject: note\r\n\r\nThank you :)\r\n", 3: small(3)}


def sha(raw):
    return hashlib.sha256(raw).hexdigest()


def inspect(server, *args):
    return tarnwick("inspect", "--source", "imap", "--server", "127.0.0.1", "--port", str(server.port), "--tls", "off",
                    "--auth", "none", "--format", "json", "--continue-on-error", *args)


def metadata(items):
    """A metadata answer made of `items` (bytes with %(uid)d, %(size)d)."""
    return lambda uid, raw, size: b"* %d FETCH (" % uid + items % {b"uid": uid, b"size": size} + b")\r\n"


def envelope(subject):
    return b"ENVELOPE (NIL " + subject + b" NIL NIL NIL NIL NIL NIL NIL NIL)"


def body(head, tail=b")\r\n", extra=0, value=None):
    """A body answer: `head` before the literal, the literal `extra` bytes
    longer than the message (shorter when negative), `tail` after it."""
    def answer(uid, raw, command):
        data = raw if value is None else value
        return b"* %d FETCH (" % uid + head % {b"uid": uid} + b"{%d}\r\n" % (len(data) + extra) + data + tail
    return answer


def past_completion(kind):
    """UID 2's count runs past its message over its completion and UID 3's
    answer up to that answer's list end; then `kind`."""
    def answer(uid, raw, command):
        rest = b")\r\nT7 OK fetch done\r\n* 3 FETCH (UID 3 BODY[] {%d}\r\n" % len(MESSAGES[3]) + MESSAGES[3]
        return kind(b"* %d FETCH (UID %d BODY[] {%d}\r\n" % (uid, uid, len(raw) + len(rest)) + raw + rest + b")\r\n")
    return answer


GOOD_META = b"UID %(uid)d FLAGS (\\Seen) INTERNALDATE \"" + DATE + b"\" RFC822.SIZE %(size)d"


def flags_case(flags, before=b"", after=b"", subject=b"\"note\""):
    """A metadata answer whose FLAGS list is `flags`, and the record it
    must give: the flags as imaplib reads them, the date and size."""
    items = (before + b"UID %(uid)d FLAGS (" + flags.replace(b"%", b"%%") + b") INTERNALDATE \"" + DATE +
             b"\" RFC822.SIZE %(size)d " + envelope(subject) + after)
    expected = [f.decode() for f in imaplib.ParseFlags(b"* 2 FETCH (FLAGS (" + flags + b"))")]
    return metadata(items), None, {"flags": expected, "date": DATE.decode(), "size": str(len(MESSAGES[2]))}


CASES = [
    # name, metadata hook, body hook, what UID 2's record must be
    ("a keyword with [", *flags_case(b"\\Seen a[b")),
    ("[ in the last keyword", *flags_case(b"\\Seen x[")),
    ("a keyword with [ and a ] in the subject", *flags_case(b"$label[1 \\Seen", subject=b"\"[list] x\"")),
    ("a keyword that reads like a section", *flags_case(b"BODY[x \\Seen")),
    ("a keyword with [ after an ENVELOPE literal",
     *flags_case(b"k[ \\Seen", before=envelope(b"{6}\r\n[list]") + b" ")),
    ("a label list with [ before the flags", *flags_case(b"\\Seen", before=b"X-GM-LABELS (foo[bar \"a b\") ")),
    ("keywords bent by % and *", *flags_case(b"\\Seen %x a*b")),
    ("an unasked section with a field list", *flags_case(
        b"\\Seen", after=b" BODY[HEADER.FIELDS (SUBJECT FROM)] {8}\r\nSubject)")),
    ("BINARY items", *flags_case(b"\\Seen", after=b" BINARY.SIZE[1] 40 BINARY[1] ~{3}\r\nabc")),
    ("FLAGS twice, differently", metadata(GOOD_META + b" FLAGS (\\Deleted)"), None, TWICE),
    ("FLAGS twice, the same", metadata(GOOD_META + b" FLAGS (\\Seen)"), None, "whole"),
    ("an unclosed FLAGS list", metadata(b"UID %(uid)d FLAGS (\\Seen RFC822.SIZE %(size)d"), None, MALFORMED),
    ("a stray line after an ENVELOPE literal",
     metadata(GOOD_META + b" " + envelope(b"{4}\r\nnote") + b")\r\n"), None, AFTER_LITERAL),
    ("a keyword with [ before the body", None, body(b"FLAGS (\\Seen a[b) UID %(uid)d BODY[] "), "whole"),
    ("a label with [ before the body", None, body(b"X-GM-LABELS (foo[bar) UID %(uid)d BODY[] "), "whole"),
    ("a non-synchronising literal", None, lambda uid, raw, command: b"* %d FETCH (UID %d BODY[] {%d+}\r\n" % (
        uid, uid, len(raw)) + raw + b")\r\n", "whole"),
    ("a count past the completion, then a drop", None, past_completion(Cut), LOST),
    ("a count 6 short", None, body(b"UID %(uid)d BODY[] ", extra=-6), AFTER_LITERAL),
    ("a count 3 short: a stray line", None, body(b"UID %(uid)d BODY[] ", extra=-3), AFTER_LITERAL),
    ("BODY[] twice in one answer", None, body(b"UID %(uid)d BODY[] ", tail=b" BODY[] {8}\r\nEVIL\r\n\r\n)\r\n"), TWICE),
    ("BODY[] twice in two answers", None, lambda uid, raw, command: body_answer(uid, raw, command) +
     b"* %d FETCH (UID %d BODY[] {8}\r\nEVIL\r\n\r\n)\r\n" % (uid, uid), TWICE),
    ("BODY[] twice, the same", None, lambda uid, raw, command: body_answer(uid, raw, command) * 2, "whole"),
    ("an unclosed list after NIL", None, lambda uid, raw, command: b"* %d FETCH (UID %d BODY[] NIL\r\n" % (uid, uid),
     MALFORMED),
    ("a valueless BODY[] for the whole message", None,
     lambda uid, raw, command: b"* %d FETCH (UID %d BODY[])\r\n" % (uid, uid), INCOMPLETE),
]


def answer_table():
    for name, meta, hook, expected in CASES:
        for reverse in (False, True):
            label = f"{name}{', reverse' if reverse else ''}"
            server = ScriptedImap(MESSAGES, metadata={2: meta} if meta else None, body={2: hook} if hook else None,
                                  reverse=reverse)
            try:
                status, out, err = inspect(server)
            finally:
                server.close()
            records = records_of(out) or {}
            got = outcome(records)
            others = {uid: sha(MESSAGES[uid]) for uid in (1, 3)}
            check(f"{label}: the other records whole", {u: got.get(u) for u in (1, 3)} == others, f"{got} {err[-300:]}")
            record = records.get(2, {})
            if isinstance(expected, dict):
                meta_entries = {m["name"]: m["value"] for m in record.get("source_metadata", [])}
                seen = {"flags": record.get("source_flags"), "date": meta_entries.get("internal_date"),
                        "size": meta_entries.get("rfc822_size")}
                check(f"{label}: flags, date and size", seen == expected and got.get(2) == sha(MESSAGES[2]),
                      f"{seen} {got.get(2)} {err[-300:]}")
            elif expected == "whole":
                check(f"{label}: whole", got.get(2) == sha(MESSAGES[2]) and status == 0, f"{status} {got.get(2)}")
            else:
                fine = got.get(2) == expected or (expected == MALFORMED and str(got.get(2)).startswith(MALFORMED))
                check(f"{label}: fails", fine and status == 3, f"{status} {got.get(2)} {err[-300:]}")
            # Only a break after a literal, or a loss, costs the connection:
            # the reader goes on from the next line.
            if expected not in (AFTER_LITERAL, LOST):
                check(f"{label}: one connection", server.connections == 1, server.connections)


def silent_after_data():
    # The count runs past the completion and the server falls silent: the
    # message is not whole; asked again alone, it fails the same way.
    server = ScriptedImap(MESSAGES, body={2: past_completion(Hang)})
    try:
        proc = subprocess.run([TARNWICK, "inspect", "--source", "imap", "--server", "127.0.0.1", "--port",
                               str(server.port), "--tls", "off", "--auth", "none", "--format", "json",
                               "--continue-on-error", "--timeout", "2"], capture_output=True, timeout=120)
    finally:
        server.close()
    got = outcome(records_of(proc.stdout))
    check("a count past the completion, then silence: the record fails",
          proc.returncode == 3 and str(got.get(2)).startswith("Remote transfer failed: ")
          and got.get(1) == sha(MESSAGES[1]) and got.get(3) == sha(MESSAGES[3]), f"{proc.returncode} {got}")
    asked = [c for c in server.commands if b"FETCH 2 (BODY.PEEK[])" in c]
    check("a count past the completion, then silence: asked twice", len(asked) == 2, asked)


def range_at_the_end():
    # Messages of exactly two ranges: the range at the end answered with a
    # bare BODY[], as some servers do.
    exact = sized(2, 524288)
    messages = {1: small(1), 2: exact, 3: small(3)}

    def bare(at):
        def answer(uid, raw, command):
            match = re.search(rb"BODY\.PEEK\[\]<(\d+)\.", command)
            if match and int(match.group(1)) >= at:
                return b"* %d FETCH (UID %d BODY[])\r\n" % (uid, uid)
            return body_answer(uid, raw, command)
        return answer

    cases = [
        # name, the size hint, where the bare answers start, the record, whether read whole
        ("at the end", len(exact), len(exact), sha(exact), False),
        ("at the end, the hint short", len(exact) - 288, len(exact), sha(exact), True),
        ("in the middle", len(exact), 262144, RANGES, True),
    ]
    for name, hint, at, expected, whole_read in cases:
        server = ScriptedImap(messages, size=lambda uid, raw, hint=hint: hint if uid == 2 else len(raw),
                              body={2: bare(at)})
        try:
            status, out, err = inspect(server)
        finally:
            server.close()
        got = outcome(records_of(out))
        check(f"bare range answer {name}: the record", got.get(2) == expected and got.get(1) == sha(small(1))
              and got.get(3) == sha(small(3)), f"{status} {got.get(2)} {err[-300:]}")
        whole = [c for c in server.commands if c.endswith(b"FETCH 2 (BODY.PEEK[])")]
        check(f"bare range answer {name}: read once more whole or not", bool(whole) == whole_read, whole)


def main():
    answer_table()
    silent_after_data()
    range_at_the_end()
    return summary()


if __name__ == "__main__":
    sys.exit(main())
