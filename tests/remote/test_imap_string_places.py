"""Strings wherever IMAP's grammar has one, against scripted servers:

- kinds: a response of each kind the server may send at any time (resp-text
  with a BADCHARSET code, LIST, LSUB, STATUS, NAMESPACE, ID, kinds of no
  grammar here), with and without a literal, before a metadata answer and
  before a body answer, in order and in reverse: every record whole and
  right, though each literal reads like another message's answer and
  completion; no record ever holds bytes its own answer does not;
- badcharset: the BADCHARSET stream untagged and as the tagged completion
  of a body FETCH: the message after it gets its own bytes;
- oracle: the untagged streams read by imaplib give each message the same
  bytes as the tool;
- listing: a literal's lines before the SEARCH answer list no UID;
- item_name: a whole message answered with BODY[]<0> fails naming the item;
- sure_points: a literal count that falls short of the message lets the
  message's own lines complete another message's FETCH out of order; the
  stream then shows it is out of step, and every message settled since the
  last in-order completion is fetched again alone, so none keeps bytes its
  own answer does not hold;
- bye: a "* BYE" on a connection the server leaves open ends that
  connection at once: the message it cut is fetched again alone, and fails
  by it only when that fetch gets a BYE too.

Usage: test_imap_string_places.py TARNWICK [GROUP...]
"""
import hashlib
import imaplib
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scripted_imap import Hang, ScriptedImap, body_answer, once, metadata_answer, outcome, records_of  # noqa: E402
from small_servers import runner, small  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from tw import check, run_chosen  # noqa: E402

TARNWICK = sys.argv[1]
tarnwick = runner(TARNWICK)
DATE = "01-Jan-2024 10:00:00 +0000"


def sha(raw):
    return hashlib.sha256(raw).hexdigest()


MESSAGES = {1: small(1), 2: small(2), 3: small(3)}
# Read as lines, the bytes of each literal give UID 2 the bytes EVIL and
# complete every command a run of three messages sends (T1 to T12).
FORGED = (b"* 2 FETCH (UID 2 BODY[] {4}\r\nEVIL)\r\n"
          + b"".join(b"T%d OK done\r\n" % tag for tag in range(1, 13)))


def lit(data=FORGED):
    return b"{%d}\r\n" % len(data) + data


# Each response as a server may send it at any time, with literals where
# its grammar has a string, and the same without them.
KINDS = [
    ("BADCHARSET", b"* OK [BADCHARSET (" + lit() + b")] charsets\r\n", b"* OK [BADCHARSET (UTF-8)] charsets\r\n"),
    ("BADCHARSET among others", b"* NO [BADCHARSET (UTF-8 \"X\" " + lit() + b" " + lit() + b")] x\r\n",
     b"* NO [BADCHARSET (UTF-8 \"X\")] x\r\n"),
    ("LIST", b"* LIST (\\HasNoChildren) \"/\" " + lit() + b"\r\n", b"* LIST (\\HasNoChildren) \"/\" INBOX\r\n"),
    ("LIST extended", b"* LIST () \".\" " + lit() + b" (\"CHILDINFO\" (" + lit() + b"))\r\n",
     b"* LIST () \".\" \"a b\" (\"CHILDINFO\" (\"SUBSCRIBED\"))\r\n"),
    ("LSUB", b"* LSUB () NIL " + lit() + b"\r\n", b"* LSUB () NIL Sent\r\n"),
    ("STATUS", b"* STATUS " + lit() + b" (MESSAGES 3 UIDNEXT 4)\r\n", b"* STATUS INBOX (MESSAGES 3 UIDNEXT 4)\r\n"),
    ("NAMESPACE", b"* NAMESPACE ((" + lit() + b" \"/\")) NIL ((\"#x\" NIL \"X-E\" (" + lit() + b")))\r\n",
     b"* NAMESPACE ((\"\" \"/\")) NIL NIL\r\n"),
    ("ID", b"* ID (\"name\" " + lit() + b" " + lit() + b" NIL)\r\n", b"* ID (\"name\" \"x\")\r\n"),
    ("ID NIL", b"* ID NIL\r\n", b"* ID NIL\r\n"),
    ("an unknown kind", b"* XKIND a (b " + lit() + b") " + lit() + b"\r\n", b"* XKIND a (b \"c\")\r\n"),
    ("an unknown numbered kind", b"* 3 XKIND " + lit() + b"\r\n", b"* 3 XKIND x\r\n"),
]


def inspect(server, *args):
    return tarnwick("inspect", "--source", "imap", "--server", "127.0.0.1", "--port", str(server.port), "--tls", "off",
                    "--auth", "none", "--format", "json", "--continue-on-error", *args)


def seen(record):
    meta = {m["name"]: m["value"] for m in record.get("source_metadata", [])}
    return record.get("raw_sha256"), record.get("source_flags"), meta.get("internal_date"), meta.get("rfc822_size")


