"""Writes an mbox of records that hold many times their size once read:
  gen_heavy_records.py large-report FILE   twelve messages, each with a 3.9 MB
      header of control bytes (a 47 MB JSON record with --raw-headers)
  gen_heavy_records.py many-part FILE      forty 1 MB messages of 9,990 tiny
      parts each"""
import sys

ENVELOPE = b"From a@example.com Mon Jan  1 00:00:00 2024\n"


def large_report(out):
    for index in range(1, 13):
        out.write(ENVELOPE + b"Subject: control %d\nX-Ctl: " % index + b"\x01" * 3_900_000 + b"\n\nbody\n\n")


def many_part(out):
    part = b"--b\nContent-Type: text/plain\n\n" + b"y" * 68 + b"\n"
    for index in range(1, 41):
        out.write(ENVELOPE + b"Subject: parts %d\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n"
                  % index + part * 9990 + b"--b--\n\n")


kind, path = sys.argv[1], sys.argv[2]
with open(path, "wb") as handle:
    {"large-report": large_report, "many-part": many_part}[kind](handle)
