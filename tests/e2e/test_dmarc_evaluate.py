"""inspect --evaluate-dmarc end to end: messages signed at test time by
python3-dkim with keys made by openssl, every From shape whose author domain
a comment or a quoted display name must not decide."""
import email
import email.policy
import os
import shutil
import subprocess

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

# Blanks and comments around the domain's atoms, and a group's or a stray
# angle's punctuation after it, are no part of the author domain: each of
# these is victim.example, as Python's email package reads it too.
for shape in ("Victim: ceo@victim.example ;", "ceo@victim.example (x);", "ceo@victim .example",
              "ceo@victim (x).example", "ceo@victim.example >"):
    parsed = email.message_from_bytes(message(shape), policy=email.policy.default)["From"]
    tw.equal("python reads " + shape, [address.domain for address in parsed.addresses], ["victim.example"])
    check_case("attacker-signed " + shape, shape, "attacker", ("victim.example", "fail", "reject"), aligned=[])
    check_case("victim-signed " + shape, shape, "victim", ("victim.example", "pass", "reject"))

# A list element with two addresses, which Python's email package reads as
# the first alone: each address is a mailbox of its own, and the strictest
# outcome stands. One address written again as its own name is one mailbox.
for shape in ("<ceo@victim.example> <x@attacker.example>", "ceo@victim.example x@attacker.example",
              "ceo@victim.example <x@attacker.example>"):
    parsed = email.message_from_bytes(message(shape), policy=email.policy.default)["From"]
    tw.equal("python reads " + shape, [address.domain for address in parsed.addresses], ["victim.example"])
    check_case("attacker-signed " + shape, shape, "attacker", ("victim.example", "fail", "reject"), aligned=[])
check_case("address as its own name", "ceo@victim.example <ceo@victim.example>", "victim",
           ("victim.example", "pass", "reject"), aligned=["victim.example"])

# A From that is no address list (a comment, a quoted string, an angle
# address or a domain literal left open, among others) leaves open which text
# is the author: every domain an at sign names in it is evaluated, so the
# policy of the mailbox a reader sees applies and another's signature cannot
# pass it.
for shape, stopped in ((r"x@attacker.example (Bank\) Support <ceo@victim.example>", 55),
                       (r"x@attacker.example (\) ceo@victim.example", 41),
                       (r'x@attacker.example "\" ceo@victim.example', 19),
                       (r"x@attacker.example (a\) <ceo@victim.example>", 44),
                       (r"x@attacker.example (ceo@victim.example", 38),
                       (r'x@attacker.example "ceo@victim.example', 19),
                       (r'x@attacker.example "a\" <ceo@victim.example>', 19),
                       (r"<x@attacker.example> (a\) <ceo@victim.example>", 46),
                       (r"x@attacker.example(\)<ceo@victim.example>", 41),
                       (r"x@attacker.example (a(b) <ceo@victim.example>", 45),
                       (r"x@attacker.example ((a) ceo@victim.example", 42),
                       (r"x@attacker.example <ceo@victim.example", 19),
                       (r"x@attacker.example [ceo@victim.example", 19)):
    check_case("unclosed " + shape, shape, "attacker", ("victim.example", "fail", "reject"),
               warnings=[f"RFC5322.From is not a valid address list: the grammar stopped after {stopped} of "
                         f"{len(shape)} bytes; every domain an at sign names in it is evaluated"])
check_case("empty label", "x@attacker.example..", "attacker", ("", "permerror", "none"),
           warnings=["RFC5322.From is not a valid address list: the grammar stopped after 19 of 20 bytes; every "
                     "domain an at sign names in it is evaluated",
                     "RFC5322.From domain is not a valid IDNA domain name: attacker.example."])
# Quoted pairs and comments that close leave the address as it stands.
for shape in (r"x@attacker.example (\(x)", r"x@attacker.example (\\)", r"x@attacker.example (a (b) c)",
              r'"a\"b" <x@attacker.example>'):
    check_case("closed " + shape, shape, "attacker", ("attacker.example", "pass", "none"), warnings=[])
check_case("closed comment, then the real address", r"x@attacker.example (Bank\) Support) <ceo@victim.example>",
           "attacker", ("victim.example", "fail", "reject"))

