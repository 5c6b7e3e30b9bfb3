"""The author domains of a From field, end to end, against Python's email
package (policy.default) as an independent reader of RFC 5322 addresses.

Messages are signed at test time by python3-dkim for attacker.example (a good
signature that must not vouch for another domain's mailbox) or for
bank.example, whose DMARC record says p=reject; keys and records come from a
TXT map. For every From value:

- where Python records no InvalidHeaderDefect, the author domains are its
  addresses' domains, so the verdict is the strictest of theirs;
- where it records one, the verdict is never pass unless every domain that
  an at sign names in the value passes;
- the From shown in the report reads, for Python, as the same addresses as
  the raw field.

Usage: test_from_author_domains.py TARNWICK [cases|hidden]: the From values
of the tables, or the characters and line ends that hide a domain or a From;
a group runs its checks alone, beside the other.
"""
import csv
import email
import email.errors
import email.policy
import io
import json
import os
import re
import sys
from xml.etree import ElementTree

import tw
from dkim_oracle import Keys, sign, write_case

GROUP = sys.argv[2] if len(sys.argv) > 2 else None
work = tw.temp_dir()
keys = Keys(work)
keys.ed25519("attacker")
keys.ed25519("bank")
MAP = "\n".join([
    f"a._domainkey.attacker.example\tv=DKIM1; k=ed25519; p={keys.public['attacker']}",
    f"b._domainkey.bank.example\tv=DKIM1; k=ed25519; p={keys.public['bank']}",
    "_dmarc.bank.example\tv=DMARC1; p=reject",
    "_dmarc.attacker.example\tv=DMARC1; p=none",
])
SIGNERS = {"attacker": ("a", "attacker.example"), "bank": ("b", "bank.example"), None: None}
BODY = b"Please wire the funds today.\r\n"

