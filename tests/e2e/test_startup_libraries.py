"""Local runs do not load the libraries only remote work, the credential store
or signature checks need: none of them is linked, none is loaded by `inspect`,
and a missing libcurl is a clear error for the commands that need it."""
import os
import shutil
import subprocess

from tw import BIN, run, equal, check, finish, skip

SAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "samples", "welcome.eml")

# Library name stems that must never be NEEDED by the binary, nor loaded by a
# local run. Each is opened on first use by the feature that needs it.
LAZY_LIBRARIES = ["libcurl", "libsecret", "libglib", "libgobject", "libgio", "libcrypto"]


def matches(stem, name):
    return name.startswith(stem + ".") or name.startswith(stem + "-")

needed = subprocess.run(["readelf", "-d", BIN], capture_output=True, text=True, check=True).stdout
needed = [line.split("[", 1)[1].rstrip("]") for line in needed.splitlines() if "(NEEDED)" in line]
check("readelf lists the C library", any(name.startswith("libc.so") for name in needed), needed)
for stem in LAZY_LIBRARIES:
    check(f"{stem} is not NEEDED", not any(matches(stem, name) for name in needed), needed)


def loaded_libraries(*args):
    """The libraries the dynamic loader opened during one run (LD_DEBUG=libs)."""
    env = dict(os.environ, LD_DEBUG="libs")
    proc = subprocess.run([BIN, *args], capture_output=True, env=env, timeout=60)
    names = set()
    for line in proc.stderr.decode("utf-8", "replace").splitlines():
        if "find library=" in line:
            names.add(line.split("find library=", 1)[1].split(";", 1)[0].split(" [", 1)[0].strip())
    return proc.returncode, names


status, names = loaded_libraries("inspect", SAMPLE)
equal("inspect status", status, 0)
check("inspect loads the C library", any(n.startswith("libc.so") for n in names), names)
for stem in LAZY_LIBRARIES:
    check(f"inspect does not load {stem}", not any(matches(stem, n) for n in names), sorted(names))

# `version` names the remote backend, so it does load libcurl: the check
# above is not blind.
status, names = loaded_libraries("version")
equal("version status", status, 0)
check("version loads libcurl", "libcurl.so.4" in names, sorted(names))

# Without libcurl (hidden in a private mount namespace) local work goes on and
# the remote backend is a clear error. Needs root and unshare; skipped otherwise.
real = os.path.realpath("/usr/lib/x86_64-linux-gnu/libcurl.so.4")
if os.geteuid() == 0 and shutil.which("unshare") and os.path.exists(real):
    def without_libcurl(*args):
        script = 'mount --bind /dev/null "$0" && exec "$@"'
        proc = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, real, BIN, *args],
                              capture_output=True, timeout=60)
        return proc.returncode, proc.stdout, proc.stderr

    status, out, err = without_libcurl("inspect", SAMPLE)
    equal("inspect without libcurl", (status, err), (0, b""))
    check("inspect without libcurl writes its report", out.startswith(b"Tarnwick inspection report\n"), out[:60])
    status, out, err = without_libcurl("version")
    equal("version without libcurl", (status, err),
          (3, b"tarnwick: Remote mail requires libcurl (Debian package libcurl4)\n"))
    check("version without libcurl still writes the about text", b"Engine: Tarnwick" in out, out[-80:])
else:
    skip("hiding libcurl needs root and unshare")

finish()
