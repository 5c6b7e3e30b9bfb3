"""The README as a user reads it: every tarnwick command of its code blocks
runs against the built binary on a copy of samples/ and ends with the status
the README gives it (0, or the one its "# status N" comment names); an output
block that follows a command's block is what the last command of that block
prints ("..." stands for lines left out); every scripts/ command named
exists. And every relative link of README.md and docs/ leads to a file, and
to a heading of it when it names one."""
import os
import re
import shutil
import subprocess
import tempfile

from tw import BIN, check, equal, finish

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
FENCE = re.compile(r"^```(\w*)\s*$")


def code_blocks(text):
    """The fenced blocks of a markdown text: (language, lines) in order."""
    blocks, language, lines = [], None, []
    for line in text.splitlines():
        fence = FENCE.match(line)
        if fence and language is None:
            language, lines = fence.group(1), []
        elif line.startswith("```") and language is not None:
            blocks.append((language, lines))
            language = None
        elif language is not None:
            lines.append(line)
    return blocks


def split_comment(line):
    """The command and its trailing comment: the first # outside quotes after a blank."""
    quote = None
    for i, char in enumerate(line):
        if quote:
            if char == quote:
                quote = None
        elif char in "'\"":
            quote = char
        elif char == "#" and (i == 0 or line[i - 1] in " \t"):
            return line[:i].rstrip(), line[i + 1:].strip()
    return line.rstrip(), ""


def commands(lines):
    """The commands of a shell block, continuation lines joined."""
    out, pending = [], ""
    for line in lines:
        if line.rstrip().endswith("\\"):
            pending += line.rstrip()[:-1] + " "
            continue
        out.append(split_comment(pending + line))
        pending = ""
    return [(command, comment) for command, comment in out if command]


def shows(output_lines, excerpt):
    """Whether the excerpt's runs of lines (split at "...") appear in order in the output."""
    runs, run = [], []
    for line in excerpt:
        if line == "...":
            runs.append(run)
            run = []
        else:
            run.append(line)
    runs.append(run)
    at = 0
    for run in (r for r in runs if r):
        while at + len(run) <= len(output_lines) and output_lines[at:at + len(run)] != run:
            at += 1
        if at + len(run) > len(output_lines):
            return False
        at += len(run)
    return True


def run_readme_command(command, bin_dir):
    scratch = tempfile.mkdtemp()
    try:
        shutil.copytree(os.path.join(REPO, "samples"), os.path.join(scratch, "samples"))
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""))
        return subprocess.run(["/bin/sh", "-c", command], cwd=scratch, env=env, capture_output=True, timeout=60)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def check_readme_commands():
    with open(os.path.join(REPO, "README.md"), encoding="utf-8") as readme:
        blocks = code_blocks(readme.read())
    bin_dir = tempfile.mkdtemp()
    os.symlink(os.path.abspath(BIN), os.path.join(bin_dir, "tarnwick"))
    ran = 0
    last = None
    try:
        for language, lines in blocks:
            if language == "sh":
                last = None
                for command, comment in commands(lines):
                    word = command.split()[0]
                    if word.startswith("scripts/"):
                        path = os.path.join(REPO, word)
                        check(f"{word} exists", os.path.isfile(path) and os.access(path, os.X_OK), path)
                        continue
                    check(f"{command}: a tarnwick command", word == "tarnwick", command)
                    if word != "tarnwick":
                        continue
                    status = re.match(r"status (\d+)", comment)
                    want = int(status.group(1)) if status else 0
                    proc = run_readme_command(command, bin_dir)
                    equal(f"{command}: status", proc.returncode, want)
                    check(f"{command}: no unexpected failure", b"unexpected failure" not in proc.stderr, proc.stderr)
                    if want == 0:
                        check(f"{command}: writes no warning", b"warning" not in proc.stderr, proc.stderr)
                    ran += 1
                    last = (command, proc)
            elif language == "text":
                check("an output block follows a command", last is not None, lines[:2])
                if last is not None:
                    command, proc = last
                    output = proc.stdout.decode("utf-8", "replace").splitlines()
                    check(f"{command}: prints what the README shows", shows(output, lines),
                          "\n  shown:\n" + "\n".join(lines) + "\n  printed:\n" + "\n".join(output))
    finally:
        shutil.rmtree(bin_dir, ignore_errors=True)
    check("the README shows six or more commands that run", ran >= 6, ran)


# Links: [text](target) outside code; GitHub's heading anchors.
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")


def prose(text):
    """The text without its fenced blocks and inline code."""
    kept, inside = [], False
    for line in text.splitlines():
        if line.startswith("```"):
            inside = not inside
            continue
        if not inside:
            kept.append(re.sub(r"`[^`]*`", "", line))
    return "\n".join(kept)


def anchors(path):
    """GitHub's anchors of a page's headings: lower case, punctuation but - and _
    dropped, blanks made -, a repeated one numbered."""
    seen, out, inside = {}, set(), False
    with open(path, encoding="utf-8") as text:
        for line in text.read().splitlines():
            if line.startswith("```"):
                inside = not inside
            heading = None if inside else re.match(r"^#{1,6}\s+(.*?)\s*$", line)
            if not heading:
                continue
            slug = re.sub(r"[^\w\- ]", "", heading.group(1).lower()).replace(" ", "-")
            count = seen.get(slug, 0)
            seen[slug] = count + 1
            out.add(slug if count == 0 else f"{slug}-{count}")
    return out


def check_links():
    pages = [os.path.join(REPO, "README.md")]
    docs = os.path.join(REPO, "docs")
    check("docs/ exists", os.path.isdir(docs), docs)
    if os.path.isdir(docs):
        pages += sorted(os.path.join(docs, name) for name in os.listdir(docs) if name.endswith(".md"))
    links = 0
    for page in pages:
        with open(page, encoding="utf-8") as text:
            targets = LINK.findall(prose(text.read()))
        for target in targets:
            if re.match(r"^[a-z]+:", target):
                continue
            links += 1
            name = os.path.relpath(page, REPO) + " -> " + target
            file_part, _, anchor = target.partition("#")
            path = os.path.normpath(os.path.join(os.path.dirname(page), file_part)) if file_part else page
            check(name + ": inside the checkout", path.startswith(REPO + os.sep), path)
            check(name + ": exists", os.path.exists(path), path)
            if anchor and os.path.isfile(path):
                known = anchors(path)
                check(name + ": heading exists", anchor in known, sorted(known))
    check("the README and docs/ link to each other", links >= 10, links)


check_readme_commands()
check_links()
finish()
