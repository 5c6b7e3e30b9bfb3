#!/usr/bin/env python3
"""Writes a synthetic mailbox of the size asked for, the same bytes for the
same seed and size on every run and machine, for the tests and benchmarks.

Usage: gen_mail.py OUT.mbox [TARGET_MB] [--maildir DIR] [--seed N]

TARGET_MB (default 100, fractions allowed) is where it stops: messages are
added until the mbox holds at least that many megabytes (10^6 bytes).
--maildir DIR also writes each message, unescaped, as a file of DIR/cur
(DIR/new and DIR/tmp are made empty), named so that path order is message
order. The mbox is mboxrd: a body line that starts with any number of ">"
and then "From " gets one more ">". Lines end in LF; every record ends with
an empty line before the next separator line.

What the mailbox holds, by share of messages:
  27%  plain text: us-ascii 7bit, UTF-8 8bit or UTF-8 quoted-printable, with
       quoted replies, a signature and body lines that begin "From " or
       ">From "
  22%  multipart/alternative: text/plain and text/html, each in UTF-8,
       ISO-8859-1 or Windows-1252, quoted-printable or 8bit
  28%  multipart/mixed with one to three attachments: PDF, PNG and binary
       in base64, CSV and text logs in quoted-printable; names plain, as
       RFC 2047 encoded words or as RFC 2231 values (one split in two)
   6%  multipart/related: HTML with an inline image by Content-ID
  12%  a forward: text and a message/rfc822 part that holds a whole message
       (itself multipart, sometimes with an attachment or one more
       forwarded message inside)
   5%  a meeting invitation: text/plain and text/calendar (METHOD:REQUEST)
Subjects and display names are RFC 2047 encoded words (B and Q, UTF-8 and
ISO-8859-1), some folded across lines. Attachments are mostly a few KB to
tens of KB, one in thirty a few hundred KB.
"""
import base64
import binascii
import os
import random
import sys

ASCII_WORDS = (
    "the of and to in is for on that with as by at from this be are or an it not we have will your "
    "meeting budget quarter report invoice draft review schedule project update contract shipment "
    "order account payment reminder agenda minutes proposal release deadline customer server backup "
    "travel expenses approval office holiday training team figures forecast ticket support").split()
UTF8_WORDS = ["Grüße", "Café", "naïve", "Übersicht", "Ærøskøbing", "façade", "Zürich", "smörgåsbord",
              "€ 1.234,56", "日本語のテキスト", "Привет", "ελληνικά", "📎 Anhang", "crème brûlée", "İstanbul"]
LATIN1_WORDS = ["Grüße", "Café", "naïve", "Übersicht", "façade", "Zürich", "señor", "Ærø", "déjà vu"]
CP1252_WORDS = ["“quoted”", "‘single’", "– dash —", "€ 20", "… etc", "™", "Œuvre", "•"]
PEOPLE = [("Alice Example", "alice"), ("Bob Müller", "bob.mueller"), ("Carol O'Brien", "carol"),
          ("Dave Ñúñez", "dnunez"), ("Eve Łukasiewicz", "eve"), ("Frank Zhang", "fzhang"),
          ("Grace Hopper", "grace"), ("Håkon Ødegård", "hakon"), ("Ines Ibáñez", "ines"),
          ("Jun Tanaka 田中", "jun")]
DOMAINS = ["example.com", "example.org", "example.net", "mail.example.com", "lists.example.org",
           "corp.example", "shop.example"]
MAILERS = ["Synthetic Mail 4.2", "ExampleMailer/7.0 (Linux)", "Webmail 2024.1", "Outbox 16.0.1"]
DAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]