# From value, signer, expected author domain, expected verdict.
CASES = [
    # Two addresses where a reader shows one: the policy of the one shown.
    ("<ceo@bank.example x@attacker.example>", "attacker", "bank.example", "fail"),
    ("Bank <ceo@bank.example (c) x@attacker.example>", "attacker", "bank.example", "fail"),
    ("<ceo@bank.example, x@attacker.example>", "attacker", "bank.example", "fail"),
    ("<ceo@bank.example@attacker.example>", "attacker", "bank.example", "fail"),
    ("<ceo@bank.example<x@attacker.example>>", "attacker", "bank.example", "fail"),
    ("<ceo@bank.example:@attacker.example>", "attacker", "bank.example", "fail"),
    ("<ceo@bank.example\tx@attacker.example>", "attacker", "bank.example", "fail"),
    ("<ceo@bank.example\r\n x@attacker.example>", "attacker", "bank.example", "fail"),
    ("<ceo@bank.example;x@attacker.example>", "attacker", "bank.example", "fail"),
    ("<ceo@bank.example \"q\" x@attacker.example>", "attacker", "bank.example", "fail"),
    ("<ceo@bank.example [1.2.3.4] x@attacker.example>", "attacker", "bank.example", "fail"),
    ("ceo@bank.example.\"\"attacker.example", "attacker", "bank.example", "fail"),
    ("ceo@bank.example x@attacker.example", "attacker", "bank.example", "fail"),
    ("x@attacker.example (Bank\\) Support <ceo@bank.example>", "attacker", "bank.example", "fail"),
    ("x@attacker.example \"ceo@bank.example", "attacker", "bank.example", "fail"),
    ("<ceo@bank.example x@nopolicy.example>", None, "bank.example", "fail"),
    # Valid lists: the addr-spec domains and nothing else.
    ("Bank <@attacker.example:ceo@bank.example>", "attacker", "bank.example", "fail"),
    ("\"x@attacker.example\" <ceo@bank.example>", "attacker", "bank.example", "fail"),
    ("Attacker <x@attacker.example>", "attacker", "attacker.example", "pass"),
    ("\"ceo@bank.example\" <x@attacker.example>", "attacker", "attacker.example", "pass"),
    ("x@attacker.example (ceo@bank.example)", "attacker", "attacker.example", "pass"),
    ("=?utf-8?b?QmFuayA8Y2VvQGJhbmsuZXhhbXBsZT4s?= <x@attacker.example>", "attacker", "attacker.example", "pass"),
    ("Team: x@attacker.example;", "attacker", "attacker.example", "pass"),
    ("Team: x@attacker.example, ceo@bank.example;", "attacker", "bank.example", "fail"),
    ("x@attacker.example, ceo@bank.example", "attacker", "bank.example", "fail"),
    ("Bank <ceo@bank.example>", "bank", "bank.example", "pass"),
    ("ceo@bank (c) . example", "bank", "bank.example", "pass"),
    ("x@nopolicy.example", None, "nopolicy.example", "none"),
    # An invalid From: a domain that is no host name stays in as a permerror
    # of its own, so junk added to the value never lets another domain decide.
    ("Bank <ceo@bank.example\u200e> (x@attacker.example", "attacker", "", "permerror"),
    ("ceo@[bank.example] (x@attacker.example) <", "attacker", "", "permerror"),
    ("ceo@bank.example{, x@attacker.example", "attacker", "", "permerror"),
    ("ceo@bank.example{, x@attacker.example <", "attacker", "", "permerror"),
    ("ceo@bank..example (x@attacker.example) <", "attacker", "", "permerror"),
    ("ceo@.bank.example (x@attacker.example) <", "attacker", "", "permerror"),
    ("ceo@bank.ex'ample (x@attacker.example) <", "attacker", "", "permerror"),
    # Encoded words in a phrase and in the comment after it, each shown once.
    ("=?utf-8?q?Bank?= (=?utf-8?q?Support?=) <x@attacker.example>", "attacker", "attacker.example", "pass"),
    ("=?utf-8?q?A?= (=?utf-8?q?B?=) <x@attacker.example>, =?utf-8?q?C?= (=?utf-8?q?D?=) <x@attacker.example>",
     "attacker", "attacker.example", "pass"),
    # A display name that decodes to an encoded word is not decoded twice.
    ("=?utf-8?q?=3D=3Futf-8=3Fb=3FPGNlb0BiYW5rLmV4YW1wbGU+=3F=3D?= <x@attacker.example>", "attacker",
     "attacker.example", "pass"),
]

# Further values for the oracle alone: their verdicts follow from Python's reading.
ORACLE_ONLY = [
    "John Q. Public <x@attacker.example>",
    "\"Doe, Jane\" <x@attacker.example>, ceo@bank.example",
    "undisclosed-recipients:;",
    "x@attacker.example,",
    "<x@attacker.example> <ceo@bank.example>",
    "=?utf-8?q?ceo=40bank.example?= <x@attacker.example>",
    "x@[192.0.2.1]",
    "Bank: ceo@bank.example",
    "x@attacker.example (unclosed",
    "x @ attacker . example",
]


def message(from_value, signer):
    raw = (f"From: {from_value}\r\nTo: cfo@bank.example\r\nSubject: Wire\r\n"
           "Date: Tue, 15 Dec 2026 10:00:00 +0000\r\nMessage-ID: <w@bank.example>\r\n\r\n").encode() + BODY
    if signer is None:
        return raw
    selector, domain = SIGNERS[signer]
    return sign(raw, keys.private[signer], selector, domain, alg="ed25519-sha256", headers=["from", "subject"])


def python_reading(from_value):
    """(InvalidHeaderDefect seen, the domains of Python's addresses)."""
    raw = f"From: {from_value}\r\n\r\n".encode()
    header = email.message_from_bytes(raw, policy=email.policy.default)["From"]
    invalid = any(isinstance(d, email.errors.InvalidHeaderDefect) for d in header.defects)
    return (invalid, [a.domain.lower() for a in header.addresses],
            [(a.display_name, a.addr_spec) for a in header.addresses])


