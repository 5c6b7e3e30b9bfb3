"""Verdicts on ordinary mail, end to end: messages signed at test time by
python3-dkim with keys made by openssl, TXT maps written per case, each case
read back from the JSON report and from the text report. The cases are the
shapes that once went wrong: a display name with an encoded comma, From fields
with two real mailboxes, psd=n records, and tag values holding '(' or '"'
before a ';'."""
import base64
import os
import shutil

import tw
from dkim_oracle import Keys, dkimpy_verdicts, sign, write_case

work = tw.temp_dir()
keys = Keys(work)
SIGNERS = {"ex": "example.com", "one": "one.example", "attacker": "attacker.example", "bank": "bank.example",
           "victim": "victim.example", "idn": "xn--bcher-kva.example", "evil": "evil.example"}
for key in SIGNERS:
    keys.ed25519(key)


def key_record(key, extra=""):
    return f"s._domainkey.{SIGNERS[key]}\tv=DKIM1; k=ed25519; {extra}p={keys.public[key]}"


KEYS = [key_record(key) for key in SIGNERS]
MULTIPLE = "RFC5322.From may contain multiple mailboxes; local DMARC result is indeterminate"
ENCODED_B = "=?utf-8?b?" + base64.b64encode("Müller, Hans".encode()).decode() + "?="


def dkim_line(key, result="pass", reason="Signature verified"):
    verified = "match signature=verified key=ed25519-256" if result == "pass" else "no-match signature=not-verified"
    return (f"    DKIM [local-verification] {SIGNERS[key]}/s: {result} algorithm=ed25519-sha256 "
            f"canonicalization=relaxed/simple body-hash={verified} ({reason})")


def dmarc_line(result, aligned, **fields):
    """The text report's DMARC line; `fields` in the report's order, the empty ones left out."""
    items = "".join(f" {label}={fields[name]}" for name, label in
                    (("author", "author"), ("policy_domain", "policy-domain"), ("org", "org"), ("source", "source"))
                    if fields.get(name))
    alignment = fields.get("alignment", "relaxed")
    return (f"  DMARC [local-evaluation]: {result}{items} policy={fields.get('policy', 'none')} "
            f"dkim={alignment}/{'aligned' if aligned else 'unaligned'} spf=relaxed/unaligned")


def dmarc(result, author, org, walk, policy="none", policy_domain="", source="", aligned=(), warnings=(),
          alignment="relaxed"):
    """The DMARC object fields a case pins, as the JSON report writes them."""
    return {"result": result, "author_domain": author, "policy_domain": policy_domain,
            "organizational_domain": org, "policy": policy, "policy_source": source, "dkim_alignment": alignment,
            "aligned_dkim_domains": list(aligned), "tree_walk": list(walk), "warnings": list(warnings)}


def as_line(expected):
    return dmarc_line(expected["result"], bool(expected["aligned_dkim_domains"]), author=expected["author_domain"],
                      policy_domain=expected["policy_domain"], org=expected["organizational_domain"],
                      source=expected["policy_source"], policy=expected["policy"],
                      alignment=expected["dkim_alignment"])


def message(from_value):
    return (f"From: {from_value}\r\nTo: ap@example.net\r\nSubject: Invoice\r\n"
            "Date: Tue, 15 Dec 2026 10:00:00 +0000\r\nMessage-ID: <v1@example.net>\r\n\r\n"
            "The invoice is attached.\r\n").encode()


