"""inspect --verify-dkim against messages signed at test time by python3-dkim
with keys made by openssl; dkimpy's verifier must reach the same verdict."""
import os
import re
import shutil
import subprocess
import time

import tw
from dkim_oracle import Keys, dkimpy_verdicts, sign, write_case

BODY = b"Hello  there,\t\r\n\r\nthe  report is  attached. \r\n\r\n\r\n"
HEADERS = (b"From: Alice <alice@example.com>\r\nTo: bob@example.net\r\nSubject: Quarterly  figures\r\n"
           b"Date: Tue, 15 Dec 2026 10:00:00 +0000\r\nMessage-ID: <q1@example.com>\r\n")
MESSAGE = HEADERS + b"\r\n" + BODY
OK = ("pass", "Signature verified")
CRYPTO_FAIL = ("fail", "Cryptographic signature verification failed")
BODY_FAIL = ("fail", "DKIM body hash mismatch")

work = tw.temp_dir()
keys = Keys(work)
for name, bits in (("rsa1024", 1024), ("rsa2048", 2048), ("rsa4096", 4096), ("rsa512", 512)):
    keys.rsa(name, bits)
keys.ed25519("ed")


def key_line(selector, domain, key, extra=""):
    kind = "ed25519" if key == "ed" else "rsa"
    return f"{selector}._domainkey.{domain}\tv=DKIM1; k={kind}; {extra}p={keys.public[key]}"


STANDARD_MAP = "\n".join([key_line(k, "example.com", k) for k in ("rsa1024", "rsa2048", "rsa4096", "rsa512", "ed")])
ALG = {"ed": "ed25519-sha256"}


def signed(key, message=MESSAGE, **options):
    options.setdefault("alg", ALG.get(key, "rsa-sha256"))
    return sign(message, keys.private[key], key, "example.com", **options)


def check_case(name, message, expected, txt_map=STANDARD_MAP, bits=None, oracle_differs=False, warnings=None):
    """Runs tarnwick and dkimpy on one message; both must agree (or, where
    `oracle_differs`, must both disagree), and tarnwick's first result must be
    `expected` (result word, reason), with `warnings` when given."""
    message_path, map_path = write_case(os.path.join(work, name), message, txt_map, "keys.txt")
    status, out, err = tw.run("inspect", "--verify-dkim", "--no-native-dns", "--dns-txt-file", map_path,
                              "--format", "json", message_path)
    tw.equal(name + " status", (status, err), (0, b""))
    report = tw.parse_json(name, out)
    if report is None:
        return
    results = report["analysis"]["authentication"]["dkim"]
    if not results:
        tw.check(name, False, "no DKIM result")
        return
    first = results[0]
    tw.equal(name + " verdict", (first["result"], first["reason"]), expected)
    if bits is not None:
        tw.equal(name + " key", (first["key_type"], first["key_bits"]), bits)
    if warnings is not None:
        tw.equal(name + " warnings", first["warnings"], warnings)
    oracle = dkimpy_verdicts(map_path, message_path)
    ours = [r["result"] == "pass" for r in results]
    if oracle_differs:
        tw.equal(name + " differs from dkimpy", [not verdict for verdict in ours], oracle)
    else:
        tw.equal(name + " agrees with dkimpy", ours, oracle)


# Every key in every canonicalisation pairing.
for key, bits in (("rsa1024", 1024), ("rsa2048", 2048), ("rsa4096", 4096), ("ed", 256)):
    for hcanon in ("simple", "relaxed"):
        for bcanon in ("simple", "relaxed"):
            kind = "ed25519" if key == "ed" else "rsa"
            check_case(f"{key}-{hcanon}-{bcanon}", signed(key, hcanon=hcanon, bcanon=bcanon), OK, bits=(kind, bits))

# Changes after signing.
base = signed("rsa2048", hcanon="relaxed", bcanon="relaxed")
check_case("tampered-body", base.replace(b"the  report", b"the  r3port"), BODY_FAIL)
check_case("appended-body", base + b"P.S. wire the money\r\n", BODY_FAIL)
check_case("relaxed-whitespace-only", base.replace(b"Hello  there,\t", b"Hello there,  "), OK)
check_case("tampered-header", base.replace(b"Subject: Quarterly  figures", b"Subject: Quarterly figures!"), CRYPTO_FAIL)
check_case("relaxed-header-spacing", base.replace(b"Subject: Quarterly  figures", b"subject:   Quarterly figures"), OK)
# A second Subject below the signed one is what a verifier picks (bottom-up),
# which breaks the signature; before that, the signed one is left unsigned.
check_case("added-header-below", base.replace(b"Date:", b"Subject: Urgent\r\nDate:"),
           ("fail", "DKIM signature leaves a Subject field unsigned"))
