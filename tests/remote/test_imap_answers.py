"""Each IMAP record is whole or failed by its own answer, against scripted
servers that misbehave where pipelining could let one message's trouble
land on another:

- a connection dropped on a later message, closed or reset: the messages
  answered whole before it are read, the others are fetched again on a new
  connection, each alone, and only the message whose own fetch alone is
  lost again fails, the same on every run, on one CPU and on all; a loss
  that comes once fails nothing;
- a range in the middle of a message answered short or NIL: the message is
  read once more whole, and its own length settles it;
- a metadata answer that names ENVELOPE before FLAGS, whose subject reads
  like metadata: the record's flags and size are the server's;
- a SEARCH answer over the limit, whatever its size;
- a size hint far over the message: the ranges asked for stop near the
  message's end.

Usage: test_imap_answers.py TARNWICK
"""
import hashlib
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scripted_imap import (DROP, Cut, Reset, ScriptedImap, body_answer, metadata_answer, once, outcome,  # noqa: E402
                           records_of)
from small_servers import runner, sized, small  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from tw import check, run_chosen  # noqa: E402

TARNWICK = sys.argv[1]
tarnwick = runner(TARNWICK)
LOST = "Remote transfer failed: Failure when receiving data from the peer"
# A BYE ends the session at once: what it cut fails by it.
ENDED = "IMAP server ended the session with BYE"
RUNS = 4


def sha(raw):
    return hashlib.sha256(raw).hexdigest()


def inspect(server, *args, fmt="json", cpu0=False):
    """One run over the server's folder; the server stays up."""
    return tarnwick("inspect", "--source", "imap", "--server", "127.0.0.1", "--port", str(server.port), "--tls", "off",
                    "--auth", "none", "--format", fmt, *args, cpu0=cpu0)


def cut_literal(kind):
    return lambda uid, raw, command: kind(b"* %d FETCH (UID %d BODY[] {%d}\r\n" % (uid, uid, len(raw)) + raw[:20])


# How the connection is lost when UID 4's body is asked for: closed after a
# BYE, or cut halfway through UID 4's literal, closed or reset.
LOSSES = {
    "bye": lambda uid, raw, command: DROP,
    "cut literal": cut_literal(Cut),
    "reset in the literal": cut_literal(Reset),
}


def dropped_connection(loss):
    messages = {uid: small(uid) for uid in range(1, 11)}
    cut = {loss: LOSSES[loss]}
    whole = {uid: sha(raw) for uid, raw in messages.items()}
    for name, hook in cut.items():
        for reverse in (False, True):
            label = f"drop ({name}{', reverse' if reverse else ''})"
            lost = ENDED if name == "bye" else LOST
            expected = {**whole, 4: lost}
            server = ScriptedImap(messages, body={4: hook}, reverse=reverse)
            try:
                seen = set()
                for run in range(RUNS):
                    status, out, err = inspect(server, "--continue-on-error", cpu0=run % 2 == 1)
                    got = outcome(records_of(out))
                    check(f"{label}: only the cut message fails (run {run})", status == 3 and got == expected,
                          f"{status} {got} {err[-300:]}")
                    status, out, err = inspect(server, cpu0=run % 2 == 0)
                    seen.add((status, out, err))
                    got = outcome(records_of(out))
                    check(f"{label}: without --continue-on-error the run stops at it (run {run})",
                          status == 3 and got == {u: whole[u] for u in (1, 2, 3)}
                          and err == "Tarnwick summary: attempted=4, succeeded=3, failed=1\ntarnwick: " + lost + "\n",
                          f"{status} {got} {err[-300:]}")
                check(f"{label}: the same every run", len(seen) == 1, len(seen))
            finally:
                server.close()
            # A message is asked for again at most once: on the connection
            # that replaces the lost one, or alone after it.
            server = ScriptedImap(messages, body={4: hook}, reverse=reverse)
            try:
                inspect(server, "--continue-on-error")
            finally:
                server.close()
            asked = [int(c.split(b" ")[3]) for c in server.commands if b"BODY.PEEK[]" in c]
            check(f"{label}: each message asked for at most twice", all(asked.count(u) <= 2 for u in messages)
                  and asked.count(1) == 1 and asked.count(4) == 2, asked)
            # Its second fetch was alone on its connection.
            last = [batch for batches in server.batches for batch in batches
                    if any(b"FETCH 4 (BODY.PEEK[])" in line for line in batch)][-1]
            check(f"{label}: the cut message fetched again alone", len(last) == 1, last)

    # The same losses once only: whichever answer they cut, nothing fails.
    for name, hook in cut.items():
        for reverse in (False, True):
            label = f"one loss ({name}{', reverse' if reverse else ''})"
            server = ScriptedImap(messages, body={4: once(hook)}, reverse=reverse)
            try:
                status, out, err = inspect(server, "--continue-on-error")
            finally:
                server.close()
            got = outcome(records_of(out))
            check(f"{label}: every message read", status == 0 and got == whole, f"{status} {got} {err[-300:]}")


