#!/usr/bin/env python3
"""Writes one large synthetic message (default 100 MB): a multipart/mixed with
quoted-printable and 8bit text parts and base64 attachments, deterministic.

Usage: gen_large_message.py OUT.eml [TARGET_MB] [ATTACHMENT_MB]
ATTACHMENT_MB (default 3) is the decoded size of each base64 attachment.
"""
import base64
import random
import sys


def main():
    out_path = sys.argv[1]
    target = int(float(sys.argv[2]) * 1_000_000) if len(sys.argv) > 2 else 100_000_000
    attachment = int(float(sys.argv[3]) * 1_000_000) if len(sys.argv) > 3 else 3_000_000
    rng = random.Random(7)
    words = ("alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima "
             "Grüße Café naïve Zürich report invoice meeting").split()
    with open(out_path, "wb") as out:
        out.write(b"From: Bench <bench@example.org>\r\nTo: sink@example.net\r\n"
                  b"Subject: =?UTF-8?Q?Gro=C3=9Fe_Nachricht?=\r\nMIME-Version: 1.0\r\n"
                  b"Content-Type: multipart/mixed; boundary=\"=_bench_boundary\"\r\n\r\n")
        written = 0
        n = 0
        while written < target:
            n += 1
            if n % 3 == 1:
                text = "\r\n".join(" ".join(rng.choice(words) for _ in range(12)) for _ in range(20000))
                body = text.encode("utf-8")
                part = (b"--=_bench_boundary\r\nContent-Type: text/plain; charset=utf-8\r\n"
                        b"Content-Transfer-Encoding: 8bit\r\n\r\n" + body + b"\r\n")
            else:
                blob = rng.randbytes(attachment)
                b64 = base64.encodebytes(blob).replace(b"\n", b"\r\n")
                part = (b"--=_bench_boundary\r\nContent-Type: application/octet-stream; name=\"blob%d.bin\"\r\n" % n +
                        b"Content-Disposition: attachment; filename=\"blob%d.bin\"\r\n" % n +
                        b"Content-Transfer-Encoding: base64\r\n\r\n" + b64)
            out.write(part)
            written += len(part)
        out.write(b"--=_bench_boundary--\r\n")


if __name__ == "__main__":
    main()