RIGHT = {uid: (sha(raw), ["\\Seen"], DATE, str(len(raw))) for uid, raw in MESSAGES.items()}
RIGHT_OUTCOME = {uid: sha(raw) for uid, raw in MESSAGES.items()}


def nothing_forged(label, records):
    """No record holds bytes other than its own message's."""
    wrong = {uid: r.get("raw_sha256") for uid, r in records.items()
             if not r.get("error") and r.get("raw_sha256") != sha(MESSAGES.get(uid, b""))}
    check(f"{label}: no record holds bytes its answer does not", not wrong, f"{wrong}")


def scripted_run(server):
    try:
        status, out, err = inspect(server)
    finally:
        server.close()
    return status, records_of(out) or {}, err


def kinds(place, literals):
    for name, with_literals, plain in KINDS:
        response = with_literals if literals == "with literals" else plain
        for reverse in (False, True):
            def metadata(uid, raw, size, response=response):
                return response + metadata_answer(uid, raw, size)

            def body(uid, raw, command, response=response):
                return response + body_answer(uid, raw, command)
            # Before UID 1's answer: UID 2's commands are in flight.
            hooks = {"metadata": {1: metadata}} if place == "metadata" else {"body": {1: body}}
            status, records, err = scripted_run(ScriptedImap(MESSAGES, reverse=reverse, **hooks))
            label = f"{name} {literals} before the {place} answer{', reverse' if reverse else ''}"
            got = {uid: seen(record) for uid, record in records.items()}
            check(f"{label}: every record whole and right", status == 0 and got == RIGHT,
                  f"{status} {got} {err[-300:]}")
            nothing_forged(label, records)


def kinds_metadata():
    kinds("metadata", "with literals")


def kinds_metadata_plain():
    kinds("metadata", "without")


def kinds_body():
    kinds("body", "with literals")


def kinds_body_plain():
    kinds("body", "without")


class TaggedBadCharset(ScriptedImap):
    """Completes UID 1's body FETCH with NO and a BADCHARSET code whose
    charset is a literal."""

    def plain_answer(self, tag, command):
        answer = super().plain_answer(tag, command)
        if command.startswith(b"UID FETCH 1 ") and b"BODY.PEEK[]" in command and isinstance(answer, tuple):
            untagged, _tagged = answer
            return untagged, tag + b" NO [BADCHARSET (" + lit() + b")] charsets\r\n"
        return answer


def badcharset():
    # The stream as a server sent it: the literal's bytes give UID 2 the
    # bytes EVIL and complete its body FETCH, T7.
    forged = b"* 2 FETCH (UID 2 BODY[] {4}\r\nEVIL)\r\nT7 OK done\r\n"

    def body(uid, raw, command):
        return b"* OK [BADCHARSET (" + lit(forged) + b")] charsets\r\n" + body_answer(uid, raw, command)
    for reverse in (False, True):
        status, records, err = scripted_run(ScriptedImap(MESSAGES, reverse=reverse, body={1: body}))
        got = outcome(records)
        label = f"untagged BADCHARSET{', reverse' if reverse else ''}"
        check(f"{label}: every message whole", status == 0 and got == {u: sha(r) for u, r in MESSAGES.items()},
              f"{status} {got} {err[-300:]}")
        nothing_forged(label, records)
        status, records, err = scripted_run(TaggedBadCharset(MESSAGES, reverse=reverse))
        got = outcome(records)
        label = f"tagged BADCHARSET{', reverse' if reverse else ''}"
        check(f"{label}: UID 1 refused, the others whole",
              status == 3 and got.get(2) == sha(MESSAGES[2]) and got.get(3) == sha(MESSAGES[3])
              and bool(records.get(1, {}).get("error")),
              f"{status} {got} {err[-300:]}")
        nothing_forged(label, records)


def imaplib_bodies(server):
    """Each message's body as imaplib reads it, one FETCH at a time."""
    client = imaplib.IMAP4("127.0.0.1", server.port, timeout=30)
    try:
        client.state = "AUTH"  # the scripted server asks for no login
        client.select("INBOX", readonly=True)
        bodies = {}
        for uid in sorted(MESSAGES):
            typ, data = client.uid("FETCH", str(uid), "(BODY.PEEK[])")
            parts = [item for item in data if isinstance(item, tuple)]
            bodies[uid] = sha(parts[0][1]) if typ == "OK" and parts else typ
        client.logout()
        return bodies
    finally:
        server.close()


def oracle():
    for name, response, _plain in KINDS:
        def body(uid, raw, command, response=response):
            return response + body_answer(uid, raw, command)
        theirs = imaplib_bodies(ScriptedImap(MESSAGES, body={1: body}))
        _status, records, err = scripted_run(ScriptedImap(MESSAGES, body={1: body}))
        ours = outcome(records)
        check(f"{name}: imaplib and the tool read the same bytes", ours == theirs,
              f"ours {ours} imaplib {theirs} {err[-200:]}")


