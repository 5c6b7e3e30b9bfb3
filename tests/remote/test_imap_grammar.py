"""IMAP answers read by their grammar, against a scripted server, in order
and with the answers in hand reversed:

- a literal of a section that was not asked for (BODY[HEADER], BODY[TEXT],
  a part, an origin nobody asked, RFC822) after the message's own answer is
  ignored like any other item; a later BODY[] literal, in any letter case,
  fails the record when it says otherwise, and is the same message when it
  says the same;
- a literal whose count runs past its answer (into the completion and the
  next answer, or into a response of its own) or falls short of it, or
  that no list end follows, fails its own record, and the other messages
  are read on a new connection.

Usage: test_imap_grammar.py TARNWICK
"""
import hashlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scripted_imap import ScriptedImap, body_answer, outcome, records_of  # noqa: E402
from small_servers import runner, small  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from tw import check, summary  # noqa: E402

TARNWICK = sys.argv[1]
tarnwick = runner(TARNWICK)


def sha(raw):
    return hashlib.sha256(raw).hexdigest()


def inspect(server, *args):
    return tarnwick("inspect", "--source", "imap", "--server", "127.0.0.1", "--port", str(server.port), "--tls", "off",
                    "--auth", "none", "--format", "json", *args)


def unasked_sections():
    messages = {uid: small(uid) for uid in range(1, 4)}
    # After the message's own answer, another response for it: a section or
    # an origin that was not asked is ignored like any other item; a later
    # BODY[] literal, whatever the case of its name, must say the same.
    TWICE = "IMAP server answered an item twice with different values"
    later = [
        (b"BODY[HEADER] {6}\r\nEVIL\r\n", None),
        (b"BODY[TEXT] {6}\r\nEVIL\r\n", None),
        (b"BODY[1] {6}\r\nEVIL\r\n", None),
        (b"BODY[HEADER.FIELDS (SUBJECT)] {6}\r\nEVIL\r\n", None),
        (b"BODY[]<1> {6}\r\nEVIL\r\n", None),
        (b"RFC822 {6}\r\nEVIL\r\n", None),
        (b"BODY[] {6}\r\nLATER\n", TWICE),
        (b"body[] {6}\r\nLATER\n", TWICE),
        (b"body[] {%d}\r\n%s" % (len(messages[2]), messages[2]), None),
    ]
    for item, wins in later:
        def answer(uid, raw, command, item=item):
            return body_answer(uid, raw, command) + b"* %d FETCH (UID %d %s)\r\n" % (uid, uid, item)
        for reverse in (False, True):
            server = ScriptedImap(messages, body={2: answer}, reverse=reverse)
            try:
                status, out, err = inspect(server, "--continue-on-error")
            finally:
                server.close()
            got = outcome(records_of(out))
            expected = {uid: sha(raw) for uid, raw in messages.items()}
            expected[2] = wins or sha(messages[2])
            check(f"{item.split(b' ')[0].decode()} after the message{', reverse' if reverse else ''}",
                  status == (3 if wins else 0) and got == expected, f"{status} {got.get(2)} {err[-300:]}")


def literal_out_of_step():
    messages = {uid: small(uid) for uid in range(1, 6)}
    MALFORMED = "IMAP FETCH response is malformed after a literal"

    def counted(extra, tail):
        # UID 2's literal announced `extra` bytes longer than its message,
        # which `tail` then follows.
        return lambda uid, raw, command: b"* %d FETCH (UID %d BODY[] {%d}\r\n" % (uid, uid, len(raw) + extra) + raw + tail

    swallowed = b")\r\nT99 OK done\r\n* 3 FETCH (UID 3 BODY[] {"
    cases = {
        # The count swallows the list's end, a completion and the start of
        # the next answer.
        "count past the completion": counted(len(swallowed), swallowed),
        # It ends inside a response of its own that follows.
        "count into another response": counted(13, b")\r\n* 2 FETCH (UID 2 FLAGS (\\Seen))\r\n"),
        "count short of the message": counted(-5, b")\r\n"),
        "a line end after the literal": counted(0, b"\r\n"),
    }
    whole = {uid: sha(raw) for uid, raw in messages.items()}
    for name, hook in cases.items():
        for reverse in (False, True):
            label = f"{name}{', reverse' if reverse else ''}"
            server = ScriptedImap(messages, body={2: hook}, reverse=reverse)
            try:
                status, out, err = inspect(server, "--continue-on-error")
            finally:
                server.close()
            got = outcome(records_of(out))
            check(f"{label}: its record fails, the others are read", status == 3 and got == {**whole, 2: MALFORMED},
                  f"{status} {got} {err[-300:]}")


def main():
    unasked_sections()
    literal_out_of_step()
    return summary()


if __name__ == "__main__":
    sys.exit(main())