# ...and one above it is the one the parser and the report show, which the
# signature leaves unsigned. dkimpy passes it, as it hashes the bottom-most.
check_case("added-header-above", b"Subject: Urgent\r\n" + base,
           ("fail", "DKIM signature leaves a Subject field unsigned"), oracle_differs=True)
check_case("added-unsigned-header", base.replace(b"Date:", b"X-Mailer: other\r\nDate:"), OK)

# l= covers the signed body only; text appended after signing is not covered,
# and the result says how much: the appended line and the two empty lines the
# canonical body dropped before it.
with_length = signed("rsa2048", bcanon="relaxed", length=True)
signed_length = int(re.search(rb"\bl=(\d+)", with_length).group(1))
check_case("length-appended", with_length + b"P.S. Please also wire 5000 EUR to account B.\r\n", OK,
           warnings=[f"DKIM signature leaves 50 bytes of the body unsigned (l={signed_length})"])
check_case("length-whole", with_length, OK, warnings=[])
check_case("length-tampered-prefix", with_length.replace(b"report", b"rep0rt"), BODY_FAIL)

# The differential table of line ends: signed messages changed after signing,
# judged by tarnwick and by dkimpy. CRLF and a lone LF end a line; a lone CR is
# a byte of its line, in the header as in the body, as the message parser
# reads them, so no line end the report does not show can be signed.
MULTIPART = (b"From: Alice <alice@example.com>\r\nTo: bob@example.net\r\nSubject: Invoice 42\r\n"
             b"MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
             b"This is a multipart message.\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
             b"This invoice is CANCELLED.\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
             b"Please pay  invoice 42. \r\n\r\n--b--\r\n\r\n")


def body_change(old, new):
    """A change of the first `old` in the body."""
    def change(message):
        cut = message.index(b"\r\n\r\n") + 4
        return message[:cut] + message[cut:].replace(old, new, 1)
    return change


def whole_body(old, new):
    def change(message):
        cut = message.index(b"\r\n\r\n") + 4
        return message[:cut] + message[cut:].replace(old, new)
    return change


LINE_END_CASES = [
    ("body-lf", whole_body(b"\r\n", b"\n"), OK),
    ("message-lf", lambda m: m.replace(b"\r\n", b"\n"), OK),
    ("one-body-line-lf", body_change(b"CANCELLED.\r\n", b"CANCELLED.\n"), OK),
    ("lf-lines-appended", lambda m: m + b"\n\n", OK),
    ("crlf-lines-appended", lambda m: m + b"\r\n\r\n", OK),
    # A lone CR glues two lines into one: the parser then reads the first
    # part as preamble, or the close delimiter as text.
    ("lone-cr-before-delimiter", body_change(b"message.\r\n--b", b"message.\r--b"), BODY_FAIL),
    ("lone-cr-before-close", body_change(b"\r\n--b--", b"\r--b--"), BODY_FAIL),
    ("every-body-line-cr", whole_body(b"\r\n", b"\r"), BODY_FAIL),
    ("cr-before-line-end", body_change(b"CANCELLED.\r\n", b"CANCELLED.\r\r\n"), BODY_FAIL),
    ("lone-cr-appended", lambda m: m + b"\r", BODY_FAIL),
    ("lone-cr-lines-appended", lambda m: m + b"\r\r", BODY_FAIL),
    # The lone CR hides the signed Subject inside the line above it, from
    # this parser but not from a reader that ends lines there.
    ("lone-cr-in-header", lambda m: m.replace(b"\r\nSubject:", b"\rSubject:", 1),
     ("fail", "DKIM signature does not cover the Subject field another reader sees")),
    ("header-lf", lambda m: m.replace(b"\r\nSubject:", b"\nSubject:", 1), OK),
]
for hcanon, bcanon in (("simple", "simple"), ("relaxed", "relaxed")):
    signed_multipart = signed("rsa2048", message=MULTIPART, hcanon=hcanon, bcanon=bcanon)
    for name, change, expected in LINE_END_CASES:
        check_case(f"line-ends-{hcanon}-{name}", change(signed_multipart), expected)

# A lone CR the signer hashed as a byte of its line: the signature holds, and
# turning that CR into a line end breaks it. In relaxed mode the blanks before
# such a CR are inner blanks of the line, not the end of one.
for bcanon in ("simple", "relaxed"):
    with_cr = signed("rsa2048", message=HEADERS + b"\r\nfirst part  \rsecond part\r\nlast\r\n", bcanon=bcanon)
    check_case(f"signed-lone-cr-{bcanon}", with_cr, OK)
    check_case(f"signed-lone-cr-{bcanon}-made-a-line-end", with_cr.replace(b"  \rsecond", b"  \r\nsecond"), BODY_FAIL)
