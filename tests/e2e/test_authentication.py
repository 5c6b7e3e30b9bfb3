"""inspect --auth-analysis and --secure-mail end to end: the reported evidence
and the secure-mail inventory in every format, the TXT map file and its
failures, and the authentication limits. Native DNS is always off here."""
import csv
import io
import os
import subprocess
import threading
import xml.etree.ElementTree as ET

import tw
from tw import run, equal, check, parse_json, parse_jsonl, temp_dir, finish

SIGNED = (
    b"From: Jane <jane@example.org>\r\n"
    b"Authentication-Results: mx.example.net 1;\r\n"
    b"\tdkim=pass (good \"sig\"; key ok) header.d=example.org header.s=sel;\r\n"
    b"\tspf=fail smtp.mailfrom=\"odd;name\"@example.org; ;\r\n"
    b"\tdmarc=none reason=\"no policy\"\r\n"
    b"Authentication-Results: ;\r\n"
    b"Received-SPF: Pass (mx: domain of a (b) designates 192.0.2.1) client-ip=192.0.2.1;\r\n"
    b" envelope-from=jane@example.org; helo=mail.example.org; receiver=mx.example.net;\r\n"
    b"Received-SPF: softfail (unclosed comment\r\n"
    b"Subject: signed\r\n"
    b"MIME-Version: 1.0\r\n"
    b"Content-Type: multipart/signed; protocol=\"application/pgp-signature\"; micalg=pgp-sha256;\r\n"
    b" boundary=\"sig\"\r\n"
    b"\r\n"
    b"--sig\r\n"
    b"Content-Type: multipart/mixed; boundary=\"in\"\r\n\r\n"
    b"--in\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
    b"--in\r\nContent-Type: application/pkcs7-mime; smime-type=enveloped-data; name=x.p7m\r\n"
    b"Content-Transfer-Encoding: base64\r\n\r\nMIIB\r\n--in--\r\n"
    b"--sig\r\n"
    b"Content-Type: application/pgp-signature\r\n\r\n-----BEGIN PGP SIGNATURE-----\r\n"
    b"--sig--\r\n")

work = temp_dir()
eml = os.path.join(work, "signed.eml")
with open(eml, "wb") as f:
    f.write(SIGNED)


def authentication(name, *args, path=eml):
    status, out, err = run("inspect", "--format", "json", "--no-native-dns", *args, path)
    equal(name + " status", (status, err), (0, b""))
    record = parse_json(name, out) or {}
    analysis = record.get("analysis", {})
    check(name + " enabled", analysis.get("authentication_enabled") is True, analysis)
    return analysis.get("authentication", {})


auth = authentication("auth-analysis", "--auth-analysis")
equal("dns queries", auth.get("dns_queries"), 0)
equal("report warnings", auth.get("warnings"), [])
results = auth.get("authentication_results", [])
equal("two Authentication-Results", len(results), 2)
if len(results) == 2:
    first, second = results
    equal("authserv-id and version", (first["evidence_source"], first["authserv_id"], first["version"]),
          ("reported-untrusted", "mx.example.net", "1"))
    equal("methods", [(m["method"], m["result"], m["reason"]) for m in first["methods"]],
          [("dkim", "pass", ""), ("spf", "fail", ""), ("dmarc", "none", "no policy")])
    equal("dkim properties", first["methods"][0]["properties"],
          [{"name": "(good \"sig\"; key ok)", "value": ""}, {"name": "header.d", "value": "example.org"},
           {"name": "header.s", "value": "sel"}])
    equal("quoted local part", first["methods"][1]["properties"],
          [{"name": "smtp.mailfrom", "value": "\"odd;name\"@example.org"}])
    equal("empty item and folding", first["warnings"], [])
    check("raw is the unfolded value", first["raw"].startswith("mx.example.net 1;") and "\r" not in first["raw"],
          first["raw"])
    equal("missing authserv-id", (second["authserv_id"], second["methods"], second["warnings"]), ("", [], []))