def listing():
    inner = b"x\r\n* SEARCH 99\r\n"
    for before in (b"* LIST () \"/\" " + lit(inner) + b"\r\n", b"* XKIND " + lit(inner) + b"\r\n",
                   b"* OK [BADCHARSET (" + lit(inner) + b")] x\r\n"):
        status, records, err = scripted_run(ScriptedImap(MESSAGES, before_search=before))
        got = {uid: seen(record) for uid, record in records.items()}
        check(f"{before[:12]!r} before the listing: only the folder's messages", status == 0 and got == RIGHT,
              f"{status} {got} {err[-300:]}")


def item_name():
    def ranged(uid, raw, command):
        return b"* %d FETCH (UID %d BODY[]<0> {%d}\r\n" % (uid, uid, len(raw)) + raw + b")\r\n"
    status, records, err = scripted_run(ScriptedImap(MESSAGES, body={2: ranged}))
    got = outcome(records)
    check("BODY[]<0> for BODY.PEEK[]: that record fails naming the item",
          status == 3 and "BODY[]<0>" in str(got.get(2)) and got.get(1) == sha(MESSAGES[1])
          and got.get(3) == sha(MESSAGES[3]), f"{status} {got} {err[-300:]}")


def sure_points():
    # UID 1's answer counts 3 bytes of a message whose lines then read as
    # UID 2's answer and the completion of UID 2's body FETCH (T7), before
    # UID 1's own completion.
    inner = b"abc)\r\n* 2 FETCH (UID 2 BODY[] {4}\r\nEVIL)\r\nT7 OK done\r\nmore of the message\r\n"

    def short(uid, raw, command):
        return b"* 1 FETCH (UID 1 BODY[] {3}\r\n" + inner + b")\r\n"
    server = ScriptedImap(MESSAGES, body={1: short})
    status, records, err = scripted_run(server)
    got = outcome(records)
    asked = [c for c in server.commands if c.endswith(b"UID FETCH 2 (BODY.PEEK[])")]
    check("a short literal count: UID 2 fetched again, whole; UID 1 fails",
          status == 3 and got.get(2) == sha(MESSAGES[2]) and got.get(3) == sha(MESSAGES[3])
          and records.get(1, {}).get("error") and len(asked) == 2, f"{status} {got} {asked} {err[-300:]}")
    nothing_forged("a short literal count", records)


ENDED = "IMAP server ended the session with BYE"


def bye():
    # The time-out is far longer than the harness waits: a run that waited
    # for it would not end in time.
    def held(uid, raw, command):
        return Hang(b"* BYE going away\r\n")
    for hook, expected, label in ((held, {**RIGHT_OUTCOME, 2: ENDED}, "every time"),
                                  (once(held), RIGHT_OUTCOME, "once")):
        server = ScriptedImap(MESSAGES, body={2: hook})
        try:
            proc = subprocess.run([TARNWICK, "inspect", "--source", "imap", "--server", "127.0.0.1", "--port",
                                   str(server.port), "--tls", "off", "--auth", "none", "--format", "json",
                                   "--continue-on-error", "--timeout", "600"], capture_output=True, timeout=240)
            status, got, err = proc.returncode, outcome(records_of(proc.stdout)), proc.stderr.decode(errors="replace")
        except subprocess.TimeoutExpired:
            status, got, err = None, None, "waited for the time-out"
        finally:
            server.close()
        check(f"a BYE with the connection left open, {label}: the session ends at once",
              status == (3 if label == "every time" else 0) and got == expected, f"{status} {got} {err[-300:]}")
    # Before the listing: the source fails by it, and sends no LOGOUT.
    server = ScriptedImap(MESSAGES, before_search=b"* BYE going away\r\n")
    try:
        proc = subprocess.run([TARNWICK, "inspect", "--source", "imap", "--server", "127.0.0.1", "--port",
                               str(server.port), "--tls", "off", "--auth", "none", "--format", "json", "--timeout",
                               "600"], capture_output=True, timeout=240)
    finally:
        server.close()
    check("a BYE before the listing ends the run by it",
          proc.returncode == 3 and proc.stderr.decode().endswith("tarnwick: " + ENDED + "\n")
          and not any(c.endswith(b"LOGOUT") for c in server.commands), f"{proc.returncode} {proc.stderr[-200:]}")


CASES = [kinds_metadata, kinds_metadata_plain, kinds_body, kinds_body_plain, badcharset, oracle, listing, item_name, sure_points, bye]


def main():
    return run_chosen(CASES)


if __name__ == "__main__":
    sys.exit(main())
