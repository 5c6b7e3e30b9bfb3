"""IMAP answers that come out of order are held within a bound: a scripted
server answers every command it has in hand in reverse order, untagged
responses before any completion, so that no answer is complete before the
last one sent is. Eight large messages must then peak within twice what
one such message does, read by /usr/bin/time, whether the server's size
hints are right, missing or far too small. Eight small messages whose
metadata answers each carry a large ENVELOPE literal must peak within
twice what the same eight answered in order do: every held answer counts,
whatever item holds its bytes. The runs verify DKIM, which
keeps them on one thread, each record handled as it comes: what is held
beside it is the source's alone.

Skipped where /usr/bin/time is missing or the binary carries a sanitizer,
whose allocator makes peak memory say nothing of the program's.

Usage: test_imap_held_answers.py TARNWICK [right_hints|no_hints|small_hints|metadata]

A case group as the second argument runs that group alone.
"""
import hashlib
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scripted_imap import ScriptedImap, metadata_answer  # noqa: E402
from small_servers import sized, small  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from tw import check, skip_all, summary  # noqa: E402

TARNWICK = sys.argv[1]
TIME = "/usr/bin/time"
SIZE = int(os.environ.get("TW_HELD_MESSAGE_BYTES", 24 << 20))
COUNT = 8
GROUP = sys.argv[2] if len(sys.argv) > 2 else None


def peak_run(server, work, count):
    """The status, the digests of the records and the peak resident bytes
    of a run over the first `count` messages."""
    peak_file = os.path.join(work, "peak")
    proc = subprocess.run([TIME, "-f", "%M", "-o", peak_file, TARNWICK, "inspect", "--source", "imap", "--server",
                           "127.0.0.1", "--port", str(server.port), "--tls", "off", "--auth", "none", "--format",
                           "jsonl", "--verify-dkim", "--max-messages", str(count), "--timeout", "60"],
                          capture_output=True, timeout=300)
    with open(peak_file) as f:
        peak = int(f.read().split()[-1]) * 1024
    digests = [line.split(b'"raw_sha256":"')[1][:64].decode() if b'"raw_sha256":"' in line else line[:200]
               for line in proc.stdout.splitlines()]
    return proc.returncode, digests, peak, proc.stderr.decode(errors="replace")


def main():
    if not os.access(TIME, os.X_OK):
        skip_all("needs /usr/bin/time")
    with open(TARNWICK, "rb") as binary:
        if any(marker in binary.read() for marker in (b"__asan_init", b"__tsan_init")):
            skip_all("a sanitizer's allocator decides the peak")
    messages = {uid: sized(uid, SIZE + uid) for uid in range(1, COUNT + 1)}
    expected = [hashlib.sha256(messages[uid]).hexdigest() for uid in sorted(messages)]
    hints = {
        "right hints": (lambda uid, raw: len(raw), "right_hints"),
        "no hints": (lambda uid, raw: None, "no_hints"),
        "hints far too small": (lambda uid, raw: 1000, "small_hints"),
    }
    with tempfile.TemporaryDirectory(prefix="tw-held-") as work:
        for name, (size, group) in hints.items():
            if GROUP not in (None, group):
                continue
            server = ScriptedImap(messages, size=size, reverse=True)
            try:
                one = peak_run(server, work, 1)
                every = peak_run(server, work, COUNT)
            finally:
                server.close()
            check(f"{name}: one message read", one[0] == 0 and one[1] == expected[:1], f"{one[0]} {one[3][-300:]}")
            check(f"{name}: eight messages read", every[0] == 0 and every[1] == expected,
                  f"{every[0]} {every[3][-300:]}")
            check(f"{name}: eight peak within twice one", every[2] <= 2 * one[2],
                  f"{every[2] >> 20} MiB for eight, {one[2] >> 20} MiB for one")
            print(f"{name}: {one[2] >> 20} MiB for one, {every[2] >> 20} MiB for eight")

        if GROUP not in (None, "metadata"):
            return summary()
        # Large metadata answers, each a subject literal of SIZE bytes.
        small_messages = {uid: small(uid) for uid in range(1, COUNT + 1)}
        subject = b"s" * SIZE
        envelopes = {uid: (lambda uid, raw, size: metadata_answer(uid, raw, size, subject=subject))
                     for uid in small_messages}
        runs = {}
        for reverse in (False, True):
            server = ScriptedImap(small_messages, metadata=envelopes, reverse=reverse)
            try:
                runs[reverse] = peak_run(server, work, COUNT)
            finally:
                server.close()
        in_order, reversed_ = runs[False], runs[True]
        small_expected = [hashlib.sha256(small_messages[uid]).hexdigest() for uid in sorted(small_messages)]
        for label, run in (("in order", in_order), ("out of order", reversed_)):
            check(f"large metadata answers {label}: eight messages read", run[0] == 0 and run[1] == small_expected,
                  f"{run[0]} {run[3][-300:]}")
        check("large metadata answers: out of order peaks within twice in order", reversed_[2] <= 2 * in_order[2],
              f"{reversed_[2] >> 20} MiB out of order, {in_order[2] >> 20} MiB in order")
        print(f"large metadata answers: {in_order[2] >> 20} MiB in order, {reversed_[2] >> 20} MiB out of order")
    return summary()


if __name__ == "__main__":
    sys.exit(main())