spf = auth.get("received_spf", [])
equal("two Received-SPF", len(spf), 2)
if len(spf) == 2:
    equal("spf fields", (spf[0]["result"], spf[0]["comment"], spf[0]["client_ip"], spf[0]["envelope_from"],
                         spf[0]["helo"], spf[0]["receiver"]),
          ("pass", "mx: domain of a (b) designates 192.0.2.1", "192.0.2.1", "jane@example.org",
           "mail.example.org", "mx.example.net"))
    equal("spf unterminated", (spf[1]["result"], spf[1]["properties"], spf[1]["warnings"]),
          ("softfail", [], ["Unterminated Received-SPF comment"]))

equal("secure mail", [(e["part_id"], e["family"], e["operation"], e["detached_signature"], e["encrypted"])
                      for e in auth.get("secure_mail", [])],
      [("0", "openpgp", "signed", True, False), ("1.2", "smime", "encrypted-or-enveloped", False, True),
       ("2", "openpgp", "detached-signature", True, False)])
equal("dkim and dmarc keep their initial values", (auth.get("dkim"), auth.get("dmarc", {}).get("result")),
      ([], "not-checked"))

# --secure-mail alone: no reported evidence.
auth = authentication("secure-mail", "--secure-mail")
equal("secure-mail only", (auth.get("authentication_results"), auth.get("received_spf"), len(auth.get("secure_mail", []))),
      ([], [], 3))

# Limits and their warnings.
auth = authentication("limits", "--auth-analysis", "--max-auth-headers", "1", "--max-auth-methods", "1",
                      "--max-secure-parts", "2")
equal("header limit", (len(auth.get("authentication_results", [])), len(auth.get("received_spf", []))), (1, 1))
equal("limit warnings", auth.get("warnings"),
      ["Authentication-Results headers truncated by configured limit",
       "Received-SPF headers truncated by configured limit"])
if auth.get("authentication_results"):
    header = auth["authentication_results"][0]
    equal("method limit", ([m["method"] for m in header["methods"]], header["warnings"]),
          (["dkim"], ["Authentication method results truncated by configured limit"]))
equal("secure part limit", len(auth.get("secure_mail", [])), 2)

status, out, err = run("inspect", "--auth-analysis", "--max-dns-queries", "0", eml)
equal("zero limit", (status, err), (2, b"tarnwick: Authentication-analysis limits must be greater than zero\n"
                                       b"Use 'tarnwick help' for usage.\n"))

# The TXT map is read once per run and fails every analysed message when bad.
good_map = os.path.join(work, "good.txt")
with open(good_map, "wb") as f:
    f.write(b"# keys\nsel._domainkey.example.org\tv=DKIM1; p=\nnxdomain=gone.example\n")
auth = authentication("good map", "--secure-mail", "--dns-txt-file", good_map)
equal("good map queries", auth.get("dns_queries"), 0)

big_map = os.path.join(work, "big.txt")
with open(big_map, "wb") as f:
    f.write(b"a.example=" + b"x" * 11 + b"\n")
status, out, err = run("inspect", "--secure-mail", "--no-native-dns", "--max-dns-txt-bytes", "10",
                       "--dns-txt-file", big_map, eml)
equal("oversized map value", (status, out, err), (3, b"", b"tarnwick: DNS TXT map value exceeds configured limit\n"))
status, out, err = run("inspect", "--secure-mail", "--max-dns-txt-bytes", "11", "--dns-txt-file", big_map,
                       "--no-native-dns", eml)
equal("map value at the limit", status, 0)

missing = os.path.join(work, "missing.txt")
status, out, err = run("inspect", "--auth-analysis", "--no-native-dns", "--dns-txt-file", missing, eml)
equal("missing map", (status, err), (3, b"tarnwick: Cannot open input file: " + missing.encode() + b"\n"))


def mbox(*messages):
    return b"".join(b"From a@example.org Tue Dec 15 09:00:00 2026\n" + m.replace(b"\r\n", b"\n") + b"\n"
                    for m in messages)