# An author domain that is no DNS name is no domain at all: an encoded word
# (which the text report shows decoded, as victim.example) gives permerror,
# never "none" from a lookup of the word.
ENCODED_DOMAIN = "ceo@=?utf-8?q?victim.example?="
check_case("attacker-signed encoded domain", ENCODED_DOMAIN, "attacker", ("", "permerror", "none"),
           warnings=["RFC5322.From domain is not a valid IDNA domain name: =?utf-8?q?victim.example?="])

# Relaxed alignment takes a signing subdomain; strict does not.
check_case("relaxed subdomain", "ceo@victim.example", "mail", ("victim.example", "pass", "reject"),
           aligned=["mail.victim.example"])
check_case("strict subdomain", "ceo@victim.example", "mail", ("victim.example", "fail", "reject"), txt_map=STRICT,
           aligned=[])
check_case("author subdomain under sp", "ceo@news.victim.example", "victim", ("news.victim.example", "pass", "reject"),
           aligned=["victim.example"])

# libidn2 is no needed library of the binary: it is opened when a domain in
# U-labels is first met, and a run without it says so in the verdict.
keys.ed25519("idn")
IDN_MAP = "\n".join(["_dmarc.xn--bcher-kva.example\tv=DMARC1; p=reject", "_dmarc.victim.example\tv=DMARC1; p=reject",
                     f"u._domainkey.xn--bcher-kva.example\tv=DKIM1; k=ed25519; p={keys.public['idn']}"])
idn_dir = os.path.join(work, "idn")
idn_path, idn_map = write_case(idn_dir, message("x@bücher.example"), IDN_MAP)
ascii_path = os.path.join(idn_dir, "ascii.eml")
with open(ascii_path, "wb") as out:
    out.write(message("ceo@victim.example"))
# Signed by d=bücher.example: its key is looked up under the A-labels. (dkimpy
# looks the U-labels up, and finds no key.)
u_signed_path = os.path.join(idn_dir, "u-signed.eml")
with open(u_signed_path, "wb") as out:
    out.write(sign(message("x@bücher.example"), keys.private["idn"], "u", "bücher.example", alg="ed25519-sha256"))
tw.equal("U-label signer dkimpy", dkimpy_verdicts(idn_map, u_signed_path), [False])
DMARC_ONLY = ("inspect", "--evaluate-dmarc", "--no-native-dns", "--dns-txt-file", idn_map, "--format", "json")
WITH_DKIM = ("inspect", "--verify-dkim", "--evaluate-dmarc", "--no-native-dns", "--dns-txt-file", idn_map,
             "--format", "json")


def dkim_of(run):
    status, out, err = run
    report = tw.parse_json("dkim", out) if status == 0 else None
    auth = report["analysis"]["authentication"] if report else {"dkim": [], "dmarc": {}}
    return ([(d["domain"], d["query_name"], d["result"], d["reason"]) for d in auth["dkim"]],
            auth["dmarc"].get("result"), auth["dmarc"].get("aligned_dkim_domains"))


tw.equal("U-label signer", dkim_of(tw.run(*WITH_DKIM, u_signed_path)),
         ([("bücher.example", "u._domainkey.xn--bcher-kva.example", "pass", "Signature verified")], "pass",
          ["xn--bcher-kva.example"]))


def dmarc_of(run):
    status, out, err = run
    report = tw.parse_json("dmarc", out) if status == 0 else None
    dmarc = report["analysis"]["authentication"]["dmarc"] if report else {}
    return status, err, dmarc.get("author_domain"), dmarc.get("result"), dmarc.get("reason")


needed = subprocess.run(["readelf", "-d", tw.BIN], capture_output=True, text=True, check=True).stdout
tw.check("libidn2 is not NEEDED", "libidn2" not in needed, needed)


def loads_libidn2(path):
    env = dict(os.environ, LD_DEBUG="libs")
    proc = subprocess.run([tw.BIN, *DMARC_ONLY, path], capture_output=True, env=env, timeout=120)
    return proc.returncode, b"find library=libidn2.so.0" in proc.stderr


