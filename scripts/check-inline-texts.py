#!/usr/bin/env python3
"""Fails on a Chinese string literal written inline in the program's sources (src, shell/src): the words
the user reads come from the text catalogue (src/core/texts.cpp), looked up by code, so a rewording is one
edit and a front door never builds a text of its own.

What counts: a string literal (plain, prefixed or raw) holding a CJK ideograph, CJK punctuation or a
full-width form; and, at a door (the text of a `Response::error` the phone or another client reads), a
literal of words in any script ("action_id cannot be empty"; a one-word protocol code such as "finalizing"
is no text). What does not:
- comments;
- the format text of a log line (the first argument of a VLOG_* macro, each of its pieces when it is written
  as adjacent literals): logs are read by developers, not shown to the user, and never go through the
  catalogue;
- the catalogue itself (CATALOGUE);
- a literal listed in scripts/inline-text-exceptions.txt, one `path | literal | reason` a line, the literal
  as written between its quotes (a literal spanning lines, such as a script, by its first line). Each
  exception must still match a literal of its file, so the list only shrinks. The literal is everything
  between the first and the last " | ", its spaces included.

The files not converted yet are listed with their count of literals in scripts/inline-text-pending.txt
(`<count> <path>`): such a file may hold that many and no more; a count that is now too high is reported
(lower it), and so is the line of a file that is gone. A file that is not listed holds none.

    scripts/check-inline-texts.py [project root]     exit 0 when clean, 1 with one line per finding
"""

import re
import sys
from pathlib import Path

SCOPE = ["src", "shell/src"]
CATALOGUE = "src/core/texts.cpp"
EXCEPTIONS = Path("scripts/inline-text-exceptions.txt")
PENDING = Path("scripts/inline-text-pending.txt")
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".cc", ".ipp", ".inl"}
WIDE = re.compile("[\u3000-\u303f\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\uff00-\uffef]")
LOG_CALL = re.compile(r"\bVLOG_[A-Z]+\s*\(\s*$")
RAW_START = re.compile(r'(?:u8|u|U|L)?R"([^()\\\s]{0,16})\(')
# The text a door answers with: the message of Response::error(status, "...").
DOOR_TEXT = re.compile(r'\bResponse::error\s*\(\s*[^,()]+,\s*"((?:[^"\\\n]|\\.)*)"')
WORDS = re.compile(r"[A-Za-z]\w*\s+\S")


def literals(text):
    """(line, body, is_log_format) of every string literal, comments skipped."""
    out = []
    i, n = 0, len(text)
    # Where the last literal ended and whether it was a log format: a literal that follows it with only
    # white space between is the next piece of the same text.
    last_end, last_log = -1, False

    def add(at, body, end):
        nonlocal last_end, last_log
        log = is_log(text, at) or (last_log and last_end >= 0 and text[last_end:at].strip() == "")
        out.append((text.count("\n", 0, at) + 1, body, log))
        last_end, last_log = end, log

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            i = text.find("\n", i)
            i = n if i < 0 else i
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            i = n if end < 0 else end + 2
        elif c == "'":
            j = i + 1
            while j < n and text[j] != "'" and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            i = j + 1
        elif c == "R" or c == '"' or (c in "uUL" and i + 1 < n and text[i + 1] in 'R"8'):
            raw = RAW_START.match(text, i)
            if raw and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
                close = ")" + raw.group(1) + '"'
                end = text.find(close, raw.end())
                end = n if end < 0 else end
                add(i, text[raw.end():end], min(n, end + len(close)))
                i = end + len(close)
                continue
            start = text.find('"', i)
            if start != i and (start < 0 or start > i + 2 or not text[i:start] in ("u8", "u", "U", "L")):
                i += 1
                continue
            j = start + 1
            while j < n and text[j] != '"' and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            add(i, text[start + 1:j], min(n, j + 1))
            i = j + 1
        else:
            i += 1
    return out