box = os.path.join(work, "two.mbox")
with open(box, "wb") as f:
    f.write(mbox(SIGNED, b"Subject: plain\r\n\r\nbody\r\n"))
status, out, err = run("inspect", "--format", "jsonl", "--auth-analysis", "--no-native-dns", "--continue-on-error",
                       "--dns-txt-file", missing, box)
records = parse_jsonl("bad map each record", out)
equal("bad map fails each record", (status, [r.get("record_type") for r in records if r]), (3, ["error", "error"]))

# Read once, a bad map still fails every message alike, with messages on
# several threads as on one.
many = os.path.join(work, "many.mbox")
with open(many, "wb") as f:
    f.write(mbox(*[b"Subject: m%d\r\n\r\nbody\r\n" % i for i in range(40)]))
for name, bad_map, text in (("oversized", big_map, "DNS TXT map value exceeds configured limit"),
                            ("missing", missing, "Cannot open input file: " + missing)):
    command = ["inspect", "--format", "jsonl", "--secure-mail", "--no-native-dns", "--continue-on-error",
               "--max-dns-txt-bytes", "10", "--dns-txt-file", bad_map, many]
    status, out, err = run(*command)
    records = parse_jsonl(name + " map, many records", out)
    equal(name + " map fails every record", (status, [r.get("error") for r in records if r]), (3, [text] * 40))
    one_cpu = subprocess.run(["taskset", "-c", "0", tw.BIN, *command], capture_output=True)
    equal(name + " map on one CPU", (one_cpu.returncode, one_cpu.stdout), (status, out))

# A map that can be read only once, a named pipe, serves every message.
fifo = os.path.join(work, "map.fifo")
os.mkfifo(fifo)


def feed_fifo():
    with open(fifo, "w", encoding="utf-8") as writer:
        writer.write("_dmarc.example.org\tv=DMARC1; p=reject\n")


feeder = threading.Thread(target=feed_fifo, daemon=True)
feeder.start()
three = os.path.join(work, "three.mbox")
with open(three, "wb") as f:
    f.write(mbox(*[b"From: a@example.org\r\nSubject: m%d\r\n\r\nbody\r\n" % i for i in range(3)]))
try:
    piped = subprocess.run([tw.BIN, "inspect", "--format", "jsonl", "--evaluate-dmarc", "--no-native-dns",
                            "--dns-txt-file", fifo, three], capture_output=True, timeout=30)
    records = parse_jsonl("piped map", piped.stdout)
    equal("piped map serves every message",
          (piped.returncode, [r["analysis"]["authentication"]["dmarc"]["policy"] for r in records if r]),
          (0, ["reject"] * 3))
except subprocess.TimeoutExpired:
    check("piped map serves every message", False, "tarnwick waited for the pipe again")

# The other formats carry the same objects.
status, out, err = run("inspect", "--format", "xml", "--auth-analysis", "--no-native-dns", eml)
equal("xml status", status, 0)
try:
    root = ET.fromstring(out)
    auth_el = root.find(".//authentication")
    check("xml authentication", auth_el is not None and auth_el.get("dns-queries") == "0", out[:200])
    check("xml records", len(root.findall(".//authentication-results")) == 2, out[:200])
except ET.ParseError as error:
    check("xml parses", False, str(error))

status, out, err = run("inspect", "--format", "csv", "--auth-analysis", "--no-native-dns", box)
rows = list(csv.DictReader(io.StringIO(out.decode("utf-8"))))
equal("csv counts", [(r["authentication_results_count"], r["received_spf_count"], r["secure_mail_count"],
                      r["dmarc_result"]) for r in rows],
      [("2", "2", "3", "not-checked"), ("0", "0", "0", "not-checked")])

status, out, err = run("inspect", "--format", "text", "--auth-analysis", "--no-native-dns", eml)
equal("text status", status, 0)
check("text names the evidence", b"mx.example.net" in out and b"openpgp" in out, out[-400:])

finish()
