"""A DKIM or DMARC pass covers what every reader of the line ends sees.

A message genuinely signed by bank.example, whose signature names every
field the parser holds to one copy twice (oversigned), gets one unsigned line
on top that hides a copy of such a field behind a line end this parser does
not cut at: a lone CR. Python's email (policy.default) ends lines there and
shows the hidden copy. The fields come from the parser's own table in
src/message/message.h, so a field added there is tried here too.

- behind a lone CR, and behind a lone CR ended by a lone LF, the parser reads
  one line, the signature still verifies, and Python shows the hidden copy:
  the signature that names the field does not pass, DMARC does not pass
  through it, and a warning names the field and the reading;
- behind a lone LF the parser reads the copy too, and the report shows it;
  no pass either;
- a field that is not held once, or one the signature does not name, changes
  nothing: the message keeps its pass;
- the control message with nothing hidden passes, for tarnwick and dkimpy.
"""
import email
import email.policy
import os
import re
import sys

import tw
from dkim_oracle import Keys, dkimpy_verdicts, sign, write_case

MESSAGE_H = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "message", "message.h")


def named_fields():
    """The rows of kNamedFields: (name, held once)."""
    with open(MESSAGE_H, encoding="utf-8") as source:
        text = source.read()
    table = re.search(r"kNamedFields\[\] = \{(.*?)\n\};", text, re.S)
    rows = re.findall(r'\{"([^"]+)", (true|false)\}', table.group(1)) if table else []
    return [(name, once == "true") for name, once in rows]


# ctest runs the copies hidden from the parser, and the rest, as two groups.
GROUP = sys.argv[2] if len(sys.argv) > 2 else None
ROWS = named_fields()
SINGLE = [name for name, once in ROWS if once]
MANY = [name for name, once in ROWS if not once]
tw.check("the parser's table is read", "From" in SINGLE and "Received-SPF" in MANY, repr(ROWS))

work = tw.temp_dir()
keys = Keys(work)
keys.ed25519("bank")
BANK_MAP = "\n".join([f"s._domainkey.bank.example\tv=DKIM1; k=ed25519; p={keys.public['bank']}",
                      "_dmarc.bank.example\tv=DMARC1; p=reject"])

# The signed body quotes a MIME entity: as text/plain it is one part, but a
# hidden multipart Content-Type with its boundary shows an HTML part.
STATEMENT = (b"From: Bank <billing@bank.example>\r\nTo: ap@example.net\r\nSubject: test\r\n"
             b"Date: Tue, 15 Dec 2026 10:00:00 +0000\r\nMessage-ID: <s1@bank.example>\r\nMIME-Version: 1.0\r\n"
             b"Content-Type: text/plain; charset=utf-8\r\n\r\n"
             b"Your statement is ready.\r\n--zz\r\nContent-Type: text/html\r\n\r\n"
             b"<a href=\"https://attacker.example/\">Log in</a>\r\n--zz--\r\n")
SIGNED = sign(STATEMENT, keys.private["bank"], "s", "bank.example", alg="ed25519-sha256", hcanon="relaxed",
              bcanon="relaxed", headers=[name.lower() for name in SINGLE for _ in range(2)], sign_any=True)

SIGNED_NAMES = [line.split(b":")[0].decode().lower() for line in STATEMENT.split(b"\r\n\r\n")[0].split(b"\r\n")]
HIDDEN_VALUE = "Hidden <hidden@attacker.example>"
# Values that show what a hidden copy of these fields does to Python's view.
SHOWN = {"Content-Type": 'multipart/mixed; boundary="zz"',
         "Content-Disposition": 'attachment; filename="invoice.exe"',
         "Subject": "Your account is locked - reply with your password"}

# (label, the line put on top, the reading a warning names or None when the
# parser reads the copy as a field of its own)
PLACES = [
    ("lone CR", lambda field: b"X-A: a\r" + field + b"\r\n", "a lone CR"),
    ("lone CR then LF", lambda field: b"X-A: a\r" + field + b"\n", "a lone CR"),
    ("lone LF", lambda field: b"X-A: a\n" + field + b"\r\n", None),
]


def inspect(name, message):
    """The authentication object and the headers of the JSON report."""
    message_path, map_path = write_case(os.path.join(work, re.sub(r"[^A-Za-z0-9]+", "-", name)), message, BANK_MAP)
    status, out, err = tw.run("inspect", "--verify-dkim", "--evaluate-dmarc", "--no-native-dns", "--dns-txt-file",
                              map_path, "--format", "json", message_path)
    tw.equal(name + " status", (status, err), (0, b""))
    report = tw.parse_json(name, out)
    return (None, None, message_path, map_path) if report is None else (
        report["analysis"]["authentication"], report, message_path, map_path)


