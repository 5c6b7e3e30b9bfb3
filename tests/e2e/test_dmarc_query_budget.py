"""inspect --verify-dkim --evaluate-dmarc end to end when the message's DNS
query budget runs out: messages signed at test time by python3-dkim, keys and
DMARC records from a TXT map. The queries DMARC needs (the From's policies,
then the signatures that may align) come before the others, and a mailbox
whose policy the limit cut is never reported under a weaker verdict."""
import base64
import hashlib
import os
import shutil

import tw
from dkim_oracle import Keys, dkimpy_verdicts, sign, write_case

work = tw.temp_dir()
keys = Keys(work)
keys.ed25519("victim")
keys.ed25519("mail")
keys.ed25519("attacker")

MAP = "\n".join([
    f"v._domainkey.victim.example\tv=DKIM1; k=ed25519; p={keys.public['victim']}",
    f"m._domainkey.mail.victim.example\tv=DKIM1; k=ed25519; p={keys.public['mail']}",
    f"a._domainkey.attacker.example\tv=DKIM1; k=ed25519; p={keys.public['attacker']}",
    "_dmarc.victim.example\tv=DMARC1; p=reject",
    "_dmarc.r.example\tv=DMARC1; p=reject",
    "_dmarc.q.example\tv=DMARC1; p=none",
] + [f"_dmarc.n{i}.example\tv=DMARC1; p=none" for i in range(20)])
BODY = b"Please pay the attached invoice today.\r\n"
MULTIPLE = "RFC5322.From may contain multiple mailboxes; local DMARC result is indeterminate"
NOT_EVALUATED = "RFC5322.From domain not evaluated within the DNS query limit: "
LIMIT = ("temperror", "DNS query limit exceeded")
NO_KEY = ("permerror", "DKIM key record not found")
PASS = ("pass", "Signature verified")


def message(from_value):
    return (f"From: {from_value}\r\nTo: cfo@victim.example\r\nSubject: Wire transfer\r\n"
            "Date: Tue, 15 Dec 2026 10:00:00 +0000\r\nMessage-ID: <w1@victim.example>\r\n\r\n").encode() + BODY


def junk_signatures(count):
    """Signatures anyone can write: the right body hash (simple body), a
    signing domain with no key and a signature of zeros. Each costs a query."""
    body_hash = base64.b64encode(hashlib.sha256(BODY).digest()).decode()
    return b"".join(f"DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/simple; d=junk{i}.example; s=j; h=from; "
                    f"bh={body_hash}; b=AAAA\r\n".encode() for i in range(count))


def run_case(name, signed, expected_dkim, expected_dmarc, *options):
    message_path, map_path = write_case(os.path.join(work, name.replace(" ", "-")), signed, MAP)
    status, out, err = tw.run("inspect", "--verify-dkim", "--evaluate-dmarc", "--no-native-dns", "--dns-txt-file",
                              map_path, *options, "--format", "json", message_path)
    tw.equal(name + " status", (status, err), (0, b""))
    report = tw.parse_json(name, out)
    if report is None:
        return None
    auth = report["analysis"]["authentication"]
    tw.equal(name + " dkim", [(d["result"], d["reason"]) for d in auth["dkim"]], expected_dkim)
    dmarc = auth["dmarc"]
    tw.equal(name + " dmarc", {field: dmarc[field] for field in expected_dmarc}, expected_dmarc)
    return message_path, map_path, auth


# 32 junk signatures would spend the default 32 queries before the From's
# p=reject was ever looked up: the policy comes first, and the verdict is fail.
victim_fail = {"result": "fail", "author_domain": "victim.example", "policy": "reject",
               "reason": "No passing authenticated identifier is aligned"}
run_case("32 junk signatures", junk_signatures(32) + message("ceo@victim.example"), [NO_KEY] * 30 + [LIMIT] * 2,
         victim_fail)

# A signature that may align is verified before the junk above it, and so is
# the organizational-domain walk its relaxed alignment needs; the report keeps
# header order.
# (The walk of mail.victim.example asks its own name alone: the names above
# it were answered for the author already.)
for signer, selector, domain, walk_queries in (("victim", "v", "victim.example", 0),
                                                ("mail", "m", "mail.victim.example", 1)):
    signed = sign(message("ceo@victim.example"), keys.private[signer], selector, domain, alg="ed25519-sha256")
    name = f"31 junk signatures above one by {domain}"
    junk_checked = 32 - 2 - 1 - walk_queries
    ran = run_case(name, junk_signatures(31) + signed,
                   [NO_KEY] * junk_checked + [LIMIT] * (31 - junk_checked) + [PASS],
                   {"result": "pass", "author_domain": "victim.example", "policy": "reject",
                    "aligned_dkim_domains": [domain]})
    if ran is not None:
        tw.equal(name + " header order", [d["domain"] for d in ran[2]["dkim"]],
                 [f"junk{i}.example" for i in range(31)] + [domain])
        tw.equal(name + " dkimpy", dkimpy_verdicts(ran[1], ran[0])[-1], True)
        tw.equal(name + " queries", ran[2]["dns_queries"], 32)

# Twenty mailboxes at p=none spend the budget before ceo@r.example at p=reject
# is looked up: not a fail under p=none, but a temporary error that names
# every mailbox left out. Each walk asks its own name and "example", which
# is answered once: 16 mailboxes spend 17 queries.
twenty = ", ".join(f"a@n{i}.example" for i in range(20)) + ", ceo@r.example"
signed = sign(message(twenty), keys.private["attacker"], "a", "attacker.example", alg="ed25519-sha256")
ran = run_case("twenty mailboxes, then p=reject", signed, [LIMIT],
               {"result": "temperror", "reason": "DNS query limit exceeded", "author_domain": "n16.example",
                "warnings": [MULTIPLE] + [NOT_EVALUATED + d for d in
                                          ("n16.example", "n17.example", "n18.example", "n19.example", "r.example")]},
               "--max-dns-queries", "17")
if ran is not None:
    tw.equal("twenty mailboxes dkimpy", dkimpy_verdicts(ran[1], ran[0]), [True])

signed = sign(message("a@q.example, b@r.example"), keys.private["attacker"], "a", "attacker.example",
              alg="ed25519-sha256")
run_case("two mailboxes, two queries", signed, [LIMIT],
         {"result": "temperror", "author_domain": "r.example", "warnings": [MULTIPLE, NOT_EVALUATED + "r.example"]},
         "--max-dns-queries", "2")
# With the policy at p=reject known first, a mailbox cut after it cannot be
# stricter: the fail stands, and the warning still names the one left out.
signed = sign(message("b@r.example, a@q.example"), keys.private["attacker"], "a", "attacker.example",
              alg="ed25519-sha256")
run_case("p=reject first, two queries", signed, [LIMIT],
         {"result": "fail", "author_domain": "r.example", "policy": "reject",
          "warnings": [MULTIPLE, NOT_EVALUATED + "q.example"]},
         "--max-dns-queries", "2")

shutil.rmtree(work, ignore_errors=True)
tw.finish()
