"""Large messages, whose big slices are hashed on several threads, report byte
for byte what one CPU reports, with digests python's hashlib agrees with: a
single file, standard input, an mbox of large messages, a decode budget that
cuts leaves, a hard limit that fails the message, and digests off."""
import base64
import hashlib
import json
import os
import random
import shutil
import subprocess

from tw import BIN, check, equal, skip_all, temp_dir, finish

if shutil.which("taskset") is None:
    skip_all("no taskset")

rng = random.Random(15)
work = temp_dir()
# A sanitizer's build (which sets TARNWICK_PARALLEL_SHARE=small) runs the same
# cases on a message of about 9 MB: every slice the helpers hash is still over
# 1 MiB, and the tree is there for memory errors and races, not for speed.
small = os.environ.get("TARNWICK_PARALLEL_SHARE") == "small"


def b64(blob):
    return base64.encodebytes(blob).replace(b"\n", b"\r\n")


def text(size):
    words = "alpha bravo Grüße café delta echo".split()
    lines = []
    total = 0
    while total < size:
        line = " ".join(rng.choice(words) for _ in range(12)).encode()
        lines.append(line)
        total += len(line) + 2
    return b"\r\n".join(lines) + b"\r\n"


def leaf(content_type, encoding, body, name=None):
    head = b"Content-Type: " + content_type.encode()
    if name:
        head += b"; name=\"" + name.encode() + b"\"\r\nContent-Disposition: attachment; filename=\"" + name.encode() + b"\""
    return head + b"\r\nContent-Transfer-Encoding: " + encoding.encode() + b"\r\n\r\n" + body


def multipart(subtype, boundary, parts):
    out = b"Content-Type: multipart/" + subtype.encode() + b"; boundary=\"" + boundary + b"\"\r\n\r\n"
    for part in parts:
        out += b"--" + boundary + b"\r\n" + part + b"\r\n"
    return out + b"--" + boundary + b"--\r\n"


# About 20 MB: several base64 attachments of a few MB, large 8bit and
# quoted-printable text, and an embedded message carried in base64.
sizes = (1_500_000, 1_250_000, 1_150_000, 1_100_000) if small else (4_000_000, 3_000_000, 2_500_000, 1_500_000)
texts = (1_100_000, 1_100_000, 1_100_000) if small else (1_200_000, 1_500_000, 1_300_000)
blobs = [rng.randbytes(size) for size in sizes]
inner = b"Subject: inner\r\nMIME-Version: 1.0\r\n" + multipart(
    "mixed", b"in", [leaf("text/plain; charset=utf-8", "8bit", text(texts[0])),
                     leaf("application/octet-stream", "base64", b64(blobs[3]), "inner.bin")])
message = b"From: a@example.org\r\nSubject: large\r\nMIME-Version: 1.0\r\n" + multipart(
    "mixed", b"outer",
    [multipart("alternative", b"alt", [leaf("text/plain; charset=utf-8", "8bit", text(texts[1])),
                                       leaf("text/html; charset=utf-8", "quoted-printable", text(texts[2]))]),
     leaf("application/octet-stream", "base64", b64(blobs[0]), "a.bin"),
     leaf("application/octet-stream", "base64", b64(blobs[1]), "b.bin"),
     leaf("message/rfc822", "base64", b64(inner)),
     leaf("application/octet-stream", "base64", b64(blobs[2]), "c.bin")])
eml = os.path.join(work, "large.eml")
with open(eml, "wb") as handle:
    handle.write(message)
mbox = os.path.join(work, "large.mbox")
with open(mbox, "wb") as handle:
    lf = message.replace(b"\r\n", b"\n")
    for i in range(1 if small else 2):
        handle.write(b"From a@example.org Thu Jan  1 00:00:00 2026\n" + lf + b"\n")
        handle.write(b"From b@example.org Thu Jan  1 00:00:00 2026\nSubject: small %d\n\nsmall\n\n" % i)


def run(pin, args, stdin=None):
    command = (["taskset", "-c", "0"] if pin else []) + [BIN, *args]
    proc = subprocess.run(command, input=stdin, capture_output=True, timeout=300)
    return proc.returncode, proc.stdout, proc.stderr


def same(name, args, stdin=None):
    one = run(True, args, stdin)
    every = run(False, args, stdin)
    equal(name + " status", every[0], one[0])
    check(name + " stdout", every[1] == one[1], f"{len(every[1])} vs {len(one[1])} bytes")
    equal(name + " stderr", every[2], one[2])
    return one


status, out, _ = same("file", ["inspect", "--format", "json", eml])
equal("file status", status, 0)
report = json.loads(out)
equal("message digest", report["raw_sha256"], hashlib.sha256(message).hexdigest())
parts = {}
stack = [report["root"]]
while stack:
    part = stack.pop()
    parts[part["id"]] = part
    stack.extend(part["children"])
for pid, blob in (("2", blobs[0]), ("3", blobs[1]), ("5", blobs[2]), ("4.1.2", blobs[3])):
    equal("decoded digest of " + pid, parts[pid]["decoded_sha256"], hashlib.sha256(blob).hexdigest())
equal("embedded message digest", parts["4"]["decoded_sha256"], hashlib.sha256(inner).hexdigest())
# An identity leaf's decoded digest is its raw digest.
equal("8bit leaf", parts["1.1"]["decoded_sha256"], parts["1.1"]["raw_sha256"])

same("stdin", ["inspect", "--format", "jsonl", "--compact"], stdin=message)
same("mbox", ["inspect", "--format", "jsonl", "--compact", mbox])
_, out, _ = same("decode budget", ["inspect", "--format", "json", "--max-total-decoded-bytes", "5000000", eml])
check("decode budget cuts a leaf", b'"decode_truncated": true' in out, "no truncated leaf")
status, _, err = same("hard limit", ["inspect", "--format", "json", "--max-parts", "6", eml])
check("hard limit fails", status != 0 and b"MIME part count exceeds configured maximum" in err, err[-200:])
same("digests off", ["inspect", "--format", "json", "--hash", "none", eml])

finish()
