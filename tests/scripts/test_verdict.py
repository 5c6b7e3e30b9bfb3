"""scripts/test's verdict: scripts/test_verdict on JUnit files like ctest's,
and scripts/test itself with its builds and ctest runs stood in for, so that
neither the suite nor a build runs here."""
import contextlib
import importlib.machinery
import importlib.util
import io
import os
import shutil
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
from tw import check, equal, finish  # noqa: E402

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
VERDICT = os.path.join(REPO, "scripts", "test_verdict")
scratch = tempfile.mkdtemp()


def junit(*cases):
    """A JUnit file as ctest 3.25 writes it; each case is (name, status, skip message or None)."""
    body = []
    for name, status, message in cases:
        inner = ""
        if status == "fail":
            inner = '<failure message=""/>'
        elif status == "notrun":
            inner = f'<skipped message="{message}"/>'
        body.append(f'<testcase name="{name}" classname="{name}" time="0.1" status="{status}">'
                    f"{inner}<system-out></system-out></testcase>")
    return '<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="(empty)" tests="1">' + "".join(body) + "</testsuite>"


def write(name, text):
    path = os.path.join(scratch, name)
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)
    return path


PASS = ("a", "run", None)
SKIP = ("e2e.needs_root", "notrun", "SKIP_RETURN_CODE=77")
files = {
    "green": write("green.xml", junit(PASS, ("b", "run", None), ("c", "run", None))),
    "skips": write("skips.xml", junit(PASS, ("b", "run", None), SKIP, ("off", "disabled", None))),
    "red": write("red.xml", junit(PASS, ("e2e.test_inspect_json", "fail", None), ("TextReport.Golden", "fail", None))),
    "missing exe": write("missing.xml", junit(PASS, ("remote.driver", "notrun", "Unable to find executable"))),
    "regex skip": write("regex.xml", junit(PASS, ("x", "notrun", "SKIP_REGULAR_EXPRESSION_MATCHED"))),
    "only skips": write("only_skips.xml", junit(SKIP)),
    "empty": write("empty.xml", junit()),
    "many red": write("many.xml", junit(*[(f"t{i}", "fail", None) for i in range(12)])),
    "torn": write("torn.xml", junit(PASS)[:60]),
    "amp": write("amp.xml", junit(("a&amp;b", "fail", None))),
}
absent = os.path.join(scratch, "never-written.xml")

# (case, arguments as (name, status, file), expected lines, expected exit status)
cases = [
    ("every tree green",
     [("release", "0", files["green"]), ("asan", "0", files["green"]), ("tsan", "0", files["green"])],
     ["9 passed, 0 failed", "tests: release 3/3, asan 3/3, tsan 3/3 passed"], 0),
    ("skipped tests are counted apart, disabled ones not at all",
     [("release", "0", files["skips"])],
     ["2 passed, 0 failed", "tests: release 2/2 (1 skipped) passed"], 0),
    ("a failing tree names its failed tests; the later trees still count",
     [("release", "8", files["red"]), ("asan", "0", files["green"]), ("tsan", "0", files["green"])],
     ["7 passed, 2 failed",
      "tests: release 1/3 (failed: e2e.test_inspect_json, TextReport.Golden), asan 3/3, tsan 3/3 failed"], 1),
    ("a test ctest could not start fails, as ctest counts it",
     [("release", "8", files["missing exe"])],
     ["1 passed, 1 failed", "tests: release 1/2 (failed: remote.driver) failed"], 1),
    ("a skip by regular expression is a skip",
     [("release", "0", files["regex skip"])],
     ["1 passed, 0 failed", "tests: release 1/1 (1 skipped) passed"], 0),
    ("a tree that did not build fails and the others are still named",
     [("release", "0", files["green"]), ("asan", "build", absent), ("tsan", "0", files["green"])],
     ["6 passed, 0 failed", "tests: release 3/3, asan did not build, tsan 3/3 failed"], 1),
    ("a tree that ran no test fails",
     [("tsan", "0", files["empty"])],
     ["0 passed, 0 failed", "tests: tsan ran no test failed"], 1),
    ("a tree whose every test skipped fails",
     [("tsan", "0", files["only skips"])],
     ["0 passed, 0 failed", "tests: tsan ran no test (1 skipped) failed"], 1),
    ("a tree built and not tested counts when it built",
     [("release", "0", files["green"]), ("fuzz", "0", "-")],
     ["3 passed, 0 failed", "tests: release 3/3, fuzz built passed"], 0),
    ("a tree built and not tested fails when it did not build",
     [("release", "0", files["green"]), ("fuzz", "build", "-")],
     ["3 passed, 0 failed", "tests: release 3/3, fuzz did not build failed"], 1),
    ("ctest failing without a failed test is not a pass",
     [("release", "8", files["green"])],
     ["3 passed, 0 failed", "tests: release 3/3 (ctest status 8) failed"], 1),
    ("no results file",
     [("release", "8", absent)],
     ["0 passed, 0 failed", "tests: release wrote no test results (ctest status 8) failed"], 1),
    ("a torn results file",
     [("release", "0", files["torn"])],
     ["0 passed, 0 failed", "tests: release wrote no test results (ctest status 0) failed"], 1),
    ("many failures: ten names and a count",
     [("asan", "8", files["many red"])],
     ["0 passed, 12 failed",
      "tests: asan 0/12 (failed: " + ", ".join(f"t{i}" for i in range(10)) + " and 2 more) failed"], 1),
    ("names come back unescaped",
     [("release", "8", files["amp"])],
     ["0 passed, 1 failed", "tests: release 0/1 (failed: a&b) failed"], 1),
]
# The table runs in this process; the script runs as a program below.
loader = importlib.machinery.SourceFileLoader("test_verdict_script", VERDICT)
verdict = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
loader.exec_module(verdict)
for name, trees, lines, status in cases:
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        returned = verdict.main([field for tree in trees for field in tree])
    equal(name + ": lines", printed.getvalue().splitlines(), lines)
    equal(name + ": status", returned, status)

