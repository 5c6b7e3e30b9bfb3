"""The command line as a user meets it: statuses, error lines, help and version."""
from tw import run, equal, check, finish

HINT = b"Use 'tarnwick help' for usage.\n"

# No arguments and the help words print the usage text with status 0.
status, out, err = run()
equal("no arguments status", status, 0)
check("no arguments usage", out.startswith(b"Tarnwick - RFC 5322, MIME, local-store, and remote-mail inspection tool\n"), out[:80])
equal("no arguments stderr", err, b"")
for word in ("help", "-h", "--help"):
    s, o, e = run(word)
    equal(word + " same usage", (s, o, e), (0, out, b""))

status, out, err = run("version")
equal("version status", status, 0)
check("version names libcurl", b"libcurl/" in out or b"libcurl (unknown version)" in out, out)

# Command-line errors: the message, the usage hint, status 2, nothing on stdout.
cases = [
    (("frobnicate",), b"tarnwick: Unknown command: frobnicate\n" + HINT),
    (("help", "extra"), b"tarnwick: The help command takes no arguments\n" + HINT),
    (("credential",), b"tarnwick: credential requires status, store, or delete\n" + HINT),
]
for args, expected in cases:
    s, o, e = run(*args)
    equal("error " + " ".join(args), (s, o, e), (2, b"", expected))

# A report that cannot be written is a failure, not a success.
with open("/dev/full", "wb") as full:
    s, _, e = run("help", stdout=full)
equal("help to a full device", (s, e), (3, b"tarnwick: Failed while writing standard output\n"))

finish()