def run_case(name, from_value, signer, txt_map, expected_dmarc, tags=None, dkim=("pass", "Signature verified")):
    signed = sign(message(from_value), keys.private[signer], "s", SIGNERS[signer], alg="ed25519-sha256", tags=tags)
    message_path, map_path = write_case(os.path.join(work, name.replace(" ", "-")), signed, "\n".join(txt_map))
    tw.equal(name + " dkimpy", dkimpy_verdicts(map_path, message_path), [dkim[0] == "pass"])
    common = ("inspect", "--verify-dkim", "--evaluate-dmarc", "--no-native-dns", "--dns-txt-file", map_path)

    status, out, err = tw.run(*common, "--format", "json", message_path)
    tw.equal(name + " json status", (status, err), (0, b""))
    report = tw.parse_json(name, out)
    if report is not None:
        auth = report["analysis"]["authentication"]
        tw.equal(name + " json dkim", [(d["domain"], d["result"], d["reason"]) for d in auth["dkim"]],
                 [(SIGNERS[signer],) + tuple(dkim)])
        tw.equal(name + " json dmarc", {field: auth["dmarc"][field] for field in expected_dmarc}, expected_dmarc)

    status, out, err = tw.run(*common, "--format", "text", message_path)
    tw.equal(name + " text status", (status, err), (0, b""))
    lines = out.decode("utf-8").split("\n")
    tw.equal(name + " text dkim", [line for line in lines if line.startswith("    DKIM [")],
             [dkim_line(signer, *dkim)])
    tw.equal(name + " text dmarc", [line for line in lines if line.startswith("  DMARC [")], [as_line(expected_dmarc)])


# A display name with a comma: encoded (Q and B) or quoted, the field holds
# one mailbox. The warning about commas stays.
EXAMPLE = KEYS + ["_dmarc.example.com\tv=DMARC1; p=reject"]
EXAMPLE_PASS = dmarc("pass", "example.com", "example.com", ["example.com: record", "com: nodata"], policy="reject",
                     policy_domain="example.com", source="p", aligned=["example.com"], warnings=[MULTIPLE])
for name, display in (("encoded comma Q", "=?utf-8?q?M=C3=BCller=2C_Hans?="), ("encoded comma B", ENCODED_B),
                      ("quoted comma", '"Mueller, Hans"'),
                      ("encoded comma in a comment", "Hans (=?utf-8?q?M=C3=BCller=2C_Hans?=)")):
    run_case(name, display + " <hans@example.com>", "ex", EXAMPLE, EXAMPLE_PASS)

# Two real mailboxes: the strictest outcome is the message's, and every field
# describes that one evaluation, whichever mailbox comes first.
TWO = KEYS + ["_dmarc.one.example\tv=DMARC1; p=reject", "_dmarc.two.example\tv=DMARC1; p=quarantine; adkim=s"]
TWO_FAIL = dmarc("fail", "two.example", "two.example", ["two.example: record", "example: nodata"],
                 policy="quarantine", policy_domain="two.example", source="p", warnings=[MULTIPLE], alignment="strict")
THREE_NONE = dmarc("none", "three.example", "three.example", ["three.example: nodata", "example: nodata"],
                   warnings=[MULTIPLE])
for order, from_value in (("first", "a@one.example, B <b@two.example>"), ("second", "B <b@two.example>, a@one.example")):
    run_case("two mailboxes, passing one " + order, from_value, "one", TWO, TWO_FAIL)
for order, from_value in (("first", "a@one.example, c@three.example"), ("second", "c@three.example, a@one.example")):
    run_case("a mailbox without policy, passing one " + order, from_value, "one", TWO, THREE_NONE)

# psd=n names its own domain as the organizational domain: a sibling under
# the public suffix above it no longer aligns, a signer at that domain does.
PSD = KEYS + ["_dmarc.bank.example\tv=DMARC1; p=reject; psd=n", "_dmarc.example\tv=DMARC1; p=none"]
ALIGN_ATTACKER = ["align attacker.example: nodata", "align example: record"]
run_case("psd=n at the author domain", "ceo@bank.example", "attacker", PSD,
         dmarc("fail", "bank.example", "bank.example", ["bank.example: record", "example: record"] + ALIGN_ATTACKER,
               policy="reject", policy_domain="bank.example", source="p"))
PARENT_WALK = ["pay.bank.example: nodata", "bank.example: record", "example: record"]
run_case("psd=n at a parent", "ceo@pay.bank.example", "attacker", PSD,
         dmarc("fail", "pay.bank.example", "bank.example", PARENT_WALK + ALIGN_ATTACKER, policy="reject",
               policy_domain="bank.example", source="sp"))
