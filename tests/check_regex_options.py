#!/usr/bin/env python3
"""Lists the RE2 patterns of src/ compiled without options.

RE2 writes an error line to standard error each time a pattern runs out of its fast matcher's
memory, once per match: a text a client sends can make that millions of lines. Every pattern is
compiled with options that keep RE2 quiet (RE2::Quiet, or an RE2::Options made from it); a
construction with the pattern alone fails the check.

Usage: check_regex_options.py <source root>
"""
import pathlib
import re
import sys

SUFFIXES = {".h", ".hpp", ".cpp", ".inc"}
# A construction: the type, an optional variable name, then "(" or "{".
CONSTRUCTION = re.compile(r"\b(?:re2::)?RE2(?:\s+[A-Za-z_]\w*)?\s*[({]")


def literal_end(text: str, i: int) -> int:
    """The index after the string or character literal that starts at i."""
    if text.startswith('R"', i):
        open_paren = text.index("(", i)
        close = ")" + text[i + 2:open_paren] + '"'
        return text.index(close, open_paren) + len(close)
    quote = text[i]
    j = i + 1
    while text[j] != quote:
        j += 2 if text[j] == "\\" else 1
    return j + 1


def arguments(text: str, open_at: int) -> int:
    """How many arguments the bracket at open_at holds (commas at its own level, plus one)."""
    depth, commas, j, empty = 0, 0, open_at, True
    while j < len(text):
        c = text[j]
        if c == '"' or (c == "R" and text.startswith('R"', j) and not text[j - 1].isalnum()) or \
                (c == "'" and not text[j - 1].isalnum()):
            j = literal_end(text, j)
            empty = False
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                return 0 if empty else commas + 1
        elif c == "," and depth == 1:
            commas += 1
        elif not c.isspace() and depth >= 1:
            empty = False
        j += 1
    return 0


def main() -> int:
    root = pathlib.Path(sys.argv[1])
    problems = []
    for path in sorted((root / "src").rglob("*")):
        if path.suffix not in SUFFIXES or not path.is_file():
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        for m in CONSTRUCTION.finditer(text):
            if arguments(text, m.end() - 1) == 1:
                line = text.count("\n", 0, m.start()) + 1
                problems.append(f"{path.relative_to(root)}:{line}: an RE2 pattern without options (RE2::Quiet)")
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} pattern(s) without options")
        return 1
    print("every RE2 pattern has its options")
    return 0


if __name__ == "__main__":
    sys.exit(main())