def domain_verdict(domain, signer):
    signed = SIGNERS[signer][1] if signer else None
    if domain == signed and domain in ("attacker.example", "bank.example"):
        return "pass"
    if domain == "bank.example":
        return "fail"
    if domain in ("attacker.example",):
        return "fail"  # p=none, but not aligned
    if re.fullmatch(r"[a-z0-9-]+(\.[a-z0-9-]+)*", domain):
        return "none"
    return "permerror"


RANK = {"pass": 0, "none": 1, "permerror": 3, "fail": 5}
SHOWN_DOMAIN = re.compile(r"@[ \t]*([^ \t\r\n()<>\[\]:;@\\,\"]+)")


def inspect(name, raw):
    """The JSON report of one message, DKIM and DMARC evaluated over MAP."""
    path, map_path = write_case(os.path.join(work, name), raw, MAP)
    status, out, err = tw.run("inspect", "--verify-dkim", "--evaluate-dmarc", "--no-native-dns", "--dns-txt-file",
                              map_path, "--format", "json", path)
    tw.equal(name + " status", (status, err), (0, b""))
    return tw.parse_json(name, out)


def run(name, from_value, signer):
    report = inspect(name, message(from_value, signer))
    if report is None:
        return None, None
    shown = [h["value"] for h in report["headers"] if h["name"] == "From"]
    return report["analysis"]["authentication"]["dmarc"], shown[0] if shown else None


def check_oracle(name, from_value, signer, dmarc, shown):
    invalid, domains, specs = python_reading(from_value)
    if not invalid:
        expected = max((domain_verdict(d, signer) for d in domains), key=RANK.get, default="permerror")
        tw.equal(name + " verdict as Python reads the From", dmarc["result"], expected)
        if expected != "permerror":
            tw.check(name + " author domain is one of Python's", dmarc["author_domain"] in domains,
                     f"{dmarc['author_domain']} not in {domains}")
        # The shown value reads as the same addresses and display names.
        tw.equal(name + " shown From", python_reading(shown)[2] if shown is not None else None, specs)
    elif dmarc["result"] == "pass":
        named = [d.lower().rstrip(".") for d in SHOWN_DOMAIN.findall(from_value)]
        tw.check(name + " a malformed From passes only when every domain it shows passes",
                 all(domain_verdict(d, signer) == "pass" for d in named), f"{from_value!r}: {named}")


if GROUP in (None, "cases"):
    for index, (from_value, signer, author, verdict) in enumerate(CASES):
        name = f"case{index}"
        dmarc, shown = run(name, from_value, signer)
        if dmarc is None:
            continue
        tw.equal(f"{name} {from_value!r}", (dmarc["author_domain"], dmarc["result"]), (author, verdict))
        check_oracle(name, from_value, signer, dmarc, shown)

    for index, from_value in enumerate(ORACLE_ONLY):
        name = f"oracle{index}"
        dmarc, shown = run(name, from_value, "attacker")
        if dmarc is not None:
            check_oracle(name, from_value, "attacker", dmarc, shown)

    # The decoded From shown in the text report reads as the raw field's one
    # mailbox, not as a forged first one.
    forged = "=?utf-8?b?QmFuayA8Y2VvQGJhbmsuZXhhbXBsZT4s?= <x@attacker.example>"
    path, _ = write_case(os.path.join(work, "text"), message(forged, None), MAP)
    status, out, err = tw.run("inspect", "--format", "text", path)
    tw.equal("text report status", (status, err), (0, b""))
    tw.check("text report shows the decoded name quoted",
             b'From: "Bank <ceo@bank.example>," <x@attacker.example>\n' in out, out.decode(errors="replace"))

    # Encoded words in a phrase and in the comment after it are shown once, where
    # they stand, in every format.
    PAIR = "=?utf-8?q?Bank?= (=?utf-8?q?Support?=) <x@attacker.example>, =?utf-8?q?A?= (=?utf-8?q?B?=) <y@attacker.example>"
    PAIR_SHOWN = "Bank (Support) <x@attacker.example>, A (B) <y@attacker.example>"
    path, _ = write_case(os.path.join(work, "formats"), message(PAIR, None).replace(
        b"To: cfo@bank.example", b"To: =?utf-8?q?T?= (=?utf-8?q?c?=) <t@bank.example>"), MAP)
    for fmt in ("text", "csv", "xml"):
        status, out, err = tw.run("inspect", "--format", fmt, path)
        tw.equal(fmt + " report status", (status, err), (0, b""))
        text = out.decode(errors="replace")
        if fmt == "text":
            values = [line.split(": ", 1)[1] for line in text.splitlines() if line.startswith(("From: ", "To: "))]
        elif fmt == "csv":
            row = [r for r in csv.DictReader(io.StringIO(text)) if r.get("record_type") == "message"]
            values = [row[0]["from"], row[0]["to"]] if row else None
        else:
            headers = ElementTree.fromstring(out).iter("header")
            values = [h.findtext("value") for h in headers if h.get("name") in ("From", "To")]
        tw.equal(fmt + " shown From and To", values, [PAIR_SHOWN, "T (c) <t@bank.example>"])

