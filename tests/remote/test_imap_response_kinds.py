"""Each IMAP response read by its kind, against scripted servers:

- resp_text: a "{N}" that ends the text of OK, NO or BAD, of a tagged
  completion, or of a line during AUTHENTICATE is text, never a literal:
  every message comes out whole with its flags, date and size, however the
  message's own lines look like responses;
- listing: only a SEARCH response lists UIDs;
- completions: the status word of every completion is read in any case;
- blame: a broken FETCH answer fails its own record, by its UID where that
  was read whole, else by the command whose completion follows it, and a
  metadata FETCH completed with no answer that parsed fails its record;
- mutations: a byte put into or cut from a metadata answer fails that
  record or leaves it whole with the metadata the answer gave;
- quoted_bodies: a message given as a quoted string is taken;
- endings: a run ends its connection with LOGOUT (IMAP) or QUIT (POP3).

Usage: test_imap_response_kinds.py TARNWICK [GROUP...]
"""
import hashlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scripted_imap import ScriptedImap, body_answer, metadata_answer, outcome, records_of  # noqa: E402
from small_servers import ImapServer, Pop3Server, runner, small  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from tw import check, run_chosen  # noqa: E402

TARNWICK = sys.argv[1]
tarnwick = runner(TARNWICK)
DATE = "01-Jan-2024 10:00:00 +0000"
MALFORMED = "IMAP FETCH response is malformed"


def sha(raw):
    return hashlib.sha256(raw).hexdigest()


# Message 2's own lines read as an IMAP answer would if a "{N}" before it
# were taken for a literal: a response that gives UID 2 as "EVIL", and a
# completion.
HOSTILE = (b"From: a@example.org\r\nSubject: lines like answers\r\n\r\n"
           + b"* 2 FETCH (UID 2 BODY[] {4}\r\nEVIL)\r\nT5 OK done\r\n" + b"padding line\r\n" * 30)
MESSAGES = {1: small(1), 2: HOSTILE, 3: small(3)}


def inspect(server, *args):
    return tarnwick("inspect", "--source", "imap", "--server", "127.0.0.1", "--port", str(server.port), "--tls", "off",
                    "--auth", "none", "--format", "json", "--continue-on-error", *args)


def scripted(**options):
    server = ScriptedImap(MESSAGES, **options)
    try:
        status, out, err = inspect(server)
    finally:
        server.close()
    return status, records_of(out) or {}, err


def seen(record):
    meta = {m["name"]: m["value"] for m in record.get("source_metadata", [])}
    return record.get("raw_sha256"), record.get("source_flags"), meta.get("internal_date"), meta.get("rfc822_size")


def every_record_right(label, status, records, err):
    expected = {uid: (sha(raw), ["\\Seen"], DATE, str(len(raw))) for uid, raw in MESSAGES.items()}
    got = {uid: seen(record) for uid, record in records.items()}
    check(f"{label}: every record whole and right", status == 0 and got == expected,
          f"{status} {got.get(2)} {err[-300:]}")


TEXT_LINES = [
    b"* OK [ALERT] maintenance window {100}\r\n",
    b"* OK [ALERT] mind {5}\r\n",
    b"* OK {0}\r\n",
    b"* NO [ALERT] quota {2}\r\n",
    b"* BAD {1}\r\n",
    b"* ok lower case {3}\r\n",
]


def resp_text():
    for line in TEXT_LINES:
        for place in ("metadata", "body"):
            for reverse in (False, True):
                def metadata(uid, raw, size, line=line):
                    return line + metadata_answer(uid, raw, size)

                def body(uid, raw, command, line=line):
                    return line + body_answer(uid, raw, command)
                hooks = {"metadata": {2: metadata}} if place == "metadata" else {"body": {2: body}}
                status, records, err = scripted(reverse=reverse, **hooks)
                label = f"{line.strip().decode()} before the {place} answer{', reverse' if reverse else ''}"
                every_record_right(label, status, records, err)
    for tail in (b" {2}", b" {0}", b" {453}"):
        status, records, err = scripted(tail=tail)
        every_record_right(f"every completion ending in {tail.decode()}", status, records, err)
    # The same during the login: the tagged result comes right after it.
    for line in (b"* OK [ALERT] Your password expires in {3}\r\n", b"* NO [ALERT] {10}\r\n"):
        server = ImapServer({1: small(1)}, mechanisms=(b"PLAIN",), before_result=line)
        try:
            status, out, err = tarnwick("inspect", "--source", "imap", "--server", "127.0.0.1", "--port",
                                        str(server.port), "--tls", "off", "--allow-insecure-plaintext", "--user",
                                        "alice", "--password-env", "TW_PASSWORD", "--format", "json",
                                        "--timeout", "10", env={"TW_PASSWORD": "secret"})
        finally:
            server.close()
        got = outcome(records_of(out))
        check(f"{line.strip().decode()} during AUTHENTICATE: logged in, the message read",
              status == 0 and got == {1: sha(small(1))}, f"{status} {got} {err[-300:]}")


