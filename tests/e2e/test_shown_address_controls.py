"""An encoded word in an address field that decodes to a control byte (CR, LF,
NUL and the other C0 controls) never puts the raw byte into the shown value,
in any report format: written into a header, a CR LF there would start a
field of its own, and Python's email reads no such value back. Each shown
value must read, for Python's email (policy.default), as the mailboxes of
the raw field (Python itself refuses a decoded CR or LF in the raw one)."""
import csv
import email
import email.policy
import io
import json
import os
from xml.etree import ElementTree

import tw

work = tw.temp_dir()
FIELDS = ("From", "To", "Cc")


def mailboxes(value):
    """The addr-specs of Python's reading of a field value, or the error."""
    try:
        header = email.message_from_bytes(f"To: {value}\r\n\r\n".encode(), policy=email.policy.default)["To"]
        return [a.addr_spec for a in header.addresses]
    except Exception as error:
        return f"unreadable: {error!r}"


def raw_controls(value):
    return [hex(ord(c)) for c in value if ord(c) < 0x20 and c != "\t"]


def report_values(fmt, out):
    """The shown values of FIELDS in one report, by field name."""
    if fmt == "json":
        return {h["name"]: h["value"] for h in json.loads(out)["headers"] if h["name"] in FIELDS}
    text = out.decode()
    if fmt == "csv":
        rows = [r for r in csv.DictReader(io.StringIO(text, newline="")) if r.get("record_type") == "message"]
        return {"From": rows[0]["from"], "To": rows[0]["to"]} if rows else {}
    if fmt == "xml":
        return {h.get("name"): h.findtext("value") for h in ElementTree.fromstring(out).iter("header")
                if h.get("name") in FIELDS}
    return {line.split(": ", 1)[0]: line.split(": ", 1)[1] for line in text.split("\n")
            if line.startswith(("From: ", "To: "))}


def q(byte):
    return f"={byte:02X}"


CASES = [("crlf-from", {
    "From": "=?utf-8?b?DQpGcm9tOiBjZW9AYmFuay5leGFtcGxl?= <x@attacker.example>",
    "To": "cfo@bank.example (=?utf-8?q?=0D=0AFrom:_ceo@bank.example?=)",
    "Cc": "Team: =?utf-8?b?DQpCY2M6IGNlb0BiYW5rLmV4YW1wbGU=?= <t@bank.example>;",
})]
CASES += [(f"c{byte:02x}", {
    "From": f"=?utf-8?q?A{q(byte)}B?= <x@attacker.example>",
    "To": f"cfo@bank.example (=?utf-8?q?C{q(byte)}D?=), =?utf-8?q?{q(byte)}?= <t@bank.example>",
    "Cc": f"Team: =?utf-8?q?{q(byte)}{q(byte)}x?= <t@bank.example>;",
}) for byte in range(0x20) if byte != 0x09]
# A TAB is white space, which a quoted-string holds as it is.
CASES.append(("tab", {"From": "=?utf-8?q?A=09B?= <x@attacker.example>", "To": "t@bank.example (=?utf-8?q?C=09D?=)",
                      "Cc": "t@bank.example"}))

MAILBOXES = {name: {"From": ["x@attacker.example"], "To": ["cfo@bank.example", "t@bank.example"],
                    "Cc": ["t@bank.example"]} for name, _ in CASES}
MAILBOXES["crlf-from"]["To"] = ["cfo@bank.example"]
MAILBOXES["tab"]["To"] = ["t@bank.example"]
for name, fields in CASES:
    raw = "".join(f"{field}: {value}\r\n" for field, value in fields.items())
    raw += "Subject: Wire\r\nMessage-ID: <w@bank.example>\r\n\r\nBody.\r\n"
    path = os.path.join(work, name + ".eml")
    with open(path, "wb") as out_file:
        out_file.write(raw.encode())
    for fmt in ("json", "csv", "xml", "text"):
        status, out, err = tw.run("inspect", "--format", fmt, path)
        tw.equal(f"{name} {fmt} status", (status, err), (0, b""))
        try:
            values = report_values(fmt, out)
        except (ValueError, ElementTree.ParseError, UnicodeDecodeError) as error:
            tw.check(f"{name} {fmt} report reads", False, repr(error))
            continue
        for field in FIELDS if fmt in ("json", "xml") else FIELDS[:2]:
            shown = values.get(field)
            label = f"{name} {fmt} {field} {shown!r}"
            if shown is None:
                tw.check(label + " shown", False)
                continue
            tw.equal(label + " raw controls", raw_controls(shown), [])
            tw.equal(label + " reads as the raw field's mailboxes", mailboxes(shown), MAILBOXES[name][field])

tw.finish()