class Writer:
    """One message at a time from one seeded generator: every choice is
    drawn from `rng` in a fixed order, so the bytes depend on the seed and
    the message number alone."""

    def __init__(self, seed):
        self.rng = random.Random(seed)

    # Text ------------------------------------------------------------------

    def words(self, n, extra=None, share=0.0):
        rng = self.rng
        out = []
        for _ in range(n):
            if extra and rng.random() < share:
                out.append(rng.choice(extra))
            else:
                out.append(rng.choice(ASCII_WORDS))
        return " ".join(out)

    def paragraphs(self, extra=None, count=None):
        rng = self.rng
        paras = []
        for _ in range(count or rng.randint(1, 5)):
            lines = [self.words(rng.randint(7, 13), extra, 0.12) for _ in range(rng.randint(1, 6))]
            paras.append("\n".join(lines))
        return paras

    def plain_text(self, extra=None):
        """Prose with a quoted reply, lines that begin "From " and a signature."""
        rng = self.rng
        paras = self.paragraphs(extra)
        if rng.random() < 0.35:
            paras.append("From the %s team: %s" % (rng.choice(ASCII_WORDS), self.words(6)))
        if rng.random() < 0.4:
            quoted = ["> " + self.words(rng.randint(5, 11), extra, 0.1) for _ in range(rng.randint(2, 8))]
            if rng.random() < 0.3:
                quoted.insert(1, ">From an earlier message")
            paras.append("On %s, %s wrote:\n%s" % (self.date(), rng.choice(PEOPLE)[0], "\n".join(quoted)))
        paras.append("-- \n%s\n%s" % (rng.choice(PEOPLE)[0], self.words(4)))
        return "\n\n".join(paras) + "\n"

    def html_of(self, text, cid=None):
        rng = self.rng
        body = []
        for para in text.split("\n\n"):
            escaped = para.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            body.append("<p>%s</p>" % escaped.replace("\n", "<br>\n"))
        if rng.random() < 0.5:
            body.append('<p><a href="https://www.%s/%s?id=%d">%s</a></p>'
                        % (rng.choice(DOMAINS), rng.choice(ASCII_WORDS), rng.randrange(10 ** 6), self.words(3)))
        if cid:
            body.append('<p><img src="cid:%s" alt="%s" width="120" height="40"></p>' % (cid, self.words(2)))
        return ('<!DOCTYPE html>\n<html><head>\n'
                '<style>body{font-family:sans-serif} p{margin:0 0 1em}</style></head>\n'
                '<body>\n%s\n</body></html>\n' % "\n".join(body))

    # Headers ---------------------------------------------------------------

    def date(self):
        rng = self.rng
        return "%s, %d %s 2024 %02d:%02d:%02d %s" % (
            rng.choice(DAYS), rng.randint(1, 28), rng.choice(MONTHS), rng.randrange(24), rng.randrange(60),
            rng.randrange(60), rng.choice(["+0000", "+0100", "-0500", "+0530", "+0900"]))

    def encoded_word(self, text, charset=None, kind=None):
        rng = self.rng
        charset = charset or rng.choice(["UTF-8", "UTF-8", "ISO-8859-1"])
        try:
            raw = text.encode("utf-8" if charset == "UTF-8" else "iso-8859-1")
        except UnicodeEncodeError:
            charset, raw = "UTF-8", text.encode("utf-8")
        kind = kind or rng.choice("BQ")
        if kind == "B":
            return "=?%s?B?%s?=" % (charset, base64.b64encode(raw).decode("ascii"))
        encoded = "".join("_" if b == 0x20 else chr(b) if chr(b).isalnum() and b < 0x80 else "=%02X" % b
                          for b in raw)
        return "=?%s?Q?%s?=" % (charset, encoded)

    def mailbox(self):
        rng = self.rng
        name, local = rng.choice(PEOPLE)
        address = "%s@%s" % (local, rng.choice(DOMAINS))
        if name.isascii():
            return ('"%s" <%s>' if "'" in name else "%s <%s>") % (name, address)
        return "%s <%s>" % (self.encoded_word(name), address)

    def subject(self, index):
        rng = self.rng
        r = rng.random()
        prefix = rng.choice(["", "", "Re: ", "Fwd: ", "AW: "])
        if r < 0.35:
            return "%s%s %d" % (prefix, self.words(rng.randint(3, 8)).capitalize(), index)
        if r < 0.65:
            return "%s%s %d" % (prefix, self.encoded_word(rng.choice(UTF8_WORDS) + " " + self.words(3)), index)
        if r < 0.8:
            return "%s%s %d" % (prefix, self.encoded_word(rng.choice(LATIN1_WORDS) + " " + self.words(2),
                                                          "ISO-8859-1", "Q"), index)
        # Two encoded words on two lines: the fold between them is not text.
        return "%s%s\n %s #%d" % (prefix, self.encoded_word(rng.choice(UTF8_WORDS) + " ", "UTF-8", "B"),
                                  self.encoded_word(self.words(2) + " " + rng.choice(UTF8_WORDS), "UTF-8", "Q"),
                                  index)

    def headers(self, index, outer=True):
        rng = self.rng
        sender_domain = rng.choice(DOMAINS)
        lines = []
        if outer:
            lines.append("Return-Path: <bounce+%d@%s>" % (index, sender_domain))
            for hop in range(rng.randint(1, 3)):
                lines.append("Received: from mx%d.%s (mx%d.%s [198.51.100.%d])\n\tby mail.example.com "
                             "(Postfix) with ESMTPS id %08X\n\tfor <user@example.com>; %s"
                             % (hop, sender_domain, hop, sender_domain, rng.randint(1, 254),
                                rng.getrandbits(32), self.date()))
            verdict = rng.choice(["pass", "pass", "pass", "fail", "softfail", "none"])
            lines.append("Authentication-Results: mail.example.com;\n spf=%s smtp.mailfrom=%s;\n"
                         " dkim=%s header.d=%s header.s=s%d;\n dmarc=%s header.from=%s"
                         % (verdict, sender_domain, rng.choice(["pass", "fail", "none"]), sender_domain,
                            rng.randint(1, 3), verdict if verdict in ("pass", "fail") else "none", sender_domain))
            if rng.random() < 0.3:
                lines.append("Received-SPF: %s (mail.example.com: domain of %s designates 198.51.100.7 "
                             "as permitted sender)" % (verdict, sender_domain))
        lines.append("From: " + self.mailbox())
        lines.append("To: " + ",\n    ".join(self.mailbox() for _ in range(rng.randint(1, 3))))
        if rng.random() < 0.25:
            lines.append("Cc: " + self.mailbox())
        if rng.random() < 0.15:
            lines.append("Reply-To: " + self.mailbox())
        lines.append("Date: " + self.date())
        lines.append("Message-ID: <%d.%016x@%s>" % (index, rng.getrandbits(64), sender_domain))
        if rng.random() < 0.3:
            reference = "<%016x@%s>" % (rng.getrandbits(64), rng.choice(DOMAINS))
            lines.append("In-Reply-To: " + reference)
            lines.append("References: " + reference)
        lines.append("Subject: " + self.subject(index))
        if rng.random() < 0.5:
            lines.append("X-Mailer: " + rng.choice(MAILERS))
        if outer and rng.random() < 0.15:
            lines.append("List-Id: %s list <%s.lists.example.org>" % (self.words(1), rng.choice(ASCII_WORDS)))
        lines.append("MIME-Version: 1.0")
        return "\n".join(lines).encode("ascii")

    # Parts -----------------------------------------------------------------

    def boundary(self, tag):
        return "%s_%012x" % (tag, self.rng.getrandbits(48))

    def text_part(self, text, subtype="plain"):
        """A text leaf in a charset and encoding drawn here: its head and body."""
        rng = self.rng
        charset = rng.choice(["utf-8", "utf-8", "iso-8859-1", "windows-1252"])
        try:
            raw = text.encode(charset)
        except UnicodeEncodeError:
            charset, raw = "utf-8", text.encode("utf-8")
        if raw.isascii() and rng.random() < 0.5:
            charset, encoding, body = "us-ascii", "7bit", raw
        elif rng.random() < 0.6:
            encoding, body = "quoted-printable", qp(raw)
        else:
            encoding, body = "8bit", raw
        head = "Content-Type: text/%s; charset=%s\nContent-Transfer-Encoding: %s" % (subtype, charset, encoding)
        return head.encode("ascii"), body

    def file_name(self, stem, extension):
        """A Content-Type name and a Content-Disposition filename, in one of
        the ways mailers write them."""
        rng = self.rng
        r = rng.random()
        if r < 0.5:
            name = "%s-%d.%s" % (stem, rng.randrange(1000), extension)
            return '; name="%s"' % name, '; filename="%s"' % name
        fancy = "%s %s.%s" % (rng.choice(UTF8_WORDS), stem, extension)
        if r < 0.7:
            word = self.encoded_word(fancy, "UTF-8", "B")
            return '; name="%s"' % word, '; filename="%s"' % word
        value = percent(fancy)
        if r < 0.9:
            return "", ";\n filename*=UTF-8''%s" % value
        cut = len(value) // 2
        while "%" in value[max(0, cut - 2):cut]:  # never inside a %XX escape
            cut += 1
        return "", ";\n filename*0*=UTF-8''%s;\n filename*1*=%s" % (value[:cut], value[cut:])

    def attachment_size(self):
        rng = self.rng
        r = rng.random()
        if r < 0.75:
            return rng.randint(1500, 30000)
        if r < 0.967:
            return rng.randint(30000, 100000)
        return rng.randint(150000, 500000)

    def attachment(self):
        rng = self.rng
        r = rng.random()
        size = self.attachment_size()
        if r < 0.3:
            kind, extension, magic = "application/pdf", "pdf", b"%PDF-1.5\n%\xe2\xe3\xcf\xd3\n"
        elif r < 0.5:
            kind, extension, magic = "image/png", "png", b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR"
        elif r < 0.65:
            kind, extension, magic = "application/octet-stream", "bin", b""
        elif r < 0.85:
            return self.qp_attachment("text/csv", "csv", self.csv(size // 3))
        else:
            return self.qp_attachment("text/plain", "log", self.log(size // 3))
        type_name, disposition_name = self.file_name(rng.choice(["report", "scan", "photo", "data", "summary"]),
                                                     extension)
        head = ("Content-Type: %s%s\nContent-Transfer-Encoding: base64\nContent-Disposition: attachment%s"
                % (kind, type_name, disposition_name))
        return head.encode("ascii"), b64(magic + rng.randbytes(max(0, size - len(magic))))

    def qp_attachment(self, kind, extension, text):
        type_name, disposition_name = self.file_name(self.rng.choice(["export", "figures", "server"]), extension)
        head = ("Content-Type: %s; charset=utf-8%s\nContent-Transfer-Encoding: quoted-printable\n"
                "Content-Disposition: attachment%s" % (kind, type_name, disposition_name))
        return head.encode("ascii"), qp(text.encode("utf-8"))

    def csv(self, size):
        rng = self.rng
        rows = ["id;name;city;amount;note"]
        total = 0
        while total < size:
            row = "%d;%s;%s;%d,%02d;%s" % (rng.randrange(10 ** 6), rng.choice(PEOPLE)[0], rng.choice(UTF8_WORDS),
                                          rng.randrange(10 ** 5), rng.randrange(100),
                                          self.words(rng.randint(2, 24), UTF8_WORDS, 0.2))
            if rng.random() < 0.1:
                row += "  "  # trailing blanks, which quoted-printable must keep
            rows.append(row)
            total += len(row) + 1
        return "\n".join(rows) + "\n"

    def log(self, size):
        rng = self.rng
        lines = []
        total = 0
        while total < size:
            line = "2024-%02d-%02dT%02d:%02d:%02d.%03dZ %s key=value=%d %s" % (
                rng.randint(1, 12), rng.randint(1, 28), rng.randrange(24), rng.randrange(60), rng.randrange(60),
                rng.randrange(1000), rng.choice(["INFO", "WARN", "ERROR", "DEBUG"]), rng.randrange(10 ** 4),
                self.words(rng.randint(3, 30)))
            lines.append(line)
            total += len(line) + 1
        return "\n".join(lines) + "\n"

    def calendar(self):
        rng = self.rng
        start = "2024%02d%02dT%02d0000Z" % (rng.randint(1, 12), rng.randint(1, 28), rng.randint(7, 17))
        attendees = "".join("ATTENDEE;CN=%s;ROLE=REQ-PARTICIPANT;RSVP=TRUE:mailto:%s@%s\n"
                            % (name, local, rng.choice(DOMAINS)) for name, local in rng.sample(PEOPLE, 3))
        return ("BEGIN:VCALENDAR\nPRODID:-//Synthetic//Calendar 1.0//EN\nVERSION:2.0\nMETHOD:REQUEST\n"
                "BEGIN:VEVENT\nUID:%016x@example.com\nDTSTAMP:20240101T090000Z\nDTSTART:%s\n"
                "DURATION:PT1H\nSUMMARY:%s\nLOCATION:%s\nORGANIZER;CN=%s:mailto:organizer@example.com\n%s"
                "DESCRIPTION:%s\nBEGIN:VALARM\nTRIGGER:-PT15M\nACTION:DISPLAY\nEND:VALARM\n"
                "END:VEVENT\nEND:VCALENDAR\n"
                % (rng.getrandbits(64), start, self.words(4).capitalize(), rng.choice(UTF8_WORDS),
                   rng.choice(PEOPLE)[0], attendees, self.words(12)))

    # Bodies ----------------------------------------------------------------

    def plain(self):
        rng = self.rng
        text = self.plain_text(rng.choice([None, UTF8_WORDS]))
        return self.text_part(text)

    def alternative(self, extra=None):
        rng = self.rng
        text = self.plain_text(extra or rng.choice([UTF8_WORDS, LATIN1_WORDS, CP1252_WORDS]))
        return multipart("alternative", self.boundary("alt"),
                         [self.text_part(text), self.text_part(self.html_of(text), "html")])

    def mixed(self):
        rng = self.rng
        body = self.alternative() if rng.random() < 0.6 else self.plain()
        parts = [body] + [self.attachment() for _ in range(rng.choice([1, 1, 1, 2, 2, 3]))]
        return multipart("mixed", self.boundary("mix"), parts)

    def related(self):
        rng = self.rng
        cid = "img%d.%08x@example.com" % (rng.randrange(100), rng.getrandbits(32))
        text = self.plain_text(UTF8_WORDS)
        html_head, html_body = self.text_part(self.html_of(text, cid), "html")
        image = (("Content-Type: image/png\nContent-Transfer-Encoding: base64\nContent-ID: <%s>\n"
                  "Content-Disposition: inline" % cid).encode("ascii"),
                 b64(b"\x89PNG\r\n\x1a\n" + rng.randbytes(rng.randint(800, 12000))))
        related = multipart("related", self.boundary("rel"), [(html_head, html_body), image],
                            '; type="text/html"')
        return multipart("alternative", self.boundary("alt"), [self.text_part(text), related])

    def forward(self, index, depth=0):
        rng = self.rng
        inner_head = self.headers(index * 100 + depth + 1, outer=False)
        r = rng.random()
        if depth < 2 and r < 0.2:
            inner_body = self.forward(index, depth + 1)
        elif r < 0.55:
            inner_body = self.alternative(UTF8_WORDS)
        elif r < 0.8:
            inner_body = self.mixed()
        else:
            inner_body = self.plain()
        inner = inner_head + b"\n" + inner_body[0] + b"\n\n" + inner_body[1]
        note = self.text_part("---------- Forwarded message ----------\n" + self.plain_text())
        disposition = rng.choice(["inline", "attachment"])
        forwarded = (("Content-Type: message/rfc822\nContent-Disposition: %s" % disposition).encode("ascii"),
                     inner)
        return multipart("mixed", self.boundary("fwd"), [note, forwarded])

    def invitation(self):
        rng = self.rng
        text = "You are invited.\n\n" + self.plain_text()
        event = self.calendar()
        if rng.random() < 0.5:
            cal = (b"Content-Type: text/calendar; charset=utf-8; method=REQUEST\nContent-Transfer-Encoding: 8bit",
                   event.encode("utf-8"))
        else:
            cal = (b"Content-Type: text/calendar; charset=utf-8; method=REQUEST\nContent-Transfer-Encoding: base64",
                   b64(event.encode("utf-8")))
        return multipart("alternative", self.boundary("cal"), [self.text_part(text), cal])

    def message(self, index):
        """One whole message (LF line endings, no separator line)."""
        head = self.headers(index)
        r = self.rng.random()
        if r < 0.27:
            body = self.plain()
        elif r < 0.49:
            body = self.alternative()
        elif r < 0.77:
            body = self.mixed()
        elif r < 0.83:
            body = self.related()
        elif r < 0.95:
            body = self.forward(index)
        else:
            body = self.invitation()
        message = head + b"\n" + body[0] + b"\n\n" + body[1]
        return message if message.endswith(b"\n") else message + b"\n"


def qp(raw):
    return binascii.b2a_qp(raw, quotetabs=False, istext=True, header=False)


def b64(raw):
    return base64.encodebytes(raw)  # 76 characters a line


def percent(text):
    return "".join(chr(b) if chr(b).isalnum() and b < 0x80 or chr(b) in ".-_" else "%%%02X" % b
                   for b in text.encode("utf-8"))


def multipart(subtype, boundary, parts, parameters=""):
    """A multipart entity: its head and a body of `parts` (head, body) pairs."""
    head = ('Content-Type: multipart/%s;\n boundary="%s"%s' % (subtype, boundary, parameters)).encode("ascii")
    delimiter = b"--" + boundary.encode("ascii")
    out = [b"This is a multi-part message in MIME format.\n"]
    for part_head, part_body in parts:
        out += [b"\n", delimiter, b"\n", part_head, b"\n\n", part_body]
        if not part_body.endswith(b"\n"):
            out.append(b"\n")
    out += [b"\n", delimiter, b"--\n"]
    return head, b"".join(out)


def mboxrd_escape(message):
    lines = message.split(b"\n")
    return b"\n".join(b">" + line if line.lstrip(b">").startswith(b"From ") else line for line in lines)


def main(argv):
    args = list(argv)
    seed, maildir = 20240101, None
    for option in ("--seed", "--maildir"):
        if option in args:
            at = args.index(option)
            if at + 1 >= len(args):
                sys.exit("%s needs a value\n%s" % (option, __doc__))
            value = args[at + 1]
            del args[at:at + 2]
            if option == "--seed":
                seed = int(value)
            else:
                maildir = value
    if not 1 <= len(args) <= 2 or args[0].startswith("-"):
        sys.exit(__doc__)
    out = args[0]
    target = int(float(args[1]) * 1_000_000) if len(args) > 1 else 100_000_000
    writer = Writer(seed)
    if maildir:
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(maildir, sub), exist_ok=True)
    total = index = 0
    with open(out, "wb") as mbox:
        while total < target:
            index += 1
            message = writer.message(index)
            separator = b"From bounce+%d@example.org %s %s %2d %02d:%02d:%02d 2024\n" % (
                index, DAYS[index % 7].encode(), MONTHS[index % 12].encode(), 1 + index % 28, index % 24,
                index % 60, (index * 7) % 60)
            record = separator + mboxrd_escape(message) + b"\n"
            mbox.write(record)
            total += len(record)
            if maildir:
                name = "%d.M%06dP%d.synthetic:2,S" % (1700000000 + index, index % 1000000, 4242)
                with open(os.path.join(maildir, "cur", name), "wb") as handle:
                    handle.write(message)
    print("%s: %d messages, %d bytes" % (out, index, total))


if __name__ == "__main__":
    main(sys.argv[1:])
