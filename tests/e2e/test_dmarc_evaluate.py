"""inspect --evaluate-dmarc end to end: messages signed at test time by
python3-dkim with keys made by openssl, every From shape whose author domain
a comment or a quoted display name must not decide."""
import os
import shutil

import tw
from dkim_oracle import Keys, dkimpy_verdicts, sign, write_case

work = tw.temp_dir()
keys = Keys(work)
keys.ed25519("victim")
keys.ed25519("attacker")
keys.ed25519("mail")

KEYS = "\n".join([
    f"v._domainkey.victim.example\tv=DKIM1; k=ed25519; p={keys.public['victim']}",
    f"a._domainkey.attacker.example\tv=DKIM1; k=ed25519; p={keys.public['attacker']}",
    f"m._domainkey.mail.victim.example\tv=DKIM1; k=ed25519; p={keys.public['mail']}",
    "_dmarc.attacker.example\tv=DMARC1; p=none",
])
RELAXED = KEYS + "\n_dmarc.victim.example\tv=DMARC1; p=reject"
STRICT = KEYS + "\n_dmarc.victim.example\tv=DMARC1; p=reject; adkim=s"
SIGNERS = {"victim": ("v", "victim.example"), "attacker": ("a", "attacker.example"), "mail": ("m", "mail.victim.example")}
MULTIPLE = "RFC5322.From may contain multiple mailboxes; local DMARC result is indeterminate"


def message(from_value):
    return (f"From: {from_value}\r\nTo: cfo@victim.example\r\nSubject: Wire transfer\r\n"
            "Date: Tue, 15 Dec 2026 10:00:00 +0000\r\nMessage-ID: <w1@victim.example>\r\n\r\n"
            "Please pay the attached invoice today.\r\n").encode()


def check_case(name, from_value, signer, expected, txt_map=RELAXED, aligned=None, warnings=None):
    selector, domain = SIGNERS[signer]
    signed = sign(message(from_value), keys.private[signer], selector, domain, alg="ed25519-sha256")
    message_path, map_path = write_case(os.path.join(work, name), signed, txt_map)
    status, out, err = tw.run("inspect", "--verify-dkim", "--evaluate-dmarc", "--no-native-dns", "--dns-txt-file",
                              map_path, "--format", "json", message_path)
    tw.equal(name + " status", (status, err), (0, b""))
    report = tw.parse_json(name, out)
    if report is None:
        return
    auth = report["analysis"]["authentication"]
    tw.equal(name + " signature", [d["result"] for d in auth["dkim"]], ["pass"])
    tw.equal(name + " dkimpy", dkimpy_verdicts(map_path, message_path), [True])
    dmarc = auth["dmarc"]
    tw.equal(name + " verdict", (dmarc["author_domain"], dmarc["result"], dmarc["policy"]), expected)
    if aligned is not None:
        tw.equal(name + " aligned", dmarc["aligned_dkim_domains"], aligned)
    if warnings is not None:
        tw.equal(name + " warnings", dmarc["warnings"], warnings)


# The author is the mailbox, whatever a comment or a display name says.
for shape in ("<ceo@victim.example> (<x@attacker.example>)", "\"x@attacker.example\" <ceo@victim.example>",
              "ceo@victim.example (x@attacker.example)"):
    check_case("victim-signed " + shape, shape, "victim", ("victim.example", "pass", "reject"), aligned=["victim.example"])
    check_case("attacker-signed " + shape, shape, "attacker", ("victim.example", "fail", "reject"), aligned=[])

# Two mailboxes never pass on the strength of one of them.
check_case("two mailboxes", "ceo@victim.example, x@attacker.example", "attacker",
           ("victim.example", "fail", "reject"), warnings=[MULTIPLE])
check_case("comma in a display name", "\"Doe, Jane\" <jane@victim.example>", "victim",
           ("victim.example", "pass", "reject"), warnings=[MULTIPLE])

# Relaxed alignment takes a signing subdomain; strict does not.
check_case("relaxed subdomain", "ceo@victim.example", "mail", ("victim.example", "pass", "reject"),
           aligned=["mail.victim.example"])
check_case("strict subdomain", "ceo@victim.example", "mail", ("victim.example", "fail", "reject"), txt_map=STRICT,
           aligned=[])
check_case("author subdomain under sp", "ceo@news.victim.example", "victim", ("news.victim.example", "pass", "reject"),
           aligned=["victim.example"])

shutil.rmtree(work, ignore_errors=True)
tw.finish()