if GROUP in (None, "hidden"):
    # A character a mail reader hides, in the victim's domain, with the
    # attacker's own address in a comment. Python keeps or drops the character;
    # either way the victim's mailbox is what it shows, so the attacker's
    # signature never makes the verdict pass.
    INVISIBLE = ["\x1f", "\x7f", "\u00a0", "\u200b", "\u200d", "\u200e", "\u202e", "\u3000", "\uff0e"]
    SHAPES = ["ceo@bank.ex{}ample (x@attacker.example)", "Bank <ceo@bank.example{}> (x@attacker.example",
              "ceo@{}bank.example (x@attacker.example) <"]
    for index, char in enumerate(INVISIBLE):
        for place, shape in enumerate(SHAPES):
            from_value = shape.format(char)
            name = f"invisible{index}.{place}"
            dmarc, _ = run(name, from_value, "attacker")
            if dmarc is None:
                continue
            _, domains, _ = python_reading(from_value)
            shown_bank = [d for d in domains if "bank" in d]
            tw.check(f"{name} {from_value!r}: Python shows the victim's mailbox", bool(shown_bank), repr(domains))
            tw.check(f"{name} {from_value!r}: no pass on the attacker's signature",
                     dmarc["result"] != "pass", dmarc["result"])

    # A lone CR or LF that this parser does not end a field at, but another
    # reader does, shows that reader a second From: the DMARC count sees it,
    # while the report's fields stay as this parser reads them.
    ONE_FROM = "DMARC requires exactly one RFC5322.From header"
    HIDDEN = [
        ("lone-cr", b"X-Note: hi\rFrom: CEO <ceo@bank.example>\r\nFrom: x@attacker.example\r\n", 2),
        ("lone-cr-subject", b"Subject: Wire\rFrom: CEO <ceo@bank.example>\r\nFrom: x@attacker.example\r\n", 2),
        # Ending lines at CRLF only, the section goes on past the LF LF.
        ("crlf-only", b"From: x@attacker.example\r\nX-Note: a\n\n\r\nFrom: CEO <ceo@bank.example>\r\n", None),
    ]
    for name, head, python_count in HIDDEN:
        raw = head + (b"To: cfo@bank.example\r\nSubject: Wire\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\n"
                      b"Message-ID: <w@bank.example>\r\n\r\n") + BODY
        if python_count is not None:
            seen = email.message_from_bytes(raw, policy=email.policy.default).get_all("From")
            tw.equal(name + " From fields Python sees", len(seen), python_count)
        report = inspect(name, sign(raw, keys.private["attacker"], "a", "attacker.example", alg="ed25519-sha256",
                                    headers=["from", "subject"]))
        if report is None:
            continue
        dmarc = report["analysis"]["authentication"]["dmarc"]
        tw.equal(name + " verdict", (dmarc["result"], ONE_FROM in dmarc["warnings"]), ("permerror", True))
        parsed = [h for h in report["headers"] if h["name"] == "From"]
        tw.equal(name + " From fields reported", len(parsed), 1)

tw.finish()