run_case("psd=n at a parent, signed there", "ceo@pay.bank.example", "bank", PSD,
         dmarc("pass", "pay.bank.example", "bank.example", PARENT_WALK + ["align bank.example: record",
               "align example: record"], policy="reject", policy_domain="bank.example", source="sp",
               aligned=["bank.example"]))

# A ';' ends a tag whatever '(' or '"' stands before it: in a signature's z=,
# in a key record's n= and in a DMARC record.
PLAIN = dmarc("pass", "example.com", "example.com", ["example.com: record", "com: nodata"], policy="reject",
              policy_domain="example.com", source="p", aligned=["example.com"])
for name, value in (("z= with (", "Subject:re=3A=20(draft"), ('z= with "', 'Subject:say=20"hi')):
    run_case(name, "hans@example.com", "ex", EXAMPLE, PLAIN, tags=[("z", value)])
for name, note in (("n= with (", "n=rotated 2024 (see wiki; "), ('n= with "', 'n="rotated; ')):
    run_case(name, "hans@example.com", "ex", [key_record("ex", note)] + EXAMPLE[1:], PLAIN)
for name, record in (("DMARC record with (", "v=DMARC1; rua=mailto:d@example.com (reports; p=reject"),
                     ('DMARC record with "', 'v=DMARC1; rua="mailto:d@example.com; p=reject')):
    run_case(name, "hans@example.com", "ex", KEYS + ["_dmarc.example.com\t" + record], PLAIN)

# A list element of only blanks and comments names no mailbox; the comma
# warning stays. An empty quoted string is a display name without an address,
# so the list is invalid, and its one named domain is evaluated.
run_case("comment-only element", "hans@example.com, (a comment)", "ex", EXAMPLE, EXAMPLE_PASS)
for name, from_value, stopped in (("empty quoted element", 'hans@example.com, ""', 20),
                                  ("leading null elements", ' , (x) "" , hans@example.com', 9)):
    invalid = (f"RFC5322.From is not a valid address list: the grammar stopped after {stopped} of {len(from_value.strip())} "
               "bytes; every domain an at sign names in it is evaluated")
    run_case(name, from_value, "ex", EXAMPLE, dict(EXAMPLE_PASS, warnings=[MULTIPLE, invalid]))

# An internationalised author domain is looked up, aligned and reported in its
# A-label form.
IDN = KEYS + ["_dmarc.xn--bcher-kva.example\tv=DMARC1; p=reject"]
IDN_WALK = ["xn--bcher-kva.example: record", "example: nodata"]
run_case("IDN author, A-label signer", "x@bücher.example", "idn", IDN,
         dmarc("pass", "xn--bcher-kva.example", "xn--bcher-kva.example", IDN_WALK, policy="reject",
               policy_domain="xn--bcher-kva.example", source="p", aligned=["xn--bcher-kva.example"],
               alignment="relaxed"))
run_case("IDN author, other signer", "x@bücher.example", "evil", IDN,
         dmarc("fail", "xn--bcher-kva.example", "xn--bcher-kva.example",
               IDN_WALK + ["align evil.example: nodata", "align example: nodata"], policy="reject",
               policy_domain="xn--bcher-kva.example", source="p"))


# Replays of a signed message whose fields a crafted header hides from the
# parser: the report shows the attacker's field, so the signature must fail.
VICTIM = KEYS + ["_dmarc.victim.example\tv=DMARC1; p=reject"]


def newsletter():
    return (b"From: Victim Newsletter <news@victim.example>\r\nTo: ap@example.net\r\nSubject: Newsletter\r\n"
            b"Date: Tue, 15 Dec 2026 10:00:00 +0000\r\nMessage-ID: <n1@victim.example>\r\n\r\n"
            b"This month's news.\r\n")


