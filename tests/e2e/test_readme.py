"""The README as a user reads it: in a fresh copy of the checkout, with the
binary where the set-up command builds it, every shell line of its code
blocks runs in one shell, in order, from the copy's root and with the PATH
the test was given, and ends with the status the README gives it (0, or the
one its "# status N" comment names); an output block that follows a
command's block is what the last command of that block prints ("..." stands
for lines left out); every scripts/ command named exists. And every relative link of README.md and docs/ leads to a file, and
to a heading of it when it names one."""
import os
import re
import shlex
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


def fresh_copy(into):
    """The checkout's files (tracked, and new ones git does not ignore) copied
    into a folder of their own, with the built binary where the set-up
    command leaves it; a repository of its own when git is at hand."""
    listed = subprocess.run(["git", "-C", REPO, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            capture_output=True, timeout=60)
    names = [name for name in listed.stdout.decode("utf-8", "surrogateescape").split("\0") if name]
    if listed.returncode != 0:  # not a git checkout: the tree but its build folders
        shutil.copytree(REPO, into, dirs_exist_ok=True, symlinks=True,
                        ignore=lambda folder, entries: [e for e in entries if e.startswith("build") or e == ".git"]
                        if folder == REPO else [])
    for name in names:
        source = os.path.join(REPO, name)
        if not os.path.isfile(source):  # listed but deleted in the work tree
            continue
        target = os.path.join(into, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(source, target)
    os.makedirs(os.path.join(into, "build"))
    os.symlink(os.path.abspath(BIN), os.path.join(into, "build", "tarnwick"))
    git = ["git", "-C", into, "-c", "user.name=readme", "-c", "user.email=readme@example.invalid",
           "-c", "commit.gpgsign=false"]
    subprocess.run(git + ["init", "-q"], check=True, timeout=60)
    subprocess.run(git + ["add", "-A"], check=True, timeout=60)
    subprocess.run(git + ["commit", "-q", "-m", "copy"], check=True, timeout=60)


def git_status(folder):
    return subprocess.run(["git", "-C", folder, "status", "--porcelain", "--untracked-files=all"],
                          capture_output=True, text=True, timeout=60).stdout.splitlines()


def run_in_one_shell(lines, folder, scratch):
    """Every line in one shell, in order, from the copy's root, with the
    environment's PATH: (status, stdout, stderr) of each."""
    script = ['cd "$1" || exit 99']
    for i, line in enumerate(lines):
        out = os.path.join(scratch, f"{i}.")
        script.append("{ " + line + "\n} >" + shlex.quote(out + "out") + " 2>" + shlex.quote(out + "err") +
                      "; echo $? >" + shlex.quote(out + "status"))
    subprocess.run(["/bin/bash", "-c", "\n".join(script), "readme", folder], env=dict(os.environ),
                   stdin=subprocess.DEVNULL, timeout=300)
    results = []
    for i in range(len(lines)):
        out = os.path.join(scratch, f"{i}.")
        try:
            with open(out + "status") as status, open(out + "out", "rb") as stdout, open(out + "err", "rb") as stderr:
                results.append((int(status.read()), stdout.read(), stderr.read()))
        except (OSError, ValueError):
            results.append((None, b"", b"the shell stopped before this line"))
    return results


def check_readme_commands():
    """The README's shell lines, but for the set-up scripts (which build
    what this test runs on, and only have to exist), run as a reader runs
    them: one shell, in order, in a fresh copy of the checkout."""
    with open(os.path.join(REPO, "README.md"), encoding="utf-8") as readme:
        blocks = code_blocks(readme.read())
    lines, wanted, outputs = [], [], []  # outputs: (excerpt, index of the line it shows)
    last = None
    for language, block in blocks:
        if language == "sh":
            last = None
            for command, comment in commands(block):
                word = command.split()[0]
                if word.startswith("scripts/"):
                    path = os.path.join(REPO, word)
                    check(f"{word} exists", os.path.isfile(path) and os.access(path, os.X_OK), path)
                    continue
                status = re.match(r"status (\d+)", comment)
                wanted.append(int(status.group(1)) if status else 0)
                lines.append(command)
                last = len(lines) - 1
        elif language == "text":
            check("an output block follows a command", last is not None, block[:2])
            if last is not None:
                outputs.append((block, last))
    scratch = tempfile.mkdtemp()
    try:
        copy = os.path.join(scratch, "clone")
        os.mkdir(copy)
        fresh_copy(copy)
        before = git_status(copy)
        results = run_in_one_shell(lines, copy, scratch)
        ran = 0
        for command, want, (status, stdout, stderr) in zip(lines, wanted, results):
            equal(f"{command}: status", status, want)
            check(f"{command}: found", status != 127 and b"not found" not in stderr, stderr)
            check(f"{command}: no unexpected failure", b"unexpected failure" not in stderr, stderr)
            if want == 0:
                check(f"{command}: writes no warning", b"warning" not in stderr, stderr)
            ran += command.split()[0] == "build/tarnwick"
        for excerpt, index in outputs:
            output = results[index][1].decode("utf-8", "replace").splitlines()
            check(f"{lines[index]}: prints what the README shows", shows(output, excerpt),
                  "\n  shown:\n" + "\n".join(excerpt) + "\n  printed:\n" + "\n".join(output))
        check("the README shows six or more commands that run", ran >= 6, ran)
        equal("what the examples write, git does not see", git_status(copy), before)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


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