def short_ranges():
    big = sized(2, 640037)
    messages = {1: small(1), 2: big, 3: small(3)}
    CUT = "IMAP server answered the message's ranges and the whole message differently"

    def ranged(short):
        def answer(uid, raw, command):
            match = re.search(rb"BODY\.PEEK\[\]<(\d+)\.(\d+)>", command)
            if match and int(match.group(1)) == 262144:
                if short is None:
                    return b"* %d FETCH (UID %d BODY[]<262144> NIL)\r\n" % (uid, uid)
                return b"* %d FETCH (UID %d BODY[]<262144> {%d}\r\n" % (uid, uid, short) + raw[262144:262144 + short] + b")\r\n"
            return body_answer(uid, raw, command)
        return answer

    def consistent(length):
        # The message is `length` bytes however it is asked for; its size
        # hint says more.
        def answer(uid, raw, command):
            return body_answer(uid, raw[:length], command)
        return answer

    def then_whole(whole):
        # The middle range comes back short; the whole message as `whole`
        # answers it.
        def answer(uid, raw, command):
            if b"<" in command:
                return ranged(100000)(uid, raw, command)
            return whole(uid, raw)
        return answer

    shorter = then_whole(lambda uid, raw: b"* %d FETCH (UID %d BODY[] {1000}\r\n" % (uid, uid) + raw[:1000] + b")\r\n")
    cut = then_whole(lambda uid, raw: Cut(b"* %d FETCH (UID %d BODY[] {%d}\r\n" % (uid, uid, len(raw)) + raw[:1000]))

    cases = [
        # name, body hook, the record's outcome
        ("short middle range", ranged(100000), CUT),
        ("NIL middle range", ranged(None), CUT),
        ("empty middle range", ranged(0), CUT),
        ("short range, then a shorter whole literal", shorter, CUT),
        ("short range, then a whole literal cut off", cut, LOST),
        ("a hint over the message, the answers agree", consistent(362144), sha(big[:362144])),
        ("a hint over the message by a byte", consistent(640036), sha(big[:640036])),
    ]
    for name, hook, expected in cases:
        server = ScriptedImap(messages, body={2: hook})
        try:
            status, out, err = inspect(server, "--continue-on-error")
        finally:
            server.close()
        got = outcome(records_of(out))
        check(f"{name}: its record", got.get(2) == expected, f"{status} {got.get(2)} {err[-300:]}")
        check(f"{name}: the others", got.get(1) == sha(small(1)) and got.get(3) == sha(small(3)), got)
        check(f"{name}: status", status == (0 if not expected.startswith(("IMAP", "Remote")) else 3), status)


def envelope_first():
    subject = b"FLAGS (\\Deleted \\Flagged) RFC822.SIZE 7 INTERNALDATE \"02-Feb-2000 00:00:00 +0000\""
    messages = {1: small(1), 2: small(2)}
    hooks = {uid: (lambda uid, raw, size: metadata_answer(uid, raw, size, envelope_first=True, subject=subject))
             for uid in messages}
    hooks[2] = lambda uid, raw, size: metadata_answer(uid, raw, size, flags=b"", envelope_first=True, subject=subject)
    server = ScriptedImap(messages, metadata=hooks)
    try:
        status, out, err = inspect(server)
    finally:
        server.close()
    records = records_of(out) or {}
    for uid, flags in ((1, ["\\Seen"]), (2, [])):
        record = records.get(uid, {})
        meta = {m["name"]: m["value"] for m in record.get("source_metadata", [])}
        check(f"envelope first, UID {uid}: the server's flags", record.get("source_flags") == flags,
              record.get("source_flags"))
        check(f"envelope first, UID {uid}: the server's size and date",
              meta.get("rfc822_size") == str(len(messages[uid]))
              and meta.get("internal_date") == "01-Jan-2024 10:00:00 +0000", meta)
        names = [m["name"] for m in record.get("source_metadata", [])]
        check(f"envelope first, UID {uid}: metadata in record order", names == [
            "backend", "server", "port", "folder", "uid", "tls", "auth", "internal_date", "rfc822_size",
            "imap_fetch_metadata"], names)
    check("envelope first: status", status == 0, err[-300:])


def search_over_the_limit():
    # Listings of about 1.3, 2.7 and 14 MB against a limit of 1,000,000.
    for count in (150000, 300000, 1500000):
        uids = {3 * n + 1: b"" for n in range(count)}
        server = ScriptedImap(uids)
        try:
            status, out, err = inspect(server, "--max-message-bytes", "1000000")
        finally:
            server.close()
        check(f"SEARCH of {count} UIDs over the limit", status == 3 and err.endswith(
            "tarnwick: Remote response exceeds configured maximum size\n"), f"{status} {err[-300:]}")


def ranges_stop_at_the_end():
    raw = sized(1, 640000)
    server = ScriptedImap({1: raw, 2: small(2)}, size=lambda uid, r: 268435456 if uid == 1 else len(r))
    try:
        status, out, err = inspect(server)
    finally:
        server.close()
    got = outcome(records_of(out))
    check("hint of 256 MiB on 640 kB: read", status == 0 and got == {1: sha(raw), 2: sha(small(2))},
          f"{status} {got} {err[-300:]}")
    ranges = [c for c in server.commands if b"BODY.PEEK[]<" in c]
    # Three ranges hold the message; a few more may be on their way when
    # the short one comes back.
    check("hint of 256 MiB on 640 kB: a few ranges", 3 <= len(ranges) <= 12, len(ranges))


def dropped_after_bye():
    dropped_connection("bye")


def dropped_in_a_literal():
    dropped_connection("cut literal")


def reset_in_a_literal():
    dropped_connection("reset in the literal")


CASES = (dropped_after_bye, dropped_in_a_literal, reset_in_a_literal, short_ranges, envelope_first,
         search_over_the_limit, ranges_stop_at_the_end)


def main():
    # A case's name as the second argument runs that case alone.
    return run_chosen(CASES)


if __name__ == "__main__":
    sys.exit(main())
