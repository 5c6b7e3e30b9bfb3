"""inspect --analyze, --css and the HTML and calendar switches: the analysis
objects in JSON (read by python's json) and in text, a bad selector failing
the record with its reason, and hostile markup staying bounded."""
from tw import run, equal, check, fixture, parse_json, parse_jsonl, finish

message = fixture("analysis", "invitation.eml")


def link(tag, attribute, target, text, alternate):
    return {"tag": tag, "attribute": attribute, "target": target, "text": text, "alternate_text": alternate}


def prop(component, name, value, parameters=()):
    return {"component": component, "name": name, "value": value,
            "parameters": [{"name": n, "value": v} for n, v in parameters]}


expected_html = {
    "part_id": "1",
    "text": "Plan \nReview & plan\nJoin here, or write.\ncaf\u00e9 <10> min",
    "truncated": False,
    "warnings": [],
    "links": [link("a", "href", "https://example.com/join?a=1&b=2", "here", "Join link"),
              link("a", "href", "mailto:ann@example.com", "write", "")],
    "images": [link("img", "src", "cid:logo", "", "Logo")],
    "selector_matches": [
        {"selector": "p.note", "tag": "p", "text": "Join here, or write.",
         "attributes": [{"name": "class", "value": "note lead"}]},
        {"selector": "[alt]", "tag": "img", "text": "",
         "attributes": [{"name": "src", "value": "cid:logo"}, {"name": "alt", "value": "Logo"}]},
    ],
}
expected_calendar = {
    "part_id": "2",
    "method": "REQUEST",
    "event_count": 1,
    "truncated": False,
    "warnings": [],
    "properties": [
        prop("vcalendar", "version", "2.0"),
        prop("vcalendar/vevent", "uid", "42@example.com"),
        prop("vcalendar/vevent", "summary", "Plan, review; decide"),
        prop("vcalendar/vevent", "description", "Line one\nLine two with a fold"),
        prop("vcalendar/vevent", "attendee", "mailto:bob@example.com",
             [("role", "REQ-PARTICIPANT"), ("cn", "\"Bob\"")]),
        prop("vcalendar/vevent/valarm", "trigger", "-PT15M"),
    ],
}

status, out, err = run("inspect", "--format", "json", "--analyze", "--css", "p.note", "--css", "[alt]", message)
equal("json status", (status, err), (0, b""))
record = parse_json("json", out)
if record is not None:
    analysis = record["analysis"]
    equal("json html", analysis["html_parts"], [expected_html])
    equal("json calendar", analysis["calendar_parts"], [expected_calendar])
    equal("json totals", (analysis["html_link_count"], analysis["html_image_count"],
                          analysis["calendar_event_count"], analysis["warnings"]), (2, 1, 1, []))

# Each switch alone: --html-text keeps only the text, --html-links only the inventory.
status, out, err = run("inspect", "--format", "jsonl", "--html-text", message)
records = parse_jsonl("html-text", out)
if records and records[0] is not None:
    part = records[0]["analysis"]["html_parts"][0]
    equal("html-text only", (status, part["text"], part["links"], part["selector_matches"],
                             records[0]["analysis"]["calendar_parts"]),
          (0, expected_html["text"], [], [], []))
status, out, err = run("inspect", "--format", "json", "--html-links", "--calendar", message)
record = parse_json("html-links", out)
if record is not None:
    part = record["analysis"]["html_parts"][0]
    equal("html-links", (status, part["text"], part["links"], part["images"]),
          (0, "", expected_html["links"], expected_html["images"]))
    equal("calendar", record["analysis"]["calendar_parts"], [expected_calendar])

# The text report.
status, out, err = run("inspect", "--analyze", "--css", "p.note", message)
text = out.decode("utf-8")
check("text status", status == 0 and err == b"", (status, err))
for line in ("  HTML links: 2\n", "  HTML images: 1\n", "  Calendar events: 1\n",
             "    Link: https://example.com/join?a=1&b=2\n", "    Image: cid:logo alt=Logo\n",
             "    CSS p.note -> <p> Join here, or write.\n",
             "  Calendar part 2: method=REQUEST, events=1\n",
             "    vcalendar/vevent/summary: Plan, review; decide\n",
             "    vcalendar/vevent/valarm/trigger: -PT15M\n"):
    check("text line " + line.strip(), line in text, text)

# A selector outside the supported form fails every record with its reason.
status, out, err = run("inspect", "--format", "json", "--css", "div p", message)
equal("bad selector", (status, err),
      (3, b"tarnwick: Unsupported CSS selector syntax; M3 supports one simple selector without combinators "
          b"or pseudo-classes: div p\n"))