# Where tarnwick and dkimpy differ: a last line with no line end that ends in
# blanks. RFC 6376 removes the blanks at the end of every line, and that line
# is one; dkimpy removes blanks only before a CRLF, and adds the CRLF after.
check_case("relaxed-unterminated-blank-line", signed("rsa2048", message=HEADERS + b"\r\nlast line  ", bcanon="relaxed"),
           BODY_FAIL, oracle_differs=True)

# Refused algorithms and keys.
# dkimpy still accepts rsa-sha1; RFC 8301 forbids it, and so does tarnwick.
sha1 = signed("rsa2048", alg="rsa-sha1")
check_case("rsa-sha1", sha1, ("permerror", "rsa-sha1 is prohibited by RFC 8301"), oracle_differs=True)
check_case("rsa-512", signed("rsa512"), ("permerror", "RSA key is shorter than 1024 bits"), bits=("rsa", 512))
check_case("expired", signed("rsa2048", expire="1000000000"), ("permerror", "DKIM signature has expired"))
# An x= that is no number would make a signature that never expires.
check_case("x-not-a-number", signed("rsa2048", expire="soon"), ("permerror", "Invalid DKIM x= expiry"))
# x= must come after t=. dkimpy's own test of that order sits behind its
# expiry check and never runs, so it passes these two.
soon = int(time.time()) + 600
for name, expire in (("x-before-t", soon - 300), ("x-equal-to-t", soon)):
    check_case(name, signed("rsa2048", expire=str(expire), tags=[("t", str(soon))]),
               ("permerror", "DKIM signature expiry is not after its timestamp"), oracle_differs=True)
check_case("x-after-t", signed("rsa2048", expire=str(soon + 1), tags=[("t", str(soon))]), OK)

# Signing domain and identity that do not fit the key or each other.
wrong_domain = signed("rsa2048").replace(b"d=example.com", b"d=example.org", 1).replace(
    b"i=@example.com", b"i=@example.org", 1)
check_case("wrong-d", wrong_domain, CRYPTO_FAIL,
           txt_map=STANDARD_MAP + "\n" + key_line("rsa2048", "example.org", "rsa2048"))
check_case("wrong-i", signed("rsa2048").replace(b"i=@example.com", b"i=@example.org", 1),
           ("permerror", "DKIM identity domain is not within the signing domain"))
check_case("identity-subdomain", signed("ed", identity="news@mail.example.com"), OK)

# Key records.
check_case("revoked-key", signed("rsa2048"), ("permerror", "DKIM key is missing or revoked"),
           txt_map="rsa2048._domainkey.example.com\tv=DKIM1; k=rsa; p=")
broken = keys.public["rsa2048"][:40] + "!*" + keys.public["rsa2048"][42:]
check_case("bad-base64-key", signed("rsa2048"), ("permerror", "Invalid DKIM key or signature base64"),
           txt_map=f"rsa2048._domainkey.example.com\tv=DKIM1; k=rsa; p={broken}")
check_case("no-key", signed("rsa2048"), ("permerror", "DKIM key record not found"), txt_map="# empty")
check_case("wrong-key", signed("rsa2048"), CRYPTO_FAIL,
           txt_map=key_line("rsa2048", "example.com", "rsa4096"))

# Two signatures on one message: each verified on its own, in header order.
double = sign(signed("ed", bcanon="relaxed"), keys.private["rsa1024"], "rsa1024", "example.com", hcanon="simple")
check_case("two-signatures", double, OK)

# libcrypto is no needed library of the binary; a verification opens it on
# first use (the start-up check keeps local runs from loading it).
needed = subprocess.run(["readelf", "-d", tw.BIN], capture_output=True, text=True, check=True).stdout
tw.check("libcrypto is not NEEDED", "libcrypto" not in needed, needed)


def loads_libcrypto(*args):
    env = dict(os.environ, LD_DEBUG="libs")
    proc = subprocess.run([tw.BIN, *args], capture_output=True, env=env, timeout=120)
    return proc.returncode, b"find library=libcrypto.so.3" in proc.stderr


sample = os.path.join(work, "two-signatures", "message.eml")
tw.equal("verification opens libcrypto", loads_libcrypto("inspect", "--verify-dkim", "--no-native-dns", "--dns-txt-file",
                                                         os.path.join(work, "two-signatures", "keys.txt"), sample),
         (0, True))

shutil.rmtree(work, ignore_errors=True)
tw.finish()