def python_values(message, name):
    parsed = email.message_from_bytes(message, policy=email.policy.default)
    return [str(value) for value in parsed.get_all(name) or []]


def hidden_text(reading, name):
    return f"A reader ending lines at {reading} sees a {name} field this parser does not"


def chosen(place_reading):
    """Whether this run takes the cases of a place: the places that hide a
    copy from the parser are the "hidden" group, the rest "others"."""
    return GROUP is None or GROUP == ("hidden" if place_reading is not None else "others")


# The control: nothing hidden, every reader sees the signed fields.
auth, report, message_path, map_path = inspect("control", SIGNED)
tw.equal("control dkimpy", dkimpy_verdicts(map_path, message_path), [True])
if auth is not None:
    tw.equal("control dkim", [(d["result"], d["reason"], d["warnings"]) for d in auth["dkim"]],
             [("pass", "Signature verified", [])])
    tw.equal("control dmarc", (auth["dmarc"]["result"], auth["dmarc"]["warnings"]), ("pass", []))

for name in SINGLE:
    value = SHOWN.get(name, HIDDEN_VALUE)
    field = f"{name}: {value}".encode()
    for label, place, reading in PLACES:
        if not chosen(reading):
            continue
        case = f"{name} behind a {label}"
        message = place(field) + SIGNED
        tw.check(case + ": Python shows the hidden copy", value in python_values(message, name),
                 repr(python_values(message, name)))
        auth, report, _, _ = inspect(case, message)
        if auth is None:
            continue
        dkim = auth["dkim"][0]
        dmarc = auth["dmarc"]
        tw.check(case + ": no DKIM pass", dkim["result"] != "pass", repr(dkim))
        tw.check(case + ": no DMARC pass", dmarc["result"] != "pass", repr(dmarc))
        if reading is not None:
            warning = hidden_text(reading, name)
            tw.equal(case + " dkim", (dkim["result"], dkim["reason"], warning in dkim["warnings"]),
                     ("fail", f"DKIM signature does not cover the {name} field another reader sees", True))
            tw.check(case + ": DMARC names the field", warning in dmarc["warnings"], repr(dmarc["warnings"]))
            tw.check(case + ": the report shows the parser's reading",
                     value not in [h["value"] for h in report["headers"] if h["name"] == name], repr(report["headers"]))
        else:
            shown_names = [h["name"].lower() for h in report["headers"]]
            tw.check(case + ": the report shows the copy Python shows",
                     shown_names.count(name.lower()) == 1 + (name.lower() in SIGNED_NAMES), repr(report["headers"]))

if not chosen(None):
    tw.finish()

# What Python makes of the two content fields.
shown = email.message_from_bytes(b"X-A: a\rContent-Type: " + SHOWN["Content-Type"].encode() + b"\r\n" + SIGNED,
                                 policy=email.policy.default)
tw.check("hidden Content-Type: Python shows an HTML part",
         "text/html" in [part.get_content_type() for part in shown.walk()], shown.get_content_type())
shown = email.message_from_bytes(b"X-A: a\rContent-Disposition: " + SHOWN["Content-Disposition"].encode() +
                                 b"\r\nContent-Transfer-Encoding: base64\r\n" + SIGNED, policy=email.policy.default)
tw.equal("hidden Content-Disposition: Python offers an attachment", (shown.is_attachment(), shown.get_filename()),
         (True, "invoice.exe"))

# Hidden copies that a pass does not claim: a field read in every copy, and
# a field held once (any Content-* field) that the signature does not name.
for name in MANY + ["Content-ID"]:
    case = f"{name} not claimed, behind a lone CR"
    message = f"X-A: a\r{name}: {HIDDEN_VALUE}\r\n".encode() + SIGNED
    auth, _, _, _ = inspect(case, message)
    if auth is None:
        continue
    tw.equal(case + " dkim", [(d["result"], d["reason"]) for d in auth["dkim"]], [("pass", "Signature verified")])
    tw.equal(case + " dmarc", auth["dmarc"]["result"], "pass")
    named = [hidden_text("a lone CR", name)] if name == "Content-ID" else []
    tw.equal(case + " dmarc warnings", auth["dmarc"]["warnings"], named)

tw.finish()
