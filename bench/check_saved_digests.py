#!/usr/bin/env python3
"""Saves every attachment of an mbox and checks each saved file's SHA-256
against the decoded digest that `inspect --format jsonl` reports for its part.

Usage: check_saved_digests.py TARNWICK MBOX [WORK_DIR]
Exit status 0 when every attachment was saved and every digest matches.
"""
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
import time


def attachment_ids(part, out):
    stack = [part]
    while stack:
        node = stack.pop()
        if node.get("attachment"):
            out.append((node["id"], node["decoded_sha256"], node["decode_truncated"]))
        stack.extend(reversed(node.get("children", [])))


def main():
    binary, mbox = sys.argv[1], sys.argv[2]
    work = sys.argv[3] if len(sys.argv) > 3 else tempfile.mkdtemp(prefix="tarnwick-save-")
    target = os.path.join(work, "saved")
    start = time.monotonic()
    save = subprocess.run([binary, "save", mbox, "--attachments", target], capture_output=True, check=False)
    save_seconds = time.monotonic() - start
    if save.returncode != 0:
        sys.exit(f"save failed with status {save.returncode}: {save.stderr[-500:]!r}")
    printed = save.stdout.decode("utf-8").splitlines()

    report = subprocess.run([binary, "inspect", "--format", "jsonl", mbox], capture_output=True, check=True)
    expected = {}
    for line in report.stdout.splitlines():
        record = json.loads(line)
        ids = []
        attachment_ids(record["root"], ids)
        expected[record["source_index"]] = {pid: digest for pid, digest, truncated in ids if not truncated}

    # Saved files sit in record-NNNNNN-<hash>/part-<id>-<name>.
    pattern = re.compile(r"record-0*(\d+)-[0-9a-f]+/part-([0-9.]+)-")
    seen, mismatches = 0, []
    for path in printed:
        match = pattern.search(path)
        if not match:
            mismatches.append(f"unexpected path {path}")
            continue
        index, part_id = int(match.group(1)), match.group(2)
        with open(path, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        if expected.get(index, {}).get(part_id) != digest:
            mismatches.append(f"{path}: {digest} != {expected.get(index, {}).get(part_id)}")
        seen += 1
    wanted = sum(len(parts) for parts in expected.values())
    size = os.path.getsize(mbox)
    print(f"{len(expected)} messages, {wanted} attachments, {seen} saved in {save_seconds:.2f} s "
          f"({size / save_seconds / 1e6:.1f} MB/s), {len(mismatches)} mismatches")
    for line in mismatches[:20]:
        print("  " + line)
    sys.exit(0 if seen == wanted and not mismatches else 1)


if __name__ == "__main__":
    main()
