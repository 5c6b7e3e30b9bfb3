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

finish()
