"""What the house checks share: their view of the C++ sources (comments blanked, lines kept), the tree they
read and how they report; for their self-tests, the checker loaded from its file and a small tree of files
to run it on."""

import importlib.util
import re
import tempfile
from pathlib import Path

SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".cc", ".ipp", ".inl"}


def strip_comments(text):
    """The text with // and /* */ comments blanked (line numbers kept); string literals are left alone."""
    text = re.sub(r"/\*.*?\*/", lambda m: re.sub(r"[^\n]", " ", m.group(0)), text, flags=re.DOTALL)
    return re.sub(r"//[^\n]*", "", text)


def line_of(text, at):
    """The line (from 1) of offset `at` in `text`."""
    return text.count("\n", 0, at) + 1


def sources(root, scope):
    """(name relative to root, as a posix path; text with comments blanked) of each C++ source under the
    folders `scope` names, in name order; node_modules are left out."""
    for base in scope:
        for path in sorted((root / base).rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file() or "node_modules" in path.parts:
                continue
            yield path.relative_to(root).as_posix(), strip_comments(path.read_text(encoding="utf-8", errors="replace"))


def findings(name, text, patterns, advice):
    """'name:line: what advice' for each match in `text` of each (pattern, what) of `patterns`."""
    return [f"{name}:{line_of(text, match.start())}: {what} {advice}"
            for pattern, what in patterns for match in pattern.finditer(text)]


def project_root(argv):
    """The tree a check reads: its first argument, else the project this folder is in."""
    return Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent.parent


def report(found, summary):
    """Prints each finding, then the one-line summary; the exit status (1 when anything was found)."""
    for line in found:
        print(line)
    print(summary)
    return 1 if found else 0


def load_checker(script):
    """The check `script` (a file beside this one, e.g. "check-app-components.py") as a module."""
    path = Path(__file__).resolve().parent / script
    spec = importlib.util.spec_from_file_location(path.stem.replace("-", "_"), path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def make_tree(case, folders, files):
    """A temporary tree for the unittest `case` (gone when it ends): `folders` made, `files` (name -> text)
    written."""
    root = Path(case.enterContext(tempfile.TemporaryDirectory()))
    for folder in folders:
        (root / folder).mkdir(parents=True, exist_ok=True)
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    return root
