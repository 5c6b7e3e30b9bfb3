"""Files the tool writes: report files, extracted parts and saved attachments."""
import glob
import hashlib
import json
import os

from tw import run, equal, check, temp_dir, finish

BOX = (b"From a Tue Dec 15 09:00:00 2026\nSubject: one\nContent-Type: multipart/mixed; boundary=x\n\n"
       b"--x\nContent-Type: text/plain\n\nhi\n--x\nContent-Type: application/pdf; name=\"r.pdf\"\n"
       b"Content-Disposition: attachment\nContent-Transfer-Encoding: base64\n\nJVBERi0=\n--x--\n\n"
       b"From b Tue Dec 15 09:00:01 2026\nSubject: two\n\nplain\n")

work = temp_dir()
box = os.path.join(work, "box.mbox")
with open(box, "wb") as f:
    f.write(BOX)
eml = os.path.join(work, "one.eml")
with open(eml, "wb") as f:
    f.write(BOX.split(b"\n", 1)[1].split(b"\n\nFrom b")[0] + b"\n")

# save over an mbox: one directory per record with attachments, digests match inspect.
status, out, err = run("save", box, "--attachments", os.path.join(work, "saved"))
equal("save status", (status, err), (0, b"Tarnwick summary: attempted=2, succeeded=2, failed=0, attachments_saved=1\n"))
files = sorted(glob.glob(os.path.join(work, "saved", "*", "*")))
equal("save printed paths", out.decode().splitlines(), files)
equal("save one file", [os.path.basename(p) for p in files], ["part-2-r.pdf"])
_, report, _ = run("inspect", "--format", "json", box)
parts = json.loads(report)[0]["root"]["children"]
with open(files[0], "rb") as f:
    equal("saved digest", hashlib.sha256(f.read()).hexdigest(), parts[1]["decoded_sha256"])

# save of a single message without attachments: the notice, status 0.
plain = os.path.join(work, "plain.eml")
with open(plain, "wb") as f:
    f.write(b"Subject: x\n\nno attachments\n")
status, out, err = run("save", plain, "--attachments", os.path.join(work, "none"))
equal("no attachments", (status, out, err), (0, b"", b"No attachment-classified MIME parts were found.\n"))

# Bulk extract: part 1 of every record; the record without it fails with --continue-on-error.
status, out, err = run("extract", box, "--part", "1", "--output", os.path.join(work, "ex"), "--continue-on-error")
equal("bulk extract status", status, 3)
equal("bulk extract stderr", err, b"Record 2 failed: MIME part not found: 1\n"
                                  b"Tarnwick summary: attempted=2, succeeded=1, failed=1, parts_extracted=1\n")
written = out.decode().splitlines()
check("bulk extract one file", len(written) == 1 and open(written[0], "rb").read() == b"hi", written)

# A report file: written at the end; refused when it exists; replaced with --overwrite.
target = os.path.join(work, "report.json")
status, out, err = run("inspect", "--format", "json", "--output", target, eml)
equal("report file", (status, out, err), (0, b"", b""))
first = open(target, "rb").read()
check("report file is the report", json.loads(first)["record_type"] == "message", first[:40])
status, out, err = run("inspect", "--format", "json", "--output", target, eml)
equal("report file exists", (status, err), (3, b"tarnwick: Refusing to overwrite existing file: " + target.encode() + b"\n"))
status, _, _ = run("inspect", "--format", "jsonl", "--overwrite", "--output", target, eml)
check("report file replaced", status == 0 and open(target, "rb").read() != first, status)

# A failed run leaves no report file behind.
failed_target = os.path.join(work, "failed.json")
status, out, err = run("inspect", "--format", "json", "--max-message-bytes", "10", "--output", failed_target, eml)
equal("failed run", (status, out), (3, b""))
check("failed run wrote no file", not os.path.exists(failed_target), os.listdir(work))

finish()
