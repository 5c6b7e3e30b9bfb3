"""inspect in text, XML and CSV over a multi-record input with a failed record,
checked with independent readers (xmllint, python's csv module)."""
import csv
import io
import os
import subprocess

from tw import run, equal, check, temp_dir, finish

work = temp_dir()
box = os.path.join(work, "box.mbox")
with open(box, "wb") as f:
    f.write(b"From a Tue Dec 15 09:00:00 2026\nSubject: first, \"quoted\" & <tagged>\n\nbody\n\n"
            b"From b Tue Dec 15 09:00:01 2026\nSubject: second\n\n" + b"x" * 300 + b"\n\n"
            b"From c Tue Dec 15 09:00:02 2026\nSubject: =?UTF-8?B?dGhpcmQK?=\n\n==== Message 9 ====\n")
common = ("--max-message-bytes", "200", "--continue-on-error", box)

# XML: well-formed per xmllint, one error element in place of record 2.
status, out, err = run("inspect", "--format", "xml", *common)
equal("xml status", status, 3)
lint = subprocess.run(["xmllint", "--noout", "-"], input=out, capture_output=True)
equal("xml well-formed", (lint.returncode, lint.stderr), (0, b""))
check("xml root", out.startswith(b'<?xml version="1.0" encoding="UTF-8"?>\n<tarnwick-results>\n')
      and out.endswith(b"</tarnwick-results>\n"), out[-40:])
check("xml error element", b'  <error source-index="2" source-kind="mbox"' in out, out)

# CSV: a header and three rows of 25 cells, each ending in CR LF.
status, out, err = run("inspect", "--format", "csv", *common)
# (record 3's subject decodes to a text with a line feed, which stays inside its quoted cell)
equal("csv row ends", (out.count(b"\r\n"), out.endswith(b"\r\n")), (4, True))
rows = list(csv.reader(io.StringIO(out.decode("utf-8"), newline=""), strict=True))
equal("csv shape", [len(row) for row in rows], [25, 25, 25, 25])
equal("csv record types", [row[0] for row in rows], ["record_type", "message", "error", "message"])
equal("csv subject", rows[1][9], 'first, "quoted" & <tagged>')
equal("csv error cell", rows[2][24], "Message exceeds configured maximum size")

# Text: banners for each record, the error block, and message text that cannot
# pass for a banner.
status, out, err = run("inspect", "--format", "text", "--body-preview", *common)
lines = out.decode("utf-8").split("\n")
banners = [line for line in lines if line.startswith("==== Message ")]
equal("text banners", banners, ["==== Message 1 ====", "==== Message 2 ERROR ====", "==== Message 3 ===="])
check("text error block", "Error: Message exceeds configured maximum size" in lines, lines)
equal("text summary", err, b"Tarnwick summary: attempted=3, succeeded=2, failed=1\n")

finish()