def listing():
    # Only a SEARCH response lists UIDs, however another's text reads.
    for line in (b"* OK [ALERT] see * SEARCH 99\r\n", b"* NO * SEARCH 98 {3}\r\n", b"* SEARCHED 97\r\n"):
        status, records, err = scripted(before_search=line)
        every_record_right(f"{line.strip().decode()} before the listing", status, records, err)


def completions():
    for word in (b"ok", b"Ok", b"oK"):
        status, records, err = scripted(status=word)
        every_record_right(f"completions in {word.decode()}", status, records, err)


def blame():
    messages = {2: small(2), 26: small(26)}
    whole = {uid: sha(raw) for uid, raw in messages.items()}

    def cut_uid(answer):
        return answer.replace(b"UID 26", b"UID 2\x176", 1)

    def body_hook(uid, raw, command):
        return cut_uid(body_answer(uid, raw, command))

    def metadata_hook(uid, raw, size):
        return cut_uid(metadata_answer(uid, raw, size))

    def before_uid(uid, raw, size):
        return b"* 2 FETCH (FLAGS (\\Seen) RFC822.SIZE 4x49 UID 26)\r\n"

    cases = [
        ("a control byte in the UID of the body answer", {"body": {26: body_hook}}),
        ("a control byte in the UID of the metadata answer", {"metadata": {26: metadata_hook}}),
        ("a metadata answer broken before its UID", {"metadata": {26: before_uid}}),
    ]
    for name, hooks in cases:
        for reverse in (False, True):
            server = ScriptedImap(messages, reverse=reverse, **hooks)
            try:
                status, out, err = inspect(server)
            finally:
                server.close()
            records = records_of(out) or {}
            got = outcome(records)
            label = f"{name}{', reverse' if reverse else ''}"
            check(f"{label}: UID 2 whole", got.get(2) == whole[2], f"{got} {err[-300:]}")
            check(f"{label}: UID 26 fails", str(got.get(26)).startswith(MALFORMED) and status == 3,
                  f"{status} {got.get(26)}")
            check(f"{label}: UID 2 keeps its flags", records.get(2, {}).get("source_flags") == ["\\Seen"],
                  records.get(2, {}).get("source_flags"))

    # A broken answer naming no message after UID 2's own answer: whose it
    # is cannot be told while other messages have commands in flight, so
    # every open message is asked again alone, and it comes again with
    # UID 2's. Either way UID 2 alone fails.
    def after_own(uid, raw, command):
        return body_answer(uid, raw, command) + b"* 1 FETCH (FLAGS (\\Seen) X-Y)\r\n"
    for reverse in (False, True):
        server = ScriptedImap(messages, reverse=reverse, body={2: after_own})
        try:
            status, out, err = inspect(server)
        finally:
            server.close()
        got = outcome(records_of(out))
        label = f"a broken answer naming nobody after a message's own{', reverse' if reverse else ''}"
        check(f"{label}: that message fails alone", status == 3 and str(got.get(2)).startswith(MALFORMED)
              and got.get(26) == whole[26], f"{status} {got} {err[-300:]}")

    # A metadata FETCH completed with no answer at all: the record is not
    # whole without its metadata.
    def nothing(uid, raw, size):
        return b""
    status, records, err = scripted(metadata={2: nothing})
    got = outcome(records)
    check("a metadata FETCH completed without an answer fails its record",
          status == 3 and got.get(2) == "IMAP server completed the metadata FETCH without answering it"
          and got.get(1) == sha(MESSAGES[1]) and got.get(3) == sha(MESSAGES[3]), f"{status} {got}")