tw.equal("an ASCII author domain does not open libidn2", loads_libidn2(ascii_path), (0, False))
tw.equal("a U-label author domain opens libidn2", loads_libidn2(idn_path), (0, True))
tw.equal("U-label author, no signature", dmarc_of(tw.run(*DMARC_ONLY, idn_path)),
         (0, b"", "xn--bcher-kva.example", "fail", "No passing authenticated identifier is aligned"))

# Capitals and fullwidth letters are mapped as mail programs map them (UTS #46,
# non-transitional), in the From domain and in d=: bücher.example's p=reject
# holds for each spelling, and a signature by any spelling is its own.
for spelling in ("BÜCHER.example", "ｂüｃｈｅｒ.example", "Bücher。Example"):
    mapped_path = os.path.join(idn_dir, f"mapped-{len(os.listdir(idn_dir))}.eml")
    with open(mapped_path, "wb") as out:
        out.write(message("ceo@" + spelling))
    tw.equal("mapped author " + spelling, dmarc_of(tw.run(*DMARC_ONLY, mapped_path)),
             (0, b"", "xn--bcher-kva.example", "fail", "No passing authenticated identifier is aligned"))
    with open(mapped_path, "wb") as out:
        out.write(sign(message("ceo@" + spelling), keys.private["idn"], "u", spelling, alg="ed25519-sha256"))
    tw.equal("mapped signer " + spelling, dkim_of(tw.run(*WITH_DKIM, mapped_path)),
             ([("".join(c.lower() if c.isascii() else c for c in spelling), "u._domainkey.xn--bcher-kva.example",
                "pass", "Signature verified")], "pass",
              ["xn--bcher-kva.example"]))

# i= and d= in different forms of one name are compared as A-labels. (dkimpy
# compares them as written, and refuses both.)
for name, domain, identity in (("U-label d=, A-label i=", "bücher.example", "@xn--bcher-kva.example"),
                               ("A-label d=, U-label i=", "xn--bcher-kva.example", "news@mail.bücher.example")):
    forms_path = os.path.join(idn_dir, name.replace(" ", "-").replace(",", "") + ".eml")
    with open(forms_path, "wb") as out:
        out.write(sign(message("x@bücher.example"), keys.private["idn"], "u", domain, alg="ed25519-sha256",
                       tags=[("i", identity)]))
    tw.equal(name + " dkimpy", dkimpy_verdicts(idn_map, forms_path), [False])
    tw.equal(name, dkim_of(tw.run(*WITH_DKIM, forms_path)),
             ([(domain, "u._domainkey.xn--bcher-kva.example", "pass", "Signature verified")], "pass",
              ["xn--bcher-kva.example"]))

# Without libidn2 (hidden in a private mount namespace): a temporary error for
# that domain, whose U-label form is reported, and ASCII domains as before.
# Needs root and unshare; skipped otherwise.
real = os.path.realpath("/usr/lib/x86_64-linux-gnu/libidn2.so.0")
MISSING = "An internationalised domain name requires libidn2 (Debian package libidn2-0)"
if os.geteuid() == 0 and shutil.which("unshare") and os.path.exists(real):
    def without_libidn2(path, command=DMARC_ONLY):
        script = 'mount --bind /dev/null "$0" && exec "$@"'
        proc = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, real, tw.BIN,
                               *command, path], capture_output=True, timeout=120)
        return proc.returncode, proc.stdout, proc.stderr

    tw.equal("without libidn2, U-label author", dmarc_of(without_libidn2(idn_path)),
             (0, b"", "bücher.example", "temperror", MISSING))
    tw.equal("without libidn2, ASCII author", dmarc_of(without_libidn2(ascii_path)),
             (0, b"", "victim.example", "fail", "No passing authenticated identifier is aligned"))
    tw.equal("without libidn2, U-label signer", dkim_of(without_libidn2(u_signed_path, WITH_DKIM)),
             ([("bücher.example", "u._domainkey.bücher.example", "temperror", MISSING)], "temperror", []))
else:
    tw.skip("hiding libidn2 needs root, unshare and the library")

shutil.rmtree(work, ignore_errors=True)
tw.finish()