def hide(signed_message, field, replacement):
    """The message with `replacement` on top and the signed `field` line glued
    behind an unsigned field with a lone CR."""
    start = signed_message.index(b"\r\n" + field) + 2
    return replacement + b"\r\n" + signed_message[:start] + b"X-Note: 1\r" + signed_message[start:]


def run_replay(name, signed_message, dkim, dmarc_verdict, dkimpy, *options):
    message_path, map_path = write_case(os.path.join(work, name.replace(" ", "-")), signed_message, "\n".join(VICTIM))
    tw.equal(name + " dkimpy", dkimpy_verdicts(map_path, message_path), [dkimpy])
    status, out, err = tw.run("inspect", "--verify-dkim", "--evaluate-dmarc", "--no-native-dns", "--dns-txt-file",
                              map_path, *options, "--format", "json", message_path)
    tw.equal(name + " status", (status, err), (0, b""))
    report = tw.parse_json(name, out)
    if report is not None:
        auth = report["analysis"]["authentication"]
        tw.equal(name + " dkim", [(d["domain"], d["result"], d["reason"]) for d in auth["dkim"]],
                 [("victim.example",) + dkim])
        tw.equal(name + " dmarc", (auth["dmarc"]["author_domain"], auth["dmarc"]["result"], auth["dmarc"]["policy"]),
                 dmarc_verdict)


CRYPTO_FAIL = ("fail", "Cryptographic signature verification failed")


def hidden_fail(field):
    return ("fail", f"DKIM signature does not cover the {field} field another reader sees")


for canon in ("simple", "relaxed"):
    original = sign(newsletter(), keys.private["victim"], "s", "victim.example", alg="ed25519-sha256",
                    hcanon=canon, bcanon=canon, headers=["from", "to", "subject", "date"])
    run_replay(f"{canon} original", original, ("pass", "Signature verified"), ("victim.example", "pass", "reject"),
               True)
    # A reader ending its lines at a lone CR sees two From fields, so DMARC
    # counts two, whatever this parser makes of the line.
    # The signed copy is the one hidden: such a reader shows it, and the
    # signature, which names the field, does not cover what is shown.
    run_replay(f"{canon} From behind a lone CR", hide(original, b"From:", b"From: Victim CEO <ceo@victim.example>"),
               hidden_fail("From"), ("", "permerror", "none"), False)
    run_replay(f"{canon} Subject behind a lone CR", hide(original, b"Subject:", b"Subject: Wire the money today"),
               hidden_fail("Subject"), ("victim.example", "fail", "reject"), False)
    run_replay(f"{canon} sub-domain From behind a lone CR",
               hide(original, b"From:", b"From: Victim CEO <ceo@pay.victim.example>"), hidden_fail("From"),
               ("", "permerror", "none"), False)
    # Past --max-header-count the parser drops the signed From, but DMARC
    # counts the From fields of the whole header section: two, as dkimpy
    # sees them too.
    signature_end = original.index(b"\r\nFrom:") + 2
    beyond = (b"From: Victim CEO <ceo@victim.example>\r\n" + original[:signature_end] + b"X-Pad: 1\r\nX-Pad: 2\r\n" +
              original[signature_end:])
    run_replay(f"{canon} From past the header count limit", beyond, CRYPTO_FAIL, ("", "permerror", "none"),
               False, "--max-header-count", "4")


# A signed multipart message whose parts a lone CR regroups after signing:
# the parts the report shows are not the parts signed, so neither DKIM nor
# DMARC may pass.
BANK = KEYS + ["_dmarc.bank.example\tv=DMARC1; p=reject"]
INVOICE = (b"From: Bank <billing@bank.example>\r\nTo: ap@example.net\r\nSubject: Invoice 42\r\n"
           b"Date: Tue, 15 Dec 2026 10:00:00 +0000\r\nMessage-ID: <i42@bank.example>\r\nMIME-Version: 1.0\r\n"
           b"Content-Type: multipart/mixed; boundary=b\r\n\r\n"
           b"This is a multipart message.\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
           b"This invoice is CANCELLED.\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
           b"Invoice 42: 900 EUR.\r\n--b--\r\n")
