"""inspect --regex: the matches of every scope in JSON (read by python's json)
and in text, the limit warning, and a bad pattern refused at the command line."""
from tw import run, equal, check, fixture, parse_json, finish

message = fixture("analysis", "invoice.eml")
patterns = ("--regex", "[0-9]+-[0-9]+", "--regex", "invoice [0-9]+", "--regex", "<b>[^<]*",
            "--regex", "f\u00fcr", "--regex-ignore-case", "--regex-scope", "all")


def match(pattern, scope, part, header, offset, value):
    return {"pattern": pattern, "scope": scope, "part_id": part, "header_name": header,
            "offset": offset, "length": len(value.encode("utf-8")), "value": value}


expected_matches = [
    match("[0-9]+-[0-9]+", "text", "1", "", 24, "555-0100"),
    match("[0-9]+-[0-9]+", "text", "1", "", 36, "555-0199"),
    match("invoice [0-9]+", "text", "1", "", 0, "Invoice 42"),
    match("<b>[^<]*", "html", "2", "", 11, "<b>42"),
    match("invoice [0-9]+", "header", "", "Subject", 0, "Invoice 42"),
    match("f\u00fcr", "header", "", "Subject", 11, "f\u00fcr"),
]

status, out, err = run("inspect", "--format", "json", *patterns, message)
equal("json status", (status, err), (0, b""))
record = parse_json("json", out)
if record is not None:
    analysis = record["analysis"]
    equal("json matches", analysis["regex_matches"], expected_matches)
    equal("json flags", (analysis["regex_truncated"], analysis["warnings"], analysis["authentication_enabled"],
                         analysis["html_parts"], analysis["calendar_parts"]), (False, [], False, [], []))

# The match cap is per message: two of six, the flag and the warning once.
status, out, err = run("inspect", "--format", "json", "--max-regex-matches", "2", *patterns, message)
record = parse_json("json capped", out)
if record is not None:
    analysis = record["analysis"]
    equal("json capped matches", analysis["regex_matches"], expected_matches[:2])
    equal("json capped flags", (analysis["regex_truncated"], analysis["warnings"]),
          (True, ["Regex extraction reached a configured input, match, or execution-step limit"]))

status, out, err = run("inspect", "--max-regex-matches", "5", *patterns, message)
equal("text status", (status, err), (0, b""))
text = out.decode("utf-8")
tail = text[text.find("Structured analysis:"):]
equal("text analysis", tail,
      "Structured analysis:\n"
      "  HTML links: 0\n"
      "  HTML images: 0\n"
      "  Calendar events: 0\n"
      "  Regex matches: 5\n"
      "  Regex [0-9]+-[0-9]+ [text] offset=24 length=8: 555-0100\n"
      "  Regex [0-9]+-[0-9]+ [text] offset=36 length=8: 555-0199\n"
      "  Regex invoice [0-9]+ [text] offset=0 length=10: Invoice 42\n"
      "  Regex <b>[^<]* [html] offset=11 length=5: <b>42\n"
      "  Regex invoice [0-9]+ [header] offset=0 length=10: Invoice 42\n"
      "  Warning: Regex extraction reached a configured input, match, or execution-step limit\n")

# The cap cuts within one search: ten matches in one part, five kept, the
# cut flagged and warned; five matches under a cap of five are not a cut.
for count, cut in ((10, True), (5, False)):
    single = b"Subject: s\nContent-Type: text/plain\n\n" + b"a " * count + b"\n"
    status, out, err = run("inspect", "--format", "json", "--regex", "a", "--max-regex-matches", "5", "-",
                           stdin=single)
    record = parse_json(f"json cut of {count}", out)
    if record is not None:
        analysis = record["analysis"]
        warnings = ["Regex extraction reached a configured input, match, or execution-step limit"] if cut else []
        equal(f"json cut of {count}", (len(analysis["regex_matches"]), analysis["regex_truncated"],
                                       analysis["warnings"]), (5, cut, warnings))

# Two matches under a cap of two are not a cut when what is searched after
# them (a later part, the header scan of scope all, a later pattern) holds no
# other match; one more there is.
def two_parts(subject, second):
    return (b"Subject: " + subject + b"\nContent-Type: multipart/mixed; boundary=b\n\n"
            b"--b\nContent-Type: text/plain\n\ninv 1 inv 2\n"
            b"--b\nContent-Type: text/plain\n\n" + second + b"\n--b--\n")


for name, subject, second, extra, cut in (
        ("later part", b"none", b"none", (), False),
        ("later part", b"none", b"inv 3", (), True),
        ("header scan", b"none", b"none", ("--regex-scope", "all"), False),
        ("header scan", b"inv 9", b"none", ("--regex-scope", "all"), True),
        ("later pattern", b"none", b"none", ("--regex", "zzz"), False),
        ("later pattern", b"none", b"none", ("--regex", "inv"), True)):
    status, out, err = run("inspect", "--format", "json", "--regex", "inv [0-9]", "--max-regex-matches", "2",
                           *extra, "-", stdin=two_parts(subject, second))
    record = parse_json(f"exactly two, {name}", out)
    if record is not None:
        analysis = record["analysis"]
        equal(f"exactly two, {name}, one more: {cut}",
              ([m["value"] for m in analysis["regex_matches"]], analysis["regex_truncated"], len(analysis["warnings"])),
              (["inv 1", "inv 2"], cut, 1 if cut else 0))

# A pattern outside the subset is a command-line error before any input is read.
status, out, err = run("inspect", "--regex", "ok", "--regex", "(a|aa)*b", "missing.eml")
equal("bad pattern", (status, out, err),
      (2, b"", b"tarnwick: Invalid --regex pattern: Unsupported bounded-regex syntax; grouping, alternation, "
               b"and counted repetition are not available in M3\nUse 'tarnwick help' for usage.\n"))

# An authentication switch alone runs the analysis and says so.
status, out, err = run("inspect", "--format", "json", "--secure-mail", message)
record = parse_json("json auth", out)
if record is not None:
    equal("json auth", (status, record["analysis"]["authentication_enabled"], record["analysis"]["regex_matches"]),
          (0, True, []))

# The HTML analysis and the regex scan of the same part go together.
status, out, err = run("inspect", "--format", "json", "--html-text", "--regex", "42", "--regex-scope", "html", message)
record = parse_json("html and regex", out)
if record is not None:
    analysis = record["analysis"]
    equal("html and regex", (status, [p["text"] for p in analysis["html_parts"]],
                             [(m["scope"], m["part_id"], m["value"]) for m in analysis["regex_matches"]]),
          (0, ["Invoice 42"], [("html", "2", "42")]))

finish()