def is_log(text, at):
    return LOG_CALL.search(text, max(0, at - 80), at) is not None


def read_exceptions(root):
    """{(path, literal): reason}; a line without a reason is itself a finding."""
    listed, bad = {}, []
    file = root / EXCEPTIONS
    if not file.is_file():
        return listed, bad
    for number, line in enumerate(file.read_text(encoding="utf-8").splitlines(), start=1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        # The literal is kept as written, its own spaces included.
        head, _, rest = line.partition(" | ")
        literal, _, reason = rest.rpartition(" | ")
        parts = [head.strip(), literal, reason.strip()]
        if not all(parts):
            bad.append(f"{EXCEPTIONS}:{number}: write `path | literal | reason`: {line}")
            continue
        listed[(parts[0], parts[1])] = parts[2]
    return listed, bad


def read_pending(root):
    """{path: allowed count}; a malformed line is itself a finding."""
    counts, bad = {}, []
    file = root / PENDING
    if not file.is_file():
        return counts, bad
    for number, raw in enumerate(file.read_text(encoding="utf-8").splitlines(), start=1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        parts = line.split()
        if len(parts) != 2 or not parts[0].isdigit() or int(parts[0]) == 0:
            bad.append(f"{PENDING}:{number}: write `<count> <path>` with a count above 0: {line}")
            continue
        counts[parts[1]] = int(parts[0])
    return counts, bad


def scoped_files(root):
    for entry in SCOPE:
        base = root / entry
        paths = [base] if base.is_file() else sorted(base.rglob("*")) if base.is_dir() else []
        for path in paths:
            rel = path.relative_to(root).as_posix()
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file() or rel == CATALOGUE:
                continue
            yield rel, path


def findings(root):
    root = Path(root)
    listed, out = read_exceptions(root)
    pending, bad_pending = read_pending(root)
    out += bad_pending
    used, seen = set(), set()
    for rel, path in scoped_files(root):
        found = []
        text = path.read_text(encoding="utf-8", errors="replace")
        code = re.sub(r"//[^\n]*", "", re.sub(r"/\*.*?\*/", lambda m: re.sub(r"[^\n]", " ", m.group(0)), text, flags=re.S))
        for m in DOOR_TEXT.finditer(code):
            body = m.group(1)
            if (rel, body) in listed:
                used.add((rel, body))
                continue
            if WIDE.search(body) or not WORDS.search(body):
                continue
            found.append(f'{rel}:{code.count(chr(10), 0, m.start()) + 1}: a door answers with the inline text "{body}"; '
                         "give it a code in src/core/texts.hpp and render it where it leaves the program")
        for line, body, log in literals(text):
            if log or not WIDE.search(body):
                continue
            key = (rel, body.split("\n", 1)[0])
            if key in listed:
                used.add(key)
                continue
            shown = body if "\n" not in body else body.split("\n", 1)[0] + " …"
            found.append(f'{rel}:{line}: an inline user text "{shown}"; give it a code in src/core/texts.hpp and '
                         "render it where it leaves the program")
        allowed = pending.get(rel)
        if allowed is not None:
            seen.add(rel)
            if len(found) < allowed:
                out.append(f"{PENDING}: {rel} holds {len(found)} inline text(s), listed with {allowed}: lower its count")
                continue
            if len(found) == allowed:
                continue
            found = [f"{f} (the file holds {len(found)}, listed with {allowed})" for f in found]
        out += found
    for rel in sorted(set(pending) - seen):
        out.append(f"{PENDING}: {rel} is not a source of the program any more: drop its line")
    for rel, body in sorted(set(listed) - used):
        out.append(f'{EXCEPTIONS}: "{body}" is no longer a literal of {rel}: remove its line')
    return out


def main(argv):
    root = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent.parent
    found = findings(root)
    for line in found:
        print(line)
    print(f"inline texts: {len(found)} finding(s) in {root}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
