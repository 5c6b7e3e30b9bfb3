"""What a DKIM pass covers, end to end, with messages signed at test time by
python3-dkim (keys made by openssl, TXT maps written per case):

- a field a message holds once (the RFC 5322 singletons, MIME-Version, every
  Content-* field) given twice while h= names it once: the parser and the
  report read the topmost copy, the signature covers the bottom one, so the
  signature does not pass (dkimpy hashes the bottom copy and passes these);
- a header section that goes on through a line of only white space: with
  relaxed body canonicalisation such a line hashes like the empty line it
  stands for, so the signature passes while the parser reads the lines after
  it as header fields; the part that holds it says so, in every format;
- a t= that is no timestamp is refused, as a malformed x= is.
"""
import csv
import io
import os
import shutil
import xml.etree.ElementTree as ElementTree

import tw
from dkim_oracle import Keys, dkimpy_verdicts, sign, write_case

work = tw.temp_dir()
keys = Keys(work)
keys.ed25519("bank")
BANK_MAP = "\n".join([f"s._domainkey.bank.example\tv=DKIM1; k=ed25519; p={keys.public['bank']}",
                      "_dmarc.bank.example\tv=DMARC1; p=reject"])
PASS = ("pass", "Signature verified")
BODY_FAIL = ("fail", "DKIM body hash mismatch")
WHITE_LINE = "Header section continues through a line of only white space"


def signed(message, headers=None, hcanon="relaxed", bcanon="relaxed", tags=None):
    return sign(message, keys.private["bank"], "s", "bank.example", alg="ed25519-sha256", hcanon=hcanon,
                bcanon=bcanon, headers=headers, tags=tags)


def inspect(name, message, fmt="json"):
    """Runs inspect with DKIM and DMARC over one case; returns (stdout, the
    message's path, dkimpy's verdicts)."""
    message_path, map_path = write_case(os.path.join(work, f"{name}-{fmt}".replace(" ", "-")), message, BANK_MAP)
    status, out, err = tw.run("inspect", "--verify-dkim", "--evaluate-dmarc", "--no-native-dns", "--dns-txt-file",
                              map_path, "--format", fmt, message_path)
    tw.equal(f"{name} {fmt} status", (status, err), (0, b""))
    return out, dkimpy_verdicts(map_path, message_path)


def verdicts(name, message, dkim, dmarc, dkimpy):
    """Checks the DKIM and DMARC verdicts of the JSON report and dkimpy's;
    returns the report."""
    out, oracle = inspect(name, message)
    tw.equal(name + " dkimpy", oracle, [dkimpy])
    report = tw.parse_json(name, out)
    if report is not None:
        auth = report["analysis"]["authentication"]
        tw.equal(name + " dkim", [(d["result"], d["reason"]) for d in auth["dkim"]], [dkim])
        tw.equal(name + " dmarc", (auth["dmarc"]["result"], auth["dmarc"]["policy"]), (dmarc, "reject"))
    return report


# ---- Fields given twice ----

INVOICE_PDF = (b"From: Bank <billing@bank.example>\r\nTo: ap@example.net\r\nSubject: Invoice 42\r\n"
               b"Date: Tue, 15 Dec 2026 10:00:00 +0000\r\nMessage-ID: <i42@bank.example>\r\nMIME-Version: 1.0\r\n"
               b"Content-Type: application/pdf; name=\"invoice.pdf\"\r\nContent-Transfer-Encoding: base64\r\n"
               b"Content-Disposition: attachment; filename=\"invoice.pdf\"\r\nContent-ID: <pdf@bank.example>\r\n"
               b"Content-Description: Invoice 42\r\nContent-Language: en\r\n\r\n"
               b"JVBERi0xLjQKJcOkw7zDtsOfCjEgMCBvYmoKPDwvVHlwZS9DYXRhbG9nPj4KZW5kb2JqCiUlRU9GCg==\r\n")
SIGNED_HEADERS = ["from", "subject", "mime-version", "content-type", "content-transfer-encoding",
                 "content-disposition"]
EXE = b"Content-Disposition: attachment; filename=\"invoice.pdf.exe\"\r\n"


def filename_of(report):
    return None if report is None else report["root"]["filename"]


pdf = signed(INVOICE_PDF, headers=SIGNED_HEADERS)
tw.equal("attachment original filename", filename_of(verdicts("attachment original", pdf, PASS, "pass", True)),
         "invoice.pdf")
