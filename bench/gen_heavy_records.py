"""Writes an mbox whose records are heavy, or mixed light and heavy, for the
benchmarks of records read on one CPU and on all; the same bytes on every run.
  gen_heavy_records.py KIND FILE
KIND is one of:
  large-report       twelve messages, each with a 3.9 MB header of control
                     bytes (a 47 MB JSON record with --raw-headers)
  many-part          forty 1 MB messages of 9,990 tiny parts each
  report-runs        six messages whose JSON report with --raw-headers is
                     about 3.4 MB (a 285 KB header of control bytes), each
                     followed by 100 tiny messages
  attachments        six messages with a 20 MB base64 attachment each
  giants-among-tiny  twelve messages with an 8 MB base64 attachment, each
                     followed by 2,000 tiny messages
  tiny-among-giants  thirty messages with a 4 MB base64 attachment, each
                     followed by one tiny message
  million-tiny       1,000,000 tiny messages
  one-line           300,000 messages of one header line
  one-large          one 80 MB message with a 60 MB base64 attachment, then
                     a tiny one
  early-failure      a message with a 20 MB base64 attachment, a tiny one
                     (no part 2), then six more with a 20 MB attachment
  html               one hundred 200 KB HTML messages (for --analyze)"""
import base64
import random
import sys

ENVELOPE = b"From a@example.com Mon Jan  1 00:00:00 2024\n"


def tiny(out, index):
    out.write(ENVELOPE + b"From: a@example.com\nTo: b@example.org\nSubject: tiny %d\nMessage-ID: <%d@example.com>\n"
              b"\nhello %d\n\n" % (index, index, index))


def control_header(out, index, size):
    out.write(ENVELOPE + b"Subject: control %d\nX-Ctl: " % index + b"\x01" * size + b"\n\nbody\n\n")


def attachment(out, index, size, rng):
    body = base64.encodebytes(rng.randbytes(size))
    out.write(ENVELOPE + b"From: a@example.com\nSubject: attachment %d\nMIME-Version: 1.0\n"
              b"Content-Type: multipart/mixed; boundary=b\n\n"
              b"--b\nContent-Type: text/plain\n\nSee the file.\n"
              b"--b\nContent-Type: application/octet-stream; name=\"blob%d.bin\"\n"
              b"Content-Disposition: attachment; filename=\"blob%d.bin\"\nContent-Transfer-Encoding: base64\n\n"
              % (index, index, index) + body + b"--b--\n\n")


def large_report(out):
    for index in range(1, 13):
        control_header(out, index, 3_900_000)


def many_part(out):
    part = b"--b\nContent-Type: text/plain\n\n" + b"y" * 68 + b"\n"
    for index in range(1, 41):
        out.write(ENVELOPE + b"Subject: parts %d\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n"
                  % index + part * 9990 + b"--b--\n\n")


def report_runs(out):
    count = 0
    for index in range(1, 7):
        control_header(out, index, 285_000)
        for _ in range(100):
            count += 1
            tiny(out, count)


def attachments(out):
    rng = random.Random(20)
    for index in range(1, 7):
        attachment(out, index, 20_000_000, rng)


def giants_among_tiny(out):
    rng = random.Random(8)
    count = 0
    for index in range(1, 13):
        attachment(out, index, 8_000_000, rng)
        for _ in range(2000):
            count += 1
            tiny(out, count)


def tiny_among_giants(out):
    rng = random.Random(4)
    for index in range(1, 31):
        attachment(out, index, 4_000_000, rng)
        tiny(out, index)


def million_tiny(out):
    for index in range(1, 1_000_001):
        tiny(out, index)


def one_line(out):
    for index in range(1, 300_001):
        out.write(ENVELOPE + b"Subject: line %d\n\n" % index)


def one_large(out):
    attachment(out, 1, 60_000_000, random.Random(60))
    tiny(out, 2)


def early_failure(out):
    rng = random.Random(3)
    attachment(out, 1, 20_000_000, rng)
    tiny(out, 2)
    for index in range(3, 9):
        attachment(out, index, 20_000_000, rng)


def html(out):
    rng = random.Random(200)
    words = b"alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike".split()
    for index in range(1, 101):
        blocks = []
        size = 0
        n = 0
        while size < 200_000:
            n += 1
            text = b" ".join(rng.choice(words) for _ in range(12))
            block = (b'<div class="c%d" style="color:#%06x;margin:%dpx"><p>%s <a href="https://example.com/%d/%d">'
                     b'link %d</a></p><table><tr><td>%s</td><td><img src="https://img.example.com/%d.png" '
                     b'alt="%d"></td></tr></table></div>\n'
                     % (n % 50, rng.getrandbits(24), n % 20, text, index, n, n, text, n, n))
            blocks.append(block)
            size += len(block)
        out.write(ENVELOPE + b"From: a@example.com\nSubject: html %d\nMIME-Version: 1.0\n"
                  b"Content-Type: text/html; charset=utf-8\n\n<!DOCTYPE html>\n<html><head><style>"
                  b"p{margin:0} .c1{color:red}</style></head><body>\n" % index
                  + b"".join(blocks) + b"</body></html>\n\n")


KINDS = {"large-report": large_report, "many-part": many_part, "report-runs": report_runs,
         "attachments": attachments, "giants-among-tiny": giants_among_tiny,
         "tiny-among-giants": tiny_among_giants, "million-tiny": million_tiny, "one-line": one_line,
         "one-large": one_large, "early-failure": early_failure, "html": html}

if len(sys.argv) != 3 or sys.argv[1] not in KINDS:
    sys.exit(__doc__)
with open(sys.argv[2], "wb") as handle:
    KINDS[sys.argv[1]](handle)
