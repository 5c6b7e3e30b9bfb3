"""A five-message IMAP session over plaintext, cut once at one byte offset
of what the server sends, for offsets all through it: a cut after the
listing leaves every record its own message, exact by its digest (what
the cut left waiting is fetched again on a new connection); a cut before
the listing is complete ends the run with the transfer's failure and no
record. Every offset of the first message's two answers is cut at, and
elsewhere every offset at and beside a line's end, a literal's
announcement or a list's bounds, and a stride between them, so that the
test stays short; the runs go several at a time, each with a server of its
own.

Usage: test_imap_session_cuts.py TARNWICK [KofN]

With KofN (2of4, say) the run cuts at the K-th of every N offsets only, so
that N such runs side by side cover them all.
"""
import concurrent.futures
import hashlib
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scripted_imap import ScriptedImap  # noqa: E402
from small_servers import runner, small  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from tw import check, summary  # noqa: E402

TARNWICK = sys.argv[1]
tarnwick = runner(TARNWICK)
MESSAGES = {uid: small(uid) for uid in range(1, 6)}
EXACT = {uid: hashlib.sha256(raw).hexdigest() for uid, raw in MESSAGES.items()}
STRIDE = 7
SHARE = tuple(int(n) for n in sys.argv[2].split("of")) if len(sys.argv) > 2 else (1, 1)
# The shares run side by side, each with its part of the runs at once.
AT_ONCE = max(2, 6 // SHARE[1])


def session(cut_at=None):
    """One run over the folder, the session cut at `cut_at` (or kept when
    uncut): the server, the status, the records (uid -> digest or error),
    their keys and standard error."""
    server = ScriptedImap(MESSAGES, cut_at=cut_at, record=cut_at is None, gather=0.002)
    try:
        status, out, err = tarnwick("inspect", "--source", "imap", "--server", "127.0.0.1", "--port",
                                    str(server.port), "--tls", "off", "--auth", "none", "--format", "jsonl",
                                    "--continue-on-error")
    finally:
        server.close()
    try:
        records = [json.loads(line) for line in out.splitlines()]
        got = {int(r["source_key"][4:]): r.get("error") or r.get("raw_sha256") for r in records}
        keys = [r["source_key"] for r in records]
    except (ValueError, KeyError):
        got, keys = None, None
    return server, status, got, keys, err


def offsets(whole, listed_at):
    """Where to cut: every offset of the first message's two answers, and
    elsewhere every offset at and beside a line's end, a literal's
    announcement or a list's bounds, and one in STRIDE between them."""
    chosen = set()
    for start in (whole.find(b"* 1 FETCH (UID 1 FLAGS"), whole.find(b"* 1 FETCH (UID 1 BODY[]")):
        end = whole.find(b"\n", whole.find(b" OK ", start)) + 1
        chosen.update(range(start, end + 1))
    for match in re.finditer(rb"\r\n|[{}()]", whole):
        chosen.update((match.start(), match.start() + 1, match.end(), match.end() + 1))
    chosen.update(range(1, len(whole), STRIDE))
    chosen.update((listed_at, listed_at + 1))
    return sorted(at for at in chosen if 0 < at < len(whole))


def main():
    server, status, got, keys, err = session()
    whole = b"".join(server.stream)
    check("uncut: every message exact", status == 0 and got == EXACT, f"{status} {got} {err[-300:]}")
    cuts = offsets(whole, server.listed_at)[SHARE[0] - 1::SHARE[1]]
    print(f"{len(cuts)} cuts of {len(whole)} bytes, the listing complete at {server.listed_at}")

    def cut(at):
        return at, session(at)[1:]

    wrong = []
    with concurrent.futures.ThreadPoolExecutor(AT_ONCE) as pool:
        for at, (status, got, keys, err) in pool.map(cut, cuts):
            if at < server.listed_at:
                # The listing was cut: the run ends, no record handed over.
                fine = status == 3 and got == {} and "\ntarnwick: Remote transfer failed: " in err
            else:
                fine = status == 0 and got == EXACT and keys == [f"UID={uid}" for uid in MESSAGES]
            if not fine:
                wrong.append((at, status, got, err[-200:]))
    check("every cut: the listing fails the run, or every record is exact", not wrong,
          f"{len(wrong)} of {len(cuts)}: {wrong[:5]}")
    return summary()


if __name__ == "__main__":
    sys.exit(main())