proc = subprocess.run([sys.executable, VERDICT, "release", "0"], capture_output=True, text=True, timeout=30)
equal("arguments not in threes: status", proc.returncode, 2)
check("arguments not in threes: usage", "NAME STATUS JUNIT" in proc.stderr, proc.stderr)

# scripts/test itself, in a copy of its folder where the builds, the set-up
# and ctest are stand-ins: each tree is built and tested even when an earlier
# one fails, JOBS reaches ctest and the builds, and the verdict ends the run.
STUB_CTEST = r"""#!/usr/bin/env bash
tree= junit=
args=("$@")
for ((i = 0; i < $#; i++)); do
  case ${args[i]} in
    --test-dir) tree=$(basename "${args[i+1]}") ;;
    --output-junit) junit=${args[i+1]} ;;
  esac
done
echo "ctest $tree $*" >> "$STUB_LOG"
status=run inner= code=0
for failing in ${STUB_FAIL_TESTS:-}; do
  [ "$failing" = "$tree" ] && { status=fail; inner='<failure message=""/>'; code=8; }
done
printf '<testsuite><testcase name="%s.t" status="run"/><testcase name="%s.u" status="%s">%s</testcase></testsuite>' \
  "$tree" "$tree" "$status" "$inner" > "$junit"
exit $code
"""
STUB_BUILD = r"""#!/usr/bin/env bash
echo "build $* jobs=${JOBS:-unset}" >> "$STUB_LOG"
mkdir -p "$1"
for tree in ${STUB_FAIL_BUILDS:-}; do [ "$tree" = "$1" ] && exit 1; done
exit 0
"""
STUB_CMAKE = r"""#!/usr/bin/env bash
echo "cmake $*" >> "$STUB_LOG"
for arg in "$@"; do [ "$arg" = build-tsan ] && mkdir -p build-tsan; done
exit 0
"""


def executable(path, text):
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


def run_script(fail_builds="", fail_tests="", jobs=None, includes_status=0):
    root = tempfile.mkdtemp(dir=scratch)
    os.mkdir(os.path.join(root, "scripts"))
    for name in ("test", "test_verdict"):
        shutil.copy(os.path.join(REPO, "scripts", name), os.path.join(root, "scripts", name))
    executable(os.path.join(root, "scripts", "build"), STUB_BUILD)
    executable(os.path.join(root, "scripts", "check_includes"), f"#!/bin/sh\nexit {includes_status}\n")
    executable(os.path.join(root, "scripts", "setup"), "#!/bin/sh\nexit 0\n")
    bin_dir = os.path.join(root, "bin")
    os.mkdir(bin_dir)
    executable(os.path.join(bin_dir, "ctest"), STUB_CTEST)
    executable(os.path.join(bin_dir, "cmake"), STUB_CMAKE)
    log = os.path.join(root, "log")
    env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"], STUB_LOG=log,
               STUB_FAIL_BUILDS=fail_builds, STUB_FAIL_TESTS=fail_tests)
    env.pop("JOBS", None)
    if jobs is not None:
        env["JOBS"] = jobs
    proc = subprocess.run(["bash", os.path.join(root, "scripts", "test")], capture_output=True, text=True,
                          env=env, cwd=root, timeout=60)
    entries = []
    if os.path.exists(log):
        with open(log, encoding="utf-8") as text:
            entries = text.read().splitlines()
    return proc, entries


