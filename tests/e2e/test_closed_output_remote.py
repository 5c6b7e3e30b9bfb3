"""A remote run whose reader has gone away stops fetching: against a Dovecot
of the test's own, IMAP and POP3 on one CPU and on all, the server counts far
fewer messages fetched than the mailbox holds, and the run ends quietly with
status 3. Skips (status 77) without Dovecot or the root it needs."""
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "remote"))
from tw import BIN, check, equal, finish  # noqa: E402

PASSWORD = "Closed-4f1a-pw"
MESSAGES = 3000
# What the server writes when a session ends: the bodies it sent (IMAP) or
# the messages it retrieved (POP3).
FETCHED = {"imap": re.compile(rb"Disconnected: .*body_count=(\d+)"), "pop3": re.compile(rb"Disconnected: .*retr=(\d+)/")}


def message(index):
    return (b"From: Sender <sender@example.com>\r\nTo: reader@example.com\r\n"
            b"Subject: message %d\r\nMessage-ID: <%d@example.com>\r\n\r\n" % (index, index)
            + b"A line of the body of this message.\r\n" * 8)


def fetched_counts(dovecot, proto, seen):
    """The counts of the sessions that ended since `seen` log bytes."""
    counts = []
    for _ in range(100):  # the server logs a session's end once it has seen the connection close
        log = dovecot.log().encode()[seen:]
        counts = [int(m.group(1)) for m in FETCHED[proto].finditer(log)]
        if counts:
            break
        time.sleep(0.1)
    return counts


def main():
    if shutil.which("dovecot") is None or os.geteuid() != 0 or shutil.which("taskset") is None:
        print("skipped: needs dovecot, taskset and root")
        return 77
    from dovecot_fixture import DovecotServer  # noqa: E402
    with DovecotServer(users={"dana": PASSWORD}, messages={"dana": [message(i) for i in range(1, MESSAGES + 1)]},
                       port_base=24600, port_limit=24699) as dovecot:
        env = dict(os.environ, TW_PASSWORD=PASSWORD)
        for proto in ("imap", "pop3"):
            args = ["inspect", "--format", "jsonl", "--source", proto, "--server", "localhost", "--port",
                    str(dovecot.ports["imaps" if proto == "imap" else "pop3s"]), "--ca-file", dovecot.ca_file,
                    "--user", "dana", "--password-env", "TW_PASSWORD"]
            for pin in (True, False):
                name = f"{proto} on {'one CPU' if pin else 'every CPU'}"
                seen = len(dovecot.log().encode())
                read_end, write_end = os.pipe()
                os.close(read_end)
                try:
                    proc = subprocess.run((["taskset", "-c", "0"] if pin else []) + [BIN, *args],
                                          stdin=subprocess.DEVNULL, stdout=write_end, stderr=subprocess.PIPE,
                                          env=env, timeout=300)
                finally:
                    os.close(write_end)
                equal(name + ": status and stderr", (proc.returncode, proc.stderr), (3, b""))
                counts = fetched_counts(dovecot, proto, seen)
                check(name + ": one session logged", len(counts) == 1, f"{counts} {dovecot.log()[-500:]}")
                check(name + ": stopped fetching", counts and counts[-1] < MESSAGES // 2,
                      f"{counts} of {MESSAGES} fetched")
    return finish()


if __name__ == "__main__":
    sys.exit(main())
