"""inspect end to end in JSON and JSONL: single messages, standard input, mbox
framing, selection, error records, budgets and exit statuses."""
import os

from tw import run, equal, check, parse_json, parse_jsonl, temp_dir, finish

MSG = (b"From: a@example.org\r\nTo: b@example.org\r\nSubject: one\r\n"
       b"Content-Type: text/plain; charset=utf-8\r\n\r\nHello\r\n")


def mbox(*bodies):
    out = b""
    for i, body in enumerate(bodies, 1):
        out += b"From sender@example.org Tue Dec 15 09:00:0%d 2026\n" % i + body + b"\n"
    return out


work = temp_dir()
eml = os.path.join(work, "one.eml")
with open(eml, "wb") as f:
    f.write(MSG)
box = os.path.join(work, "box.mbox")
with open(box, "wb") as f:
    f.write(mbox(b"Subject: first\n\nbody 1\n", b"Subject: second\n\n" + b"x" * 400 + b"\n",
                 b"Subject: third\n\nbody 3\n"))
empty_box = os.path.join(work, "empty.mbox")
open(empty_box, "wb").close()

# Single message, pretty: one object, no array, status 0, nothing on stderr.
status, out, err = run("inspect", "--format", "json", eml)
equal("single status", (status, err), (0, b""))
record = parse_json("single", out)
check("single is an object", isinstance(record, dict), type(record))
if isinstance(record, dict):
    equal("single kind/key", (record["record_type"], record["source_kind"], record["source_key"]),
          ("message", "eml", "one.eml"))
check("pretty ends with LF", out.endswith(b"}\n"), out[-5:])

# Compact: one line without a final line feed.
status, out, _ = run("inspect", "--format", "json", "--compact", eml)
check("compact one line", status == 0 and b"\n" not in out and out.endswith(b"}"), out[-20:])
parse_json("compact", out)

# Standard input, by "-" and by no operand at all.
for args in (("inspect", "--format", "json", "-"), ("inspect", "--format", "json")):
    status, out, err = run(*args, stdin=MSG)
    rec = parse_json("stdin", out) or {}
    equal("stdin " + str(args), (status, rec.get("source"), rec.get("source_key")), (0, "stdin", "stdin"))

# mbox as a JSON array, pretty and compact, with the summary line.
status, out, err = run("inspect", "--format", "json", box)
records = parse_json("mbox pretty", out) or []
equal("mbox pretty", (status, len(records), err), (0, 3, b"Tarnwick summary: attempted=3, succeeded=3, failed=0\n"))
check("mbox pretty framing", out.startswith(b"[\n{\n") and out.endswith(b"}\n\n]\n"), out[-10:])
status, out, err = run("inspect", "--format", "json", "--compact", box)
check("mbox compact framing", out.startswith(b"[{") and out.endswith(b"}]\n"), out[-10:])
equal("mbox compact count", len(parse_json("mbox compact", out) or []), 3)

# JSONL: one compact object per line.
status, out, err = run("inspect", "--format", "jsonl", box)
lines = parse_jsonl("mbox jsonl", out)
equal("jsonl lines", [r and r["source_index"] for r in lines], [1, 2, 3])
equal("jsonl keys", [r and r["source_key"][:14] for r in lines], ["message-000001"] * 1 + ["message-000002", "message-000003"])

# No selected message: only the framing and a zero summary.
status, out, err = run("inspect", "--format", "json", "--records", "9", box)
equal("no records", (status, out, err), (0, b"[\n]\n", b"Tarnwick summary: attempted=0, succeeded=0, failed=0\n"))
status, out, err = run("inspect", "--format", "json", "--compact", "--records", "9", box)
equal("no records compact", out, b"[]\n")

# An empty mbox has no separator line: one failed record.
status, out, err = run("inspect", "--format", "json", empty_box)
equal("empty mbox", (status, out, err), (3, b"[\n]\n", b"Tarnwick summary: attempted=1, succeeded=0, failed=1\n"
                                                    b"tarnwick: No mbox separator line was found\n"))

# Selection and the count limit.
status, out, err = run("inspect", "--format", "jsonl", "--records", "2-", "--max-messages", "1", box)
equal("selection", ([r and r["source_index"] for r in parse_jsonl("selection", out)], err),
      ([2], b"Tarnwick summary: attempted=1, succeeded=1, failed=0\n"))

# A record over the size limit: with --continue-on-error an error record in place.
status, out, err = run("inspect", "--format", "json", "--max-message-bytes", "200", "--continue-on-error", box)
records = parse_json("continue", out) or []
equal("continue status", status, 3)
equal("continue record types", [r["record_type"] for r in records], ["message", "error", "message"])
if len(records) == 3:
    equal("error record", records[1], {"record_type": "error", "source": box, "source_kind": "mbox",
                                       "source_key": records[1]["source_key"], "source_index": 2,
                                       "error": "Message exceeds configured maximum size"})
equal("continue summary", err, b"Tarnwick summary: attempted=3, succeeded=2, failed=1\n")

# Without it the run stops at the failed record; the array is still closed.
status, out, err = run("inspect", "--format", "json", "--max-message-bytes", "200", box)
records = parse_json("stop", out) or []
equal("stop", (status, len(records)), (3, 1))
equal("stop stderr", err, b"Tarnwick summary: attempted=2, succeeded=1, failed=1\n"
                          b"tarnwick: Message exceeds configured maximum size\n")

# The input-byte budget: the budget line follows the summary.
status, out, err = run("inspect", "--format", "jsonl", "--max-total-input-bytes", "30", "--continue-on-error", box)
lines = parse_jsonl("budget", out)
equal("budget records", [r and r["record_type"] for r in lines], ["message", "error", "error"])
check("budget stderr", err.startswith(b"Tarnwick summary: attempted=3, succeeded=1, failed=2\n"
                                      b"Tarnwick budget: input_bytes=") and b", saved_bytes=0, elapsed_ms=" in err, err)

# extract: one decoded part to standard output; bulk extract needs a directory.
status, out, err = run("extract", "--part", "0", eml)
equal("extract root", (status, out, err), (0, b"Hello\r\n", b""))
status, out, err = run("extract", "--part", "7", eml)
equal("extract missing part", (status, out, err), (3, b"", b"tarnwick: MIME part not found: 7\n"))
status, out, err = run("extract", "--part", "1", box)
equal("bulk extract rule", (status, out),  (2, b""))
equal("bulk extract message", err, b"tarnwick: Bulk extract requires --output DIRECTORY; standard output is ambiguous\n"
                                   b"Use 'tarnwick help' for usage.\n")

# A missing input ends the run before any framing.
status, out, err = run("inspect", "--format", "json", os.path.join(work, "nope.eml"))
equal("missing input", (status, out), (3, b""))
check("missing input message", err.startswith(b"tarnwick: Input path is not a regular file or directory: "), err)

# Error text from the input is made safe for the terminal.
status, out, err = run("inspect", os.path.join(work, "bad\x1b[31m.eml"))
check("terminal-safe error line", b"\x1b" not in err and b"\\x1B" in err, err)

finish()
