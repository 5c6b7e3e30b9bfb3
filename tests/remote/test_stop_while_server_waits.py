"""A run that must stop ends while the server holds back its next answer: a
scripted IMAP server answers the first message and then holds the second
message's body, and the first failed write (standard output on /dev/full,
or a pipe whose reader has gone away), a record over a budget or the run
time running out must end the run at once, on one CPU and on every CPU,
not when the server answers
or the transfer time-out (far beyond the test's patience) runs out. The
test counts events: the run must have ended while the server still held
its answer.

Usage: test_stop_while_server_waits.py TARNWICK
"""
import os
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scripted_imap import ScriptedImap  # noqa: E402
from small_servers import small  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from tw import check, equal, output_descriptor, skip_all, summary  # noqa: E402

TARNWICK = sys.argv[1]
# How long the server holds its answer; a run that stops as it should ends
# long before.
PATIENCE = 60


class HoldingImap(ScriptedImap):
    """Holds the body answer of message `held` until released."""

    def __init__(self, messages, held):
        super().__init__(messages)
        self.release = threading.Event()
        self.marker = b"* %d FETCH (UID %d BODY[]" % (held, held)

    def send(self, conn, data):
        if self.marker in data:
            self.release.wait(PATIENCE)
        super().send(conn, data)


EXPECTED_ERROR = {
    "/dev/full": b"tarnwick: Failed while writing standard output\n",
    "EPIPE": b"",
    "budget": b"tarnwick: Global input-byte budget exceeded\n",
    "runtime": b"tarnwick: Global runtime budget exceeded\n",
}


def held_run(failure, pin):
    """(ended while the server held its answer, status, stderr)."""
    server = HoldingImap({1: small(1), 2: small(2)}, held=2)
    extra = {"budget": ["--max-total-input-bytes", "10"], "runtime": ["--max-runtime-ms", "1500"]}.get(failure, [])
    command = (["taskset", "-c", "0"] if pin else []) + [
        TARNWICK, "inspect", "--source", "imap", "--server", "127.0.0.1", "--port", str(server.port), "--tls", "off",
        "--auth", "none", "--format", "jsonl", "--timeout", str(4 * PATIENCE), *extra]
    out = output_descriptor(failure)
    proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE)
    os.close(out)
    try:
        deadline = time.monotonic() + PATIENCE
        while proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        ended_while_held = proc.poll() is not None and not server.release.is_set()
        server.release.set()
        status = proc.wait(timeout=120)
        err = proc.stderr.read()
    finally:
        server.release.set()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stderr.close()
        server.close()
    return ended_while_held, status, err


def main():
    if shutil.which("taskset") is None:
        skip_all("needs taskset")
    for failure in ("/dev/full", "EPIPE", "budget", "runtime"):
        for pin in (True, False):
            where = f"{failure}, {'one CPU' if pin else 'every CPU'}"
            ended, status, err = held_run(failure, pin)
            check(f"{where}: ended while the server held its answer", ended, err[-300:])
            equal(f"{where}: status", status, 3)
            check(f"{where}: the failure's words last", err.endswith(EXPECTED_ERROR[failure]), err[-300:])
    return summary()


if __name__ == "__main__":
    sys.exit(main())
