"""Helpers for the end-to-end tests: run the built binary and compare bytes."""
import atexit
import json
import mmap
import os
import shutil
import stat
import subprocess
import sys
import tempfile

BIN = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("TARNWICK_BIN", "tarnwick")
FIXTURES = os.environ.get("TARNWICK_FIXTURES", os.path.join(os.path.dirname(__file__), "..", "fixtures"))

_failures = []
_passed = 0
_skipped = []

# ctest reads this status as "skipped" (the tests' SKIP_RETURN_CODE): a test
# that could not run all it guards never reads as passed.
SKIP_STATUS = 77


def run(*args, stdin=b"", cwd=None, stdout=None):
    """Runs tarnwick; returns (status, stdout bytes, stderr bytes)."""
    proc = subprocess.run([BIN, *args], input=stdin if stdout is None else None,
                          stdin=None if stdout is None else subprocess.DEVNULL,
                          stdout=stdout if stdout is not None else subprocess.PIPE,
                          stderr=subprocess.PIPE, cwd=cwd, timeout=120)
    return proc.returncode, (proc.stdout if stdout is None else b""), proc.stderr


def fixture(*parts):
    return os.path.join(FIXTURES, *parts)


def check(name, condition, detail=""):
    global _passed
    if condition:
        _passed += 1
    else:
        _failures.append(f"{name}: {detail}")
        print(f"FAIL {name}: {detail}", file=sys.stderr)


def equal(name, actual, expected):
    check(name, actual == expected, f"\n  expected {expected!r}\n  actual   {actual!r}")



def equal_runs(label, run, expected):
    """Checks that `run` gave what `expected` gave: status, standard output,
    standard error, and the files left (a collection of paths, or a mapping
    of paths to their content)."""
    equal(label + " status", run[0], expected[0])
    equal(label + " stdout", run[1], expected[1])
    equal(label + " stderr", run[2], expected[2])
    files, want = run[3], expected[3]
    detail = (f"only there {sorted(set(files) - set(want))[:5]}, only on one"
              f" {sorted(set(want) - set(files))[:5]}")
    if isinstance(files, dict) and isinstance(want, dict):
        detail += f", different {sorted(k for k in set(want) & set(files) if want[k] != files[k])[:5]}"
    check(label + " files", files == want, detail)


def parse_json(name, data):
    """Parses a JSON document with python's json module; records a failure if it is not valid."""
    try:
        return json.loads(data.decode("utf-8"))
    except Exception as error:  # noqa: BLE001
        check(name + " (valid JSON)", False, str(error))
        return None


def parse_jsonl(name, data):
    lines = data.split(b"\n")
    check(name + " (ends with LF)", data.endswith(b"\n") or data == b"", repr(data[-20:]))
    return [parse_json(name, line) for line in lines if line]


def _remove_tree(path):
    """Removes a test's folder, also where the test left folders it locked
    (mode 0) when it ended halfway: they are opened up first, from the top."""
    def open_up(folder):
        try:
            if not os.path.islink(folder):
                os.chmod(folder, stat.S_IMODE(os.lstat(folder).st_mode) | stat.S_IRWXU)
        except OSError:
            pass

    open_up(path)
    for root, dirs, _files in os.walk(path):
        for name in dirs:
            open_up(os.path.join(root, name))
    shutil.rmtree(path, ignore_errors=True)


def temp_dir():
    """A new folder of the test's own under TMPDIR. It is removed when the
    script ends, however it ends (a failed check, an exception, sys.exit), so
    a caller need not remove it; one that does is not harmed."""
    path = tempfile.mkdtemp(prefix="tarnwick-e2e-")
    atexit.register(_remove_tree, path)
    return path


def skip(reason):
    """Records a part of the test that cannot run here; the test then ends
    skipped unless a check failed."""
    _skipped.append(reason)
    print(f"skipped: {reason}")


def skip_all(reason):
    """Ends the test at once as skipped: nothing of it can run here."""
    skip(reason)
    sys.exit(summary())


def output_descriptor(kind):
    """A descriptor to give a run as its standard output: for "/dev/full"
    that device, which takes no byte; for "EPIPE" a pipe whose reader has
    gone away; else the null device. The caller closes it."""
    if kind == "/dev/full":
        return os.open("/dev/full", os.O_WRONLY)
    if kind == "EPIPE":
        read_end, write_end = os.pipe()
        os.close(read_end)
        return write_end
    return os.open(os.devnull, os.O_WRONLY)


TIME = "/usr/bin/time"


def run_counting_faults(args, pin, work):
    """Runs the binary on `args`, on CPU 0 alone when `pin`, and returns the
    finished process (standard output and error captured) and its minor
    page faults as time counts them for the program alone. `work` holds the
    count's file."""
    faults_file = os.path.join(work, "faults.txt")
    command = [TIME, "-f", "%R", "-o", faults_file] + (["taskset", "-c", "0"] if pin else []) + [BIN, *args]
    proc = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=300)
    with open(faults_file) as f:
        return proc, int(f.read().split()[-1])


def require_cpu_choice_and_plain_allocator(what_the_allocator_decides):
    """Ends the test as skipped where the CPUs cannot be chosen (no taskset,
    one CPU, no /usr/bin/time to count the run) or the binary carries a
    sanitizer, whose allocator decides what the test measures."""
    if shutil.which("taskset") is None or len(os.sched_getaffinity(0)) < 2 or not os.access(TIME, os.X_OK):
        skip_all("needs taskset, /usr/bin/time and two CPUs or more")
    with open(BIN, "rb") as binary:
        image = binary.read()
    if b"__asan_init" in image or b"__tsan_init" in image:
        skip_all(f"a sanitizer's allocator decides {what_the_allocator_decides}")


def gives_huge_pages():
    """Whether a buffer that asks for huge pages gets them here: a probe maps
    and touches one."""
    size = 8 << 20
    if not hasattr(mmap, "MADV_HUGEPAGE"):
        return False
    region = mmap.mmap(-1, size, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    try:
        region.madvise(mmap.MADV_HUGEPAGE)
        for offset in range(0, size, 4096):
            region[offset] = 1
        with open("/proc/self/smaps_rollup") as f:
            for line in f:
                if line.startswith("AnonHugePages:"):
                    return int(line.split()[1]) > 0
    except OSError:
        return False
    finally:
        region.close()
    return False


def summary():
    """Prints the counts; returns the exit status: 1 when a check failed,
    the skip status when a part could not run, else 0."""
    line = f"{_passed} passed, {len(_failures)} failed"
    print(line + (f", {len(_skipped)} skipped" if _skipped else ""))
    if _failures:
        return 1
    return SKIP_STATUS if _skipped else 0


def finish():
    sys.exit(summary())


def run_chosen(cases):
    """Runs the cases named after the binary on the command line (a case
    group of ctest), or all of them; returns the summary's status."""
    chosen = sys.argv[2:]
    unknown = set(chosen) - {case.__name__ for case in cases}
    if unknown:
        sys.exit(f"no such case: {sorted(unknown)}")
    for case in cases:
        if not chosen or case.__name__ in chosen:
            case()
    return summary()
