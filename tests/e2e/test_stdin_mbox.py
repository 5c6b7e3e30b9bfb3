"""Standard input is one message; an mbox piped in is still read as one, but
with a word on standard error that says how to read it as an mbox."""
import json

from tw import check, equal, finish, run

WARNING = (b"tarnwick: warning: standard input looks like an mbox and is read as one message; "
           b"use --source mbox /dev/stdin\n")
MBOX = (b"From a@example.org Mon Jan  1 00:00:00 2024\nSubject: one\n\nfirst\n\n"
        b"From b@example.org Mon Jan  1 00:00:01 2024\nSubject: two\n\nsecond\n")
cases = [
    ("an mbox of two", MBOX, True),
    ("an mbox with CR LF", MBOX.replace(b"\n", b"\r\n"), True),
    ("a message whose body holds a From line",
     b"From: a@example.org\nSubject: one\n\nFrom here on it is plain text.\n", False),
    ("an mbox of one message", b"From a@example.org Mon Jan  1 00:00:00 2024\nSubject: one\n\nbody\n", False),
    ("a quoted From line", b"From a@example.org\nSubject: one\n\n>From b\n", False),
]
for name, data, warned in cases:
    for args in (["-"], ["--source", "eml", "-"]):
        label = f"{name} {args}"
        status, out, err = run("inspect", "--format", "jsonl", "--compact", *args, stdin=data)
        equal(label + ": status", status, 0)
        equal(label + ": warning", err, WARNING if warned else b"")
        records = [json.loads(line) for line in out.splitlines()]
        equal(label + ": one record of all the bytes",
              [(r["record_type"], r["source_key"], r["raw_size"]) for r in records],
              [("message", "stdin", len(data))])

# Read as an mbox when asked, without the word.
status, out, err = run("inspect", "--format", "jsonl", "--compact", "--source", "mbox", "/dev/stdin", stdin=MBOX)
equal("--source mbox /dev/stdin: status", status, 0)
check("--source mbox /dev/stdin: no warning", WARNING not in err, err)
equal("--source mbox /dev/stdin: two records",
      [json.loads(line).get("record_type") for line in out.splitlines()], ["message", "message"])

finish()