def mutations(runs):
    # One byte put into or taken out of UID 2's metadata answer, anywhere
    # (its UID item first or after the envelope): record 2 fails, or is
    # whole with every item the answer still gives, and the other records
    # are untouched. A record whole with its metadata left out is the
    # fault this guards.
    import random
    chooser = random.Random(65)
    bytes_in = b" ()[]{}\"\\\r\n\x17x0"
    items = {b" FLAGS (": "flags", b' INTERNALDATE "': "internal_date", b" RFC822.SIZE ": "rfc822_size"}
    for run in range(40):
        plain = metadata_answer(2, MESSAGES[2], len(MESSAGES[2]), envelope_first=bool(run % 2))
        at = chooser.randrange(0, len(plain) - 2)
        if chooser.random() < 0.5:
            mutated = plain[:at] + plain[at + 1:]
        else:
            mutated = plain[:at] + bytes_in[chooser.randrange(len(bytes_in)):][:1] + plain[at:]
        # Every run draws its bytes, so each half runs the same cases alone.
        if run not in runs:
            continue
        status, records, err = scripted(metadata={2: lambda uid, raw, size, mutated=mutated: mutated},
                                        reverse=run % 4 >= 2)
        others = {uid: seen(records.get(uid, {})) for uid in (1, 3)}
        right = {uid: (sha(MESSAGES[uid]), ["\\Seen"], DATE, str(len(MESSAGES[uid]))) for uid in (1, 3)}
        record = records.get(2, {})
        meta = {m["name"]: m["value"] for m in record.get("source_metadata", [])}
        if record.get("source_flags"):
            meta["flags"] = record["source_flags"]
        given = [name for marker, name in items.items() if marker in mutated]
        whole_with_metadata = (record.get("raw_sha256") == sha(MESSAGES[2]) and meta.get("imap_fetch_metadata")
                               and all(name in meta for name in given))
        label = f"mutation {run} ({mutated[max(at - 4, 0):at + 4]!r})"
        check(f"{label}: record 2 fails or has its metadata", bool(record.get("error")) or whole_with_metadata,
              f"{record.get('error')} {meta}")
        check(f"{label}: the other records whole and right", others == right, f"{others} {err[-200:]}")


def quoted_bodies():
    for value, raw in ((b'""', b""), (b'"x"', b"x"), (b'"a \\"b\\" \\\\c"', b'a "b" \\c')):
        def body(uid, _raw, command, value=value):
            return b"* %d FETCH (UID %d BODY[] %s)\r\n" % (uid, uid, value)
        server = ScriptedImap({1: small(1), 2: raw}, body={2: body})
        try:
            status, out, err = inspect(server)
        finally:
            server.close()
        got = outcome(records_of(out))
        check(f"BODY[] {value.decode()} is the message", status == 0 and got == {1: sha(small(1)), 2: sha(raw)},
              f"{status} {got} {err[-300:]}")
    server = ScriptedImap({1: small(1)}, body={1: lambda uid, raw, command: b"* 1 FETCH (UID 1 BODY[] NIL)\r\n"})
    try:
        status, out, err = inspect(server)
    finally:
        server.close()
    got = outcome(records_of(out))
    check("BODY[] NIL is no message", status == 3 and got == {1: "IMAP FETCH response did not contain a complete "
                                                              "message literal"}, f"{status} {got}")


def endings():
    server = ScriptedImap(MESSAGES)
    try:
        status, _out, err = inspect(server)
    finally:
        server.close()
    last = [line.split(b" ", 1)[1] for line in server.commands[-1:]]
    check("IMAP: the run ends with LOGOUT", status == 0 and last == [b"LOGOUT"], f"{status} {server.commands[-3:]}")
    # A run that stops early logs out too, with answers still on their way.
    server = ScriptedImap({uid: small(uid) for uid in range(1, 30)})
    try:
        status, _out, err = inspect(server, "--max-messages", "1")
    finally:
        server.close()
    check("IMAP: a run that stops early ends with LOGOUT",
          status == 0 and server.commands[-1:] and server.commands[-1].split(b" ", 1)[1] == b"LOGOUT",
          f"{status} {server.commands[-3:]} {err[-200:]}")
    pop = Pop3Server({1: small(1), 2: small(2)})
    try:
        status, _out, err = tarnwick("inspect", "--source", "pop3", "--server", "127.0.0.1", "--port", str(pop.port),
                                     "--tls", "off", "--auth", "none", "--format", "json")
    finally:
        pop.close()
    check("POP3: the run ends with QUIT", status == 0 and pop.commands[-1:] == [b"QUIT"],
          f"{status} {pop.commands[-3:]} {err[-200:]}")


def mutations_first():
    mutations(range(0, 20))


def mutations_second():
    mutations(range(20, 40))


CASES = [resp_text, listing, completions, blame, mutations_first, mutations_second, quoted_bodies, endings]


def main():
    # A case's name as the second argument runs that case alone.
    return run_chosen(CASES)


if __name__ == "__main__":
    sys.exit(main())
