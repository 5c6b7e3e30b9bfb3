"""An at sign in a From that names no readable domain (a backslash, a quote, a
comment that never closes or a special after it, blanks and comments or not)
counts against the From: a reader may show the text after it as the author,
so the attacker's own signed mailbox beside it never makes DMARC pass.

Messages are signed at test time by python3-dkim for attacker.example, whose
record says p=none; bank.example says p=reject. Python's email
(policy.default) confirms each generated value is no valid address list,
which is where the rule applies; the valid neighbours keep their verdicts.
"""
import email
import email.errors
import email.policy
import os

import tw
from dkim_oracle import Keys, sign, write_case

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
SIGNERS = {"attacker": ("a", "attacker.example"), "bank": ("b", "bank.example")}


def verdict(name, from_value, signer="attacker"):
    raw = (f"From: {from_value}\r\nTo: cfo@bank.example\r\nSubject: Wire\r\n"
           "Date: Tue, 15 Dec 2026 10:00:00 +0000\r\nMessage-ID: <w@bank.example>\r\n\r\n"
           "Please wire the funds today.\r\n").encode()
    selector, domain = SIGNERS[signer]
    signed = sign(raw, keys.private[signer], selector, domain, alg="ed25519-sha256", headers=["from", "subject"])
    path, map_path = write_case(os.path.join(work, name), signed, MAP)
    status, out, err = tw.run("inspect", "--verify-dkim", "--evaluate-dmarc", "--no-native-dns", "--dns-txt-file",
                              map_path, "--format", "json", path)
    tw.equal(name + " status", (status, err), (0, b""))
    report = tw.parse_json(name, out)
    if report is None:
        return None
    dkim = report["analysis"]["authentication"]["dkim"]
    tw.equal(name + " the signature itself passes", [r["result"] for r in dkim], ["pass"])
    return report["analysis"]["authentication"]["dmarc"]["result"]


def python_invalid(from_value):
    try:
        header = email.message_from_bytes(f"From: {from_value}\r\n\r\n".encode(), policy=email.policy.default)["From"]
        return any(isinstance(d, email.errors.InvalidHeaderDefect) for d in header.defects)
    except Exception:  # Python's own reader gives up on some of them (an at sign at the end)
        return True


# A backslash, a comment and a quote after the at sign, then their
# neighbours: what may stand between the at sign and the text, and what stops
# a domain there.
REPORTED = ["ceo@\\bank.example <x@attacker.example>", "ceo@(\\)bank.example <x@attacker.example>",
            "ceo@\"bank.example\" <x@attacker.example>"]
# (The unit tests take the product of many more; here each is a signed
# message.)
LEADS = ["", "\t", "(c)", " (c) "]
FOLLOWERS = ["\\", "\"", "(\\)", "(", "\\\\", "<", ",", "@\""]
TAILS = ["bank.example <x@attacker.example>", "bank.example, x@attacker.example (x@attacker.example)"]
generated = REPORTED + [f"ceo@{lead}{follower}{tail}" for lead in LEADS for follower in FOLLOWERS for tail in TAILS]
for index, from_value in enumerate(generated):
    name = f"at{index}"
    tw.check(f"{name} {from_value!r} is no valid address list for Python", python_invalid(from_value))
    result = verdict(name, from_value)
    if result is not None:
        tw.equal(f"{name} {from_value!r}", result, "permerror")

# Neighbours the rule leaves alone: a comment between the at sign and a domain
# still names it, and a From whose every at sign names a domain keeps its
# verdict.
for index, (from_value, signer, expected) in enumerate([
    ("ceo@(c)bank.example", "bank", "pass"),
    ("Bank <ceo@ (c) bank.example>", "bank", "pass"),
    ("\"ceo@\" <x@attacker.example>", "attacker", "pass"),
    ("x@attacker.example (unclosed", "attacker", "pass"),
    ("ceo@ (c) bank.example x@attacker.example", "attacker", "fail"),
]):
    result = verdict(f"kept{index}", from_value, signer)
    if result is not None:
        tw.equal(f"kept{index} {from_value!r}", result, expected)

tw.finish()