status, out, err = run("inspect", "--format", "json", "--css", "", "--continue-on-error", message)
record = parse_json("empty selector", out)
if record is not None:
    equal("empty selector record", (status, record["record_type"], record["error"]),
          (3, "error", "CSS selector cannot be empty"))

# Hostile markup: 100,000 open elements over 600 KB of text, and 1 MB of '&'.
hostile = (b"Content-Type: text/html\r\n\r\n" + b"<b>" * 100000 + b"text " * 120000 + b"\r\n")
status, out, err = run("inspect", "--format", "json", "--html-text", "--css", "b",
                       "--max-presentation-bytes", "2000000", "-", stdin=hostile)
record = parse_json("hostile", out)
if record is not None:
    part = record["analysis"]["html_parts"][0]
    matches = part["selector_matches"]
    kept = sum(len(m["text"]) for m in matches)
    equal("hostile", (status, len(part["text"]), len(matches), part["truncated"], kept),
          (0, 599999, 100000, True, 8388608))
status, out, err = run("inspect", "--format", "json", "--html-text", "-",
                       stdin=b"Content-Type: text/html\r\n\r\n" + b"&" * 1000000)
record = parse_json("ampersands", out)
if record is not None:
    equal("ampersands", (status, record["analysis"]["html_parts"][0]["text"]), (0, "&" * 1000000))

# Every cut of the HTML and calendar analyses marks its part truncated and
# says so once, and link texts do not depend on --css.
element_text_cut = "HTML element text exceeds configured limit; later element texts were cut"
depth_cut = "Calendar component depth exceeds limit of 64; deeper components were left out of the path"
path_cut = "Calendar component path exceeds limit of 1024 bytes; longer paths were cut"
paths_cut = "Calendar component paths exceed configured limit; later component paths were cut"


def analysed_part(name, media_type, body, *options):
    message = b"Content-Type: " + media_type + b"\r\n\r\n" + body
    status, out, err = run("inspect", "--format", "json", *options, "-", stdin=message)
    record = parse_json(name, out)
    check(name + " status", status == 0 and err == b"", (status, err))
    if record is None:
        return None
    key = "html_parts" if media_type == b"text/html" else "calendar_parts"
    return record["analysis"][key][0]


def texts(entries):
    return [entry["text"] for entry in entries]


calendar_properties = b"A:1\nB:2\nC:3\n"
long_event = b"BEGIN:" + b"v" * 20 + b"\n" + calendar_properties
cut_cases = [
    ("match texts", b"text/html", b"<b><b><b><b>abcdefghij", ("--css", "b", "--max-html-bytes", "22"),
     element_text_cut),
    ("link and match texts", b"text/html", b"<a href=1><a href=2><a href=3>" + b"y" * 25,
     ("--html-links", "--css", "a", "--max-html-bytes", "55"), element_text_cut),
    ("calendar depth", b"text/calendar", b"BEGIN:c\n" * 65 + calendar_properties, ("--calendar",), depth_cut),
    ("calendar path", b"text/calendar", b"BEGIN:" + b"w" * 1025 + b"\n" + calendar_properties, ("--calendar",),
     path_cut),
    ("calendar paths in total", b"text/calendar", long_event,
     ("--calendar", "--max-calendar-bytes", str(len(long_event))), paths_cut),
]
for name, media_type, body, options, warning in cut_cases:
    part = analysed_part(name, media_type, body, *options)
    if part is not None:
        equal(name, (part["truncated"], part["warnings"]), (True, [warning]))

part = analysed_part("match texts cut", b"text/html", b"<b><b><b><b>abcdefghij", "--css", "b", "--max-html-bytes", "22")
if part is not None:
    equal("match texts cut", texts(part["selector_matches"]), ["abcdefghij", "abcdefghij", "ab", ""])
body = b"<b><b><a href=1>abcdefghij"
alone = analysed_part("links alone", b"text/html", body, "--html-links", "--max-html-bytes", "26")
with_css = analysed_part("links with css", b"text/html", body, "--html-links", "--css", "b", "--css", "a",
                         "--max-html-bytes", "26")
if alone is not None and with_css is not None:
    equal("links alone", (texts(alone["links"]), alone["truncated"], alone["warnings"]), (["abcdefghij"], False, []))
    equal("links with css", (texts(with_css["links"]), texts(with_css["selector_matches"]), with_css["warnings"]),
          (["abcdefghij"], ["abcdefghij", "abcdefghij", "abcdef"], [element_text_cut]))

finish()