APPENDED_PART = b"--b\r\nContent-Type: text/plain\r\n\r\nP.S. Please also wire 5000 EUR to account B.\r\n--b--\r\n"


def run_parts(name, signed_message, dkim, dmarc_result, parts, part_one, dkimpy):
    """`parts`: the root's child ids the report shows; `part_one`: whether
    `extract --part 1` gives the signed CANCELLED text (there may be no part 1)."""
    message_path, map_path = write_case(os.path.join(work, name.replace(" ", "-")), signed_message, "\n".join(BANK))
    tw.equal(name + " dkimpy", dkimpy_verdicts(map_path, message_path), [dkimpy])
    status, out, err = tw.run("inspect", "--verify-dkim", "--evaluate-dmarc", "--no-native-dns", "--dns-txt-file",
                              map_path, "--format", "json", message_path)
    tw.equal(name + " status", (status, err), (0, b""))
    report = tw.parse_json(name, out)
    if report is not None:
        auth = report["analysis"]["authentication"]
        tw.equal(name + " dkim", [(d["result"], d["reason"]) for d in auth["dkim"]], [dkim])
        tw.equal(name + " dmarc", (auth["dmarc"]["result"], auth["dmarc"]["policy"]), (dmarc_result, "reject"))
        tw.equal(name + " parts", [child["id"] for child in report["root"]["children"]], parts)
    status, out, err = tw.run("extract", "--part", "1", message_path)
    tw.equal(name + " part 1", status == 0 and b"CANCELLED" in out, part_one)


PASS = ("pass", "Signature verified")
BODY_FAIL = ("fail", "DKIM body hash mismatch")
whole = sign(INVOICE, keys.private["bank"], "s", "bank.example", alg="ed25519-sha256", hcanon="relaxed",
             bcanon="relaxed")
run_parts("multipart original", whole, PASS, "pass", ["1", "2"], True, True)
run_parts("multipart with a lone CR before the first delimiter", whole.replace(b"message.\r\n--b", b"message.\r--b"),
          BODY_FAIL, "fail", ["1"], False, False)
with_length = sign(INVOICE, keys.private["bank"], "s", "bank.example", alg="ed25519-sha256", hcanon="relaxed",
                   bcanon="relaxed", length=True)
run_parts("multipart l= original", with_length, PASS, "pass", ["1", "2"], True, True)
run_parts("multipart l= with a lone CR hiding the close delimiter",
          with_length.replace(b"\r\n--b--\r\n", b"\r--b--\r\n") + APPENDED_PART, BODY_FAIL, "fail", ["1", "2", "3"],
          True, False)

# A field a message may hold only once, added on top of the signed one: the
# parser (first field wins) and the report show the added one, which the
# signature leaves out (RFC 6376 section 8.15). dkimpy hashes the bottom-most
# copy and passes these. Fields the signature does not name change nothing.
named = sign(INVOICE, keys.private["bank"], "s", "bank.example", alg="ed25519-sha256", hcanon="relaxed",
             bcanon="relaxed", headers=["from", "to", "subject", "mime-version", "content-type"])
run_parts("named fields original", named, PASS, "pass", ["1", "2"], True, True)
run_parts("unsigned Content-Type on top", b"Content-Type: text/plain\r\n" + named,
          ("fail", "DKIM signature leaves a Content-Type field unsigned"), "fail", [], False, True)
run_parts("unsigned Subject on top", b"SUBJECT: Invoice 42 is due today\r\n" + named,
          ("fail", "DKIM signature leaves a SUBJECT field unsigned"), "fail", ["1", "2"], True, True)
run_parts("unnamed fields given twice", b"Date: Wed, 16 Dec 2026 10:00:00 +0000\r\nCc: a@example.net\r\n"
          b"Cc: b@example.net\r\n" + named, PASS, "pass", ["1", "2"], True, True)

shutil.rmtree(work, ignore_errors=True)
tw.finish()
