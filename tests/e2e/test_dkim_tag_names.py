"""DKIM tag names are case-sensitive: a signature or key record whose
upper-case tags would decide the verdict in lower case is judged as if they
were not there. Messages are signed at test time by python3-dkim (its signer
writes the extra tags into the signed field), and dkimpy's verifier must reach
the same verdict."""
import os

import tw
from dkim_oracle import Keys, dkimpy_verdicts, sign, write_case

MESSAGE = (b"From: Alice <alice@example.com>\r\nTo: bob@example.net\r\nSubject: Figures\r\n"
           b"Date: Tue, 15 Dec 2026 10:00:00 +0000\r\nMessage-ID: <t1@example.com>\r\n\r\n"
           b"The report is attached.\r\n")

work = tw.temp_dir()
keys = Keys(work)
keys.rsa("rsa", 2048)
keys.ed25519("ed")
KINDS = {"rsa": ("rsa", "rsa-sha256"), "ed": ("ed25519", "ed25519-sha256")}


def key_map(key, extra=""):
    return f"{key}._domainkey.example.com\tv=DKIM1; k={KINDS[key][0]}; {extra}p={keys.public[key]}"


def check(name, key, tags, txt_map=None):
    message = sign(MESSAGE, keys.private[key], key, "example.com", alg=KINDS[key][1], tags=tags)
    message_path, map_path = write_case(os.path.join(work, name), message, txt_map or key_map(key), "keys.txt")
    status, out, err = tw.run("inspect", "--verify-dkim", "--no-native-dns", "--dns-txt-file", map_path,
                              "--format", "json", message_path)
    tw.equal(name + " status", (status, err), (0, b""))
    report = tw.parse_json(name, out)
    if report is None:
        return
    results = report["analysis"]["authentication"]["dkim"]
    tw.equal(name + " verdict", [(r["result"], r["reason"], r["warnings"]) for r in results],
             [("pass", "Signature verified", [])])
    tw.equal(name + " dkimpy verdict", dkimpy_verdicts(map_path, message_path), [True])


# Each would decide in lower case: a second d=, s= or i= (a duplicate), an
# x= long past, an l= shorter than the body.
UPPER = [("D", "attacker.example"), ("S", "other"), ("I", "@attacker.example"), ("X", "1000000000"), ("L", "5")]
for key in KINDS:
    for name, value in UPPER:
        check(f"{key}-{name}", key, [(name, value)])
    check(f"{key}-all-five", key, UPPER)
    # ...and the key record's own tags in upper case: a key type, hash,
    # service and flags that would refuse the signature in lower case.
    check(f"{key}-key-record", key, [], key_map(key, "K=other; H=sha1; S=other; T=s; V=DKIM2; "))

tw.finish()