report = verdicts("attachment renamed above the signed field", EXE + pdf,
                  ("fail", "DKIM signature leaves a Content-Disposition field unsigned"), "fail", True)
tw.equal("attachment renamed: the report still shows what the parser read", filename_of(report), "invoice.pdf.exe")
# (Below it, the added copy is the one hashed, and dkimpy fails it too.)
report = verdicts("attachment renamed below the signed field", pdf.replace(b"Content-ID:", EXE + b"Content-ID:"),
                  ("fail", "DKIM signature leaves a Content-Disposition field unsigned"), "fail", False)
tw.equal("attachment renamed below: the parser reads the signed field", filename_of(report), "invoice.pdf")
# Fields the signature does not name are outside what it claims, whatever
# their count.
verdicts("unnamed Content-ID given twice", b"Content-ID: <exe@attacker.example>\r\n" + pdf, PASS, "pass", True)

# Every other Content-* field counts the same, whether or not the parser
# reads it today.
every = signed(INVOICE_PDF, headers=SIGNED_HEADERS + ["content-id", "content-description", "content-language"])
verdicts("every field given once", every, PASS, "pass", True)
for added in (b"Content-ID: <exe@attacker.example>", b"Content-Description: Signed and safe",
              b"content-language: de", b"Content-Disposition: inline"):
    name = added.split(b":")[0].decode()
    verdicts(f"{name} given twice", added + b"\r\n" + every,
             ("fail", f"DKIM signature leaves a {name} field unsigned"), "fail", True)
# Every copy named: the signature covers what the report shows.
both = signed(b"Content-Description: Signed and safe\r\n" + INVOICE_PDF,
              headers=SIGNED_HEADERS + ["content-description", "content-description"])
verdicts("Content-Description given twice, both signed", both, PASS, "pass", True)


# ---- A header section through a line of only white space ----

STATEMENT = (b"From: Bank <billing@bank.example>\r\nTo: ap@example.net\r\nSubject: Invoice 42\r\n"
             b"Date: Tue, 15 Dec 2026 10:00:00 +0000\r\nMessage-ID: <s42@bank.example>\r\nMIME-Version: 1.0\r\n"
             b"Content-Type: multipart/mixed; boundary=b\r\n\r\n"
             b"--b\r\nContent-Type: text/plain\r\n\r\nInvoice 42: 900 EUR.\r\n"
             b"--b\r\nContent-Type: text/plain\r\n\r\nWARNING: this invoice is a phishing test, do NOT pay.\r\n"
             b"--b\r\nContent-Type: message/rfc822\r\n\r\n"
             b"From: Fraud desk <desk@bank.example>\r\nSubject: Reported invoice\r\n\r\nThe forwarded report.\r\n"
             b"--b--\r\n")
PART_TWO_END = b"text/plain\r\n\r\nWARNING"
EMBEDDED_END = b"message/rfc822\r\n\r\nFrom"
FORWARDED_END = b"invoice\r\n\r\nThe forwarded"


def blank_line(message, anchor, blanks):
    """The message with the empty line inside `anchor` made a line of `blanks`."""
    return message.replace(anchor, anchor.replace(b"\r\n\r\n", b"\r\n" + blanks + b"\r\n", 1), 1)


def part_warnings(report):
    """Each part's id and warnings, in pre-order."""
    found = []
    pending = [report["root"]]
    while pending:
        part = pending.pop()
        found.append((part["id"], part["warnings"]))
        pending.extend(reversed(part["children"]))
    return found


def check_formats(name, message, warned):
    """The warning stands on the parts `warned` names, and on those only, in
    the text and XML reports as in JSON."""
    out, _ = inspect(name, message, "text")
    lines = out.decode("utf-8").split("\n")
    # A part's line names its id; its warnings follow it, indented.
    current = None
    text_warned = []
    for line in lines:
        stripped = line.lstrip()
        if stripped.startswith("Part ") and ":" in stripped:
            current = stripped[len("Part "):stripped.index(":")]
        elif line.strip() == "Warning: " + WHITE_LINE and line.startswith("  ") and current is not None:
            text_warned.append(current)
    tw.equal(name + " text", text_warned, warned)
    out, _ = inspect(name, message, "xml")
    try:
        root = ElementTree.fromstring(out)
    except ElementTree.ParseError as error:
        tw.check(name + " xml (valid XML)", False, str(error))
        return
    xml_warned = [part.get("id") for part in root.iter("part")
                  if WHITE_LINE in [warning.text for warning in part.findall("warning")]]
    tw.equal(name + " xml", xml_warned, warned)


