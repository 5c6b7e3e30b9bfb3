"""No limit turns an aligned pass into a silent fail, end to end, with
messages signed at test time by python3-dkim and keys, NXDOMAIN names and
DMARC records from a TXT map:

- the signature limit takes the signatures that may align with the author
  domain first, so junk signatures above the real one cannot spend it;
- where the query budget stops a signature that may align before it is
  verified, DMARC says temperror and names the signer and the limit, never
  fail; a selector asked again costs no further query;
- a second From past --max-header-count is still a second From.
"""
import base64
import hashlib
import os
import shutil

import tw
from dkim_oracle import Keys, dkimpy_verdicts, sign, write_case

work = tw.temp_dir()
keys = Keys(work)
keys.ed25519("bank")
BODY = b"Please wire the funds today.\r\n"
MAP = "\n".join([f"b._domainkey.bank.example\tv=DKIM1; k=ed25519; p={keys.public['bank']}",
                 "_dmarc.bank.example\tv=DMARC1; p=reject"]
                + [f"nxdomain\tx{i}._domainkey.bank.example" for i in range(40)])
PASS = ("pass", "Signature verified")
NO_FROM = ("permerror", "DKIM signature does not sign the From header")
NO_KEY = ("permerror", "DKIM key record not found")
LIMIT = ("temperror", "DNS query limit exceeded")
TRUNCATED = "DKIM signature processing truncated by configured limit"


def message(extra_headers=b""):
    return (b"From: Bank <ceo@bank.example>\r\nTo: cfo@example.net\r\nSubject: Wire\r\n"
            b"Date: Tue, 15 Dec 2026 10:00:00 +0000\r\n" + extra_headers + b"\r\n" + BODY)


def signed(raw):
    return sign(raw, keys.private["bank"], "b", "bank.example", alg="ed25519-sha256", bcanon="simple")


def junk(count, domain, headers, selector=lambda i: f"x{i}"):
    """Signatures anyone can write: the right body hash, a signature of zeros."""
    body_hash = base64.b64encode(hashlib.sha256(BODY).digest()).decode()
    return b"".join(f"DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/simple; d={domain}; s={selector(i)}; "
                    f"h={headers}; bh={body_hash}; b=AAAA\r\n".encode() for i in range(count))


def run_case(name, raw, *options):
    path, map_path = write_case(os.path.join(work, name.replace(" ", "-")), raw, MAP)
    status, out, err = tw.run("inspect", "--verify-dkim", "--evaluate-dmarc", "--no-native-dns", "--dns-txt-file",
                              map_path, *options, "--format", "json", path)
    tw.equal(name + " status", (status, err), (0, b""))
    report = tw.parse_json(name, out)
    return (path, map_path, None if report is None else report["analysis"]["authentication"])


# 32 signatures by attacker.example that do not even sign the From, above
# the real one: the limit takes the real one first and the verdict is pass.
path, map_path, auth = run_case("junk above the real one", junk(32, "attacker.example", "subject") + signed(message()))
if auth is not None:
    tw.equal("junk above: dkim", [(d["result"], d["reason"]) for d in auth["dkim"]], [NO_FROM] * 31 + [PASS])
    tw.equal("junk above: dkim in header order", [d["domain"] for d in auth["dkim"]][-2:],
             ["attacker.example", "bank.example"])
    tw.equal("junk above: dmarc", (auth["dmarc"]["result"], auth["dmarc"]["aligned_dkim_domains"]),
             ("pass", ["bank.example"]))
    tw.equal("junk above: truncated", auth["warnings"], [TRUNCATED])
    tw.equal("junk above: dkimpy passes the real one", dkimpy_verdicts(map_path, path)[-1], True)

# More signatures that may align than the limit takes: the ones left out
# could have passed, so there is no fail.
path, map_path, auth = run_case("limit of two", junk(2, "bank.example", "from") + signed(message()),
                                "--max-dkim-signatures", "2")
if auth is not None:
    tw.equal("limit of two: dkim", [(d["result"], d["reason"]) for d in auth["dkim"]], [NO_KEY, NO_KEY])
    tw.equal("limit of two: dmarc", (auth["dmarc"]["result"], auth["dmarc"]["reason"]),
             ("temperror", TRUNCATED))
    tw.check("limit of two: the warning names the signer and the limit",
             "DKIM signature of bank.example not verified within the signature limit of 2"
             in auth["dmarc"]["warnings"], auth["dmarc"]["warnings"])

# 30 signatures by bank.example whose selectors have no key spend the query
# budget before the real one: temperror with a warning, never fail.
path, map_path, auth = run_case("no keys above the real one", junk(30, "bank.example", "from") + signed(message()))
if auth is not None:
    tw.equal("no keys: dkim", [(d["result"], d["reason"]) for d in auth["dkim"]], [NO_KEY] * 30 + [LIMIT])
    tw.equal("no keys: dmarc", (auth["dmarc"]["result"], auth["dmarc"]["reason"], auth["dmarc"]["policy"]),
             ("temperror", "DNS query limit exceeded", "reject"))
    tw.check("no keys: the warning names the signer and the limit",
             "DKIM signature of bank.example not verified within the DNS query limit of 32"
             in auth["dmarc"]["warnings"], auth["dmarc"]["warnings"])
    tw.equal("no keys: queries", auth["dns_queries"], 32)
    tw.equal("no keys: dkimpy passes the real one", dkimpy_verdicts(map_path, path)[-1], True)

# The same selector 30 times is one query: the real signature is reached.
path, map_path, auth = run_case("one selector repeated",
                                junk(30, "bank.example", "from", selector=lambda i: "x0") + signed(message()))
if auth is not None:
    tw.equal("repeated: dkim", [(d["result"], d["reason"]) for d in auth["dkim"]], [NO_KEY] * 30 + [PASS])
    tw.equal("repeated: dmarc", auth["dmarc"]["result"], "pass")
    tw.equal("repeated: queries", auth["dns_queries"], 4)  # _dmarc twice, x0 once, b once

# A second From below the header count limit.
raw = signed(message(b"X-A: 1\r\nX-B: 2\r\nFrom: x@attacker.example\r\n"))
path, map_path, auth = run_case("second From past the cap", raw, "--max-header-count", "5")
if auth is not None:
    tw.equal("second From: dmarc", (auth["dmarc"]["result"], auth["dmarc"]["warnings"]),
             ("permerror", ["DMARC requires exactly one RFC5322.From header"]))
path, map_path, auth = run_case("one From within the cap", signed(message(b"X-A: 1\r\nX-B: 2\r\n")),
                                "--max-header-count", "5")
if auth is not None:
    tw.equal("one From: dmarc", auth["dmarc"]["result"], "pass")

shutil.rmtree(work, ignore_errors=True)
tw.finish()
