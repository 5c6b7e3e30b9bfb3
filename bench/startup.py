#!/usr/bin/env python3
"""Whole-process start-up: `tarnwick inspect` of the bundled sample beside a
C++ hello world built here, median of N runs each (default 30).

Many users run the tool once per message, so the time from exec to exit on a
tiny message is mostly the dynamic loader's work on the linked libraries.
Target: the inspect run within 1.5x of the hello world.

Usage: bench/startup.py [TARNWICK_BINARY] [RUNS]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SAMPLE = os.path.join(ROOT, "samples", "welcome.eml")

HELLO = """#include <iostream>
int main() { std::cout << "hello, world\\n"; return 0; }
"""


def build_hello(work):
    source = os.path.join(work, "hello.cpp")
    binary = os.path.join(work, "hello")
    with open(source, "w") as f:
        f.write(HELLO)
    compiler = os.environ.get("CXX") or shutil.which("c++") or "g++"
    subprocess.run([compiler, "-O2", "-o", binary, source], check=True)
    return binary


def run_ms(argv):
    start = time.perf_counter_ns()
    subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return (time.perf_counter_ns() - start) / 1e6


def time_pair(first, second, runs):
    # One untimed run each warms the page cache and the loader's caches; the
    # timed runs alternate so that load on a shared machine hits both alike.
    run_ms(first)
    run_ms(second)
    a, b = [], []
    for _ in range(runs):
        a.append(run_ms(first))
        b.append(run_ms(second))
    return (statistics.median(a), min(a)), (statistics.median(b), min(b))


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "tarnwick")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    with tempfile.TemporaryDirectory(prefix="tarnwick-startup-") as work:
        hello = build_hello(work)
        (hello_median, hello_min), (inspect_median, inspect_min) = time_pair(
            [hello], [binary, "inspect", SAMPLE], runs)
    print(f"runs each                 {runs}")
    print(f"hello world (C++)         median {hello_median:7.2f} ms   min {hello_min:7.2f} ms")
    print(f"tarnwick inspect sample   median {inspect_median:7.2f} ms   min {inspect_min:7.2f} ms")
    ratio = inspect_median / hello_median
    print(f"ratio                     {ratio:.2f}x (target 1.50x or less)")


if __name__ == "__main__":
    main()