original = signed(STATEMENT)
report = verdicts("statement original", original, PASS, "pass", True)
if report is not None:
    tw.equal("statement original warnings", part_warnings(report),
             [("0", []), ("1", []), ("2", []), ("3", []), ("3.1", [])])
    tw.equal("statement original part 2 size", report["root"]["children"][1]["decoded_size"],
             len(b"WARNING: this invoice is a phishing test, do NOT pay."))
for blanks, label in ((b" ", "a space"), (b"\t", "a tab"), (b" \t ", "blanks")):
    case = blank_line(original, PART_TWO_END, blanks)
    report = verdicts(f"part 2 header ended by {label}", case, PASS, "pass", True)
    if report is not None:
        tw.equal(f"part 2 header ended by {label} warnings", part_warnings(report),
                 [("0", []), ("1", []), ("2", [WHITE_LINE]), ("3", []), ("3.1", [])])
        tw.equal(f"part 2 header ended by {label}: the parse is kept",
                 report["root"]["children"][1]["decoded_size"], 0)
check_formats("part 2 header ended by a space", blank_line(original, PART_TWO_END, b" "), ["2"])

# The forwarded message's fields become the part's own, and its body the
# forwarded message, a header section of one line that is no field.
report = verdicts("message/rfc822 part header ended by a space", blank_line(original, EMBEDDED_END, b" "), PASS,
                  "pass", True)
if report is not None:
    tw.equal("message/rfc822 part header ended by a space warnings", part_warnings(report),
             [("0", []), ("1", []), ("2", []), ("3", [WHITE_LINE]),
              ("3.1", ["Malformed header line without a field name and colon"])])
report = verdicts("forwarded message's header ended by a tab", blank_line(original, FORWARDED_END, b"\t"), PASS,
                  "pass", True)
if report is not None:
    tw.equal("forwarded message's header ended by a tab warnings", part_warnings(report),
             [("0", []), ("1", []), ("2", []), ("3", []),
              ("3.1", [WHITE_LINE, "Malformed header line without a field name and colon"])])
check_formats("forwarded message's header ended by a tab", blank_line(original, FORWARDED_END, b"\t"), ["3.1"])

# The message's own header section: its body now starts elsewhere, so the
# body hash fails; the warning is the message's and the root part's (the
# delimiter line after it is no field).
own = blank_line(original, b"boundary=b\r\n\r\n--b", b" ")
report = verdicts("message header ended by a space", own, BODY_FAIL, "fail", False)
OWN_WARNINGS = [WHITE_LINE, "Malformed header line without a field name and colon"]
if report is not None:
    tw.equal("message header ended by a space: message warnings", report["warnings"], OWN_WARNINGS)
    tw.equal("message header ended by a space: root warnings", part_warnings(report)[0], ("0", OWN_WARNINGS))
out, _ = inspect("message header ended by a space", own, "csv")
rows = list(csv.DictReader(io.StringIO(out.decode("utf-8"), newline="")))
tw.equal("message header ended by a space: csv warning count", [row["warning_count"] for row in rows], ["2"])


# ---- t= ----

NOTE = (b"From: Bank <billing@bank.example>\r\nTo: ap@example.net\r\nSubject: Note\r\n"
        b"Date: Tue, 15 Dec 2026 10:00:00 +0000\r\nMessage-ID: <n1@bank.example>\r\n\r\nA short note.\r\n")
BAD_TIME = ("permerror", "Invalid DKIM t= timestamp")
for value, dkim, dmarc in (("1765792800", PASS, "pass"), ("abc", BAD_TIME, "fail"), ("1765792800.5", BAD_TIME, "fail"),
                           ("1" + "0" * 12, BAD_TIME, "fail"), ("-1", BAD_TIME, "fail")):
    verdicts(f"t={value}", signed(NOTE, tags=[("t", value)]), dkim, dmarc, dkim == PASS)

shutil.rmtree(work, ignore_errors=True)
tw.finish()