proc, log = run_script(jobs="3")
lines = proc.stdout.splitlines()
equal("all green: status", proc.returncode, 0)
equal("all green: the closing lines", lines[-2:],
      ["6 passed, 0 failed", "tests: release 2/2, asan 2/2, tsan 2/2, fuzz built passed"])
check("all green: says first what it builds, how long and how much disk",
      lines[0].startswith("scripts/test: builds and tests three trees, then builds a fourth, 3 jobs")
      and any("minutes" in line for line in lines[:8]) and any("GB" in line for line in lines[:8]), lines[:8])
equal("all green: each tree tested in turn", [entry.split()[1] for entry in log if entry.startswith("ctest")],
      ["build", "build-asan", "build-tsan"])
check("JOBS reaches ctest and the builds",
      all("--parallel 3" in entry for entry in log if entry.startswith("ctest build ") or entry.startswith("ctest build-asan"))
      and all(entry.endswith("jobs=3") for entry in log if entry.startswith("build ")), log)
# The ThreadSanitizer tree: the tests labelled tsan, and what they need, in
# the script and in the recipe of docs/development.md alike.
with open(os.path.join(REPO, "docs", "development.md"), encoding="utf-8") as page:
    recipe = [line for line in page.read().splitlines() if "build-tsan" in line and not line.startswith("|")]
tsan_runs = [entry for entry in log if entry.startswith("ctest build-tsan")]
tsan_builds = [entry for entry in log if entry.startswith("build build-tsan ")]
check("the ThreadSanitizer run: the tests labelled tsan",
      len(tsan_runs) == 1 and " -L tsan " in tsan_runs[0] + " " and " -R " not in tsan_runs[0], tsan_runs)
check("the ThreadSanitizer build: what those tests need",
      len(tsan_builds) == 1 and "--target tsan_targets" in tsan_builds[0], tsan_builds)
check("the recipe in docs/development.md: the same build and the same label",
      any("--target tsan_targets" in line for line in recipe)
      and any(line.startswith("TSAN_OPTIONS=") and line.endswith(" -L tsan") for line in recipe), recipe)

# The clang tree is the one docs/development.md configures for fuzzing, and
# builds the binary beside the fuzz targets, so that clang compiles every
# source file.
with open(os.path.join(REPO, "docs", "development.md"), encoding="utf-8") as page:
    documented = [line.split()[7:] for line in page.read().splitlines()
                  if line.startswith("cmake -S . -B build-fuzz -G Ninja ")]
fuzz_builds = [entry.split()[1:-1] for entry in log if entry.startswith("build build-fuzz ")]
equal("the clang fuzz tree: configured as the documentation gives it",
      [[arg for arg in build if arg.startswith("-D")] for build in fuzz_builds], documented)
check("the clang fuzz tree: the binary and the fuzz targets",
      len(fuzz_builds) == 1 and "tarnwick" in fuzz_builds[0] and "fuzz_targets" in fuzz_builds[0], fuzz_builds)

proc, log = run_script(fail_builds="build-fuzz")
equal("the clang build fails: the verdict", (proc.returncode, proc.stdout.splitlines()[-1]),
      (1, "tests: release 2/2, asan 2/2, tsan 2/2, fuzz did not build failed"))

proc, log = run_script(fail_tests="build")
equal("release red: status", proc.returncode, 1)
equal("release red: the later trees still run", [entry.split()[1] for entry in log if entry.startswith("ctest")],
      ["build", "build-asan", "build-tsan"])
equal("release red: the verdict", proc.stdout.splitlines()[-1],
      "tests: release 1/2 (failed: build.u), asan 2/2, tsan 2/2, fuzz built failed")

proc, log = run_script(fail_builds="build-asan")
equal("asan build fails: status", proc.returncode, 1)
equal("asan build fails: its tests are not run, the others are",
      [entry.split()[1] for entry in log if entry.startswith("ctest")], ["build", "build-tsan"])
equal("asan build fails: the verdict", proc.stdout.splitlines()[-1],
      "tests: release 2/2, asan did not build, tsan 2/2, fuzz built failed")

proc, log = run_script(includes_status=1)
equal("a room's includes out of bounds: nothing built or tested", (proc.returncode, log), (1, []))
equal("a room's includes out of bounds: the verdict", proc.stdout.splitlines()[-1],
      "tests: none run (scripts/check_includes failed)")

proc, log = run_script()
nproc = subprocess.run(["nproc"], capture_output=True, text=True).stdout.strip()
check("without JOBS, one job a CPU", f"{nproc} jobs" in proc.stdout.splitlines()[0], proc.stdout.splitlines()[:1])

shutil.rmtree(scratch, ignore_errors=True)
finish()
