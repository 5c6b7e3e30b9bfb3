#!/usr/bin/env python3
"""Peak memory of an IMAP listing against the size of its UID SEARCH answer:
`tarnwick inspect --source imap` over a folder of UIDS messages (default
2,000,000, a SEARCH line of about 14 MiB) from a small loopback server of
this script's own, reading one message (--records 1), beside the same run
over a folder of one message. The listing should cost no more than three
times its answer (plus the process's usual 30 MiB).

The server runs in a process of its own, so the measured run does not start
from this script's size.

Usage: bench/remote_listing_memory.py [TARNWICK_BINARY] [UIDS ...]
"""
import os
import socket
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MESSAGE = b"From: a@example.org\r\nSubject: listed\r\n\r\nText.\r\n"


def search_line(count):
    return b"* SEARCH " + b" ".join(b"%d" % uid for uid in range(1, count + 1)) + b"\r\n"


def search_line_size(count):
    """The length of search_line(count), worked out without making it: this
    process must stay small."""
    digits, low, size = 1, 1, 0
    while low <= count:
        high = min(count, low * 10 - 1)
        size += (high - low + 1) * digits
        digits, low = digits + 1, low * 10
    return len(b"* SEARCH ") + size + (count - 1) + 2


def serve(count, ready_fd):
    """Answers as an IMAP server with `count` messages, until killed."""
    answer = search_line(count)
    listener = socket.create_server(("127.0.0.1", 0))
    os.write(ready_fd, b"%d\n" % listener.getsockname()[1])
    os.close(ready_fd)

    def talk(conn):
        with conn:
            conn.sendall(b"* OK listing bench ready\r\n")
            for line in conn.makefile("rb"):
                tag, _, command = line.rstrip(b"\r\n").partition(b" ")
                words = command.split(b" ")
                verb = words[0].upper()
                if verb == b"CAPABILITY":
                    conn.sendall(b"* CAPABILITY IMAP4rev1\r\n" + tag + b" OK done\r\n")
                elif verb == b"EXAMINE":
                    conn.sendall(b"* %d EXISTS\r\n" % count + tag + b" OK [READ-ONLY] done\r\n")
                elif verb == b"UID" and words[1].upper() == b"SEARCH":
                    conn.sendall(answer + tag + b" OK done\r\n")
                elif verb == b"UID" and words[1].upper() == b"FETCH" and b"BODYSTRUCTURE" in command:
                    conn.sendall(b"* 1 FETCH (UID %s FLAGS () RFC822.SIZE %d)\r\n" % (words[2], len(MESSAGE))
                                 + tag + b" OK done\r\n")
                elif verb == b"UID" and words[1].upper() == b"FETCH":
                    conn.sendall(b"* 1 FETCH (UID %s BODY[] {%d}\r\n" % (words[2], len(MESSAGE)) + MESSAGE
                                 + b")\r\n" + tag + b" OK done\r\n")
                elif verb == b"LOGOUT":
                    conn.sendall(b"* BYE\r\n" + tag + b" OK bye\r\n")
                    return
                else:
                    conn.sendall(tag + b" OK done\r\n")

    while True:
        conn, _ = listener.accept()
        threading.Thread(target=talk, args=(conn,), daemon=True).start()


def peak_of_run(tarnwick, count):
    """Peak resident size (KiB) of one run over a folder of `count`."""
    read_fd, write_fd = os.pipe()
    server = subprocess.Popen([sys.executable, __file__, "--serve", str(count), str(write_fd)], pass_fds=(write_fd,))
    os.close(write_fd)
    try:
        with os.fdopen(read_fd, "rb") as ready:
            port = int(ready.readline())
        run = subprocess.Popen([tarnwick, "inspect", "--source", "imap", "--server", "127.0.0.1", "--port", str(port),
                                "--tls", "off", "--auth", "none", "--format", "jsonl", "--records", "1",
                                "--timeout", "120"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        _, status, usage = os.wait4(run.pid, 0)
        run.returncode = os.waitstatus_to_exitcode(status)
        errors = run.stderr.read().decode(errors="replace")
        run.stderr.close()
        if run.returncode != 0:
            raise SystemExit(f"the run over {count} UIDs failed ({run.returncode}): {errors[-300:]}")
        return usage.ru_maxrss
    finally:
        server.kill()
        server.wait()


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--serve":
        serve(int(sys.argv[2]), int(sys.argv[3]))
        return
    tarnwick = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "tarnwick")
    counts = [int(arg) for arg in sys.argv[2:]] or [2000000]
    mib = 1024 * 1024
    base = peak_of_run(tarnwick, 1) * 1024
    print(f"listing of 1 UID: peak {base / mib:.1f} MiB (the process's usual size)")
    for count in counts:
        answer = search_line_size(count)
        peak = peak_of_run(tarnwick, count) * 1024
        print(f"listing of {count} UIDs: SEARCH answer {answer / mib:.1f} MiB, peak {peak / mib:.1f} MiB, "
              f"{(peak - base) / answer:.2f}x the answer above the usual size (bound: 3x + 30 MiB, "
              f"{(3 * answer + 30 * mib) / mib:.0f} MiB)")


if __name__ == "__main__":
    main()
