#!/usr/bin/env python3
"""Lists the files of src/ other than the confined file kit that open paths with O_NOFOLLOW.

Folders and files beneath a root (workspaces, memory, downloads, exports, skills, LAN
transfers, token files) are made through one kit, src/platform/core/confined.*: no element
below the root may be a link. A module that guards a path with O_NOFOLLOW of its own guards
only the last element and follows a link anywhere above it; such a file is listed and fails
the check. Comments and string literals do not count.

Usage: check_confined.py <source root>
"""
import pathlib
import re
import sys

KIT = {"src/platform/core/confined.h", "src/platform/core/confined.cpp"}
SUFFIXES = {".h", ".hpp", ".cpp", ".inc"}
FLAG = re.compile(r"\bO_NOFOLLOW\b")


def code_lines(text: str):
    """(line number, line) with comments and string literals blanked."""
    text = re.sub(r"/\*.*?\*/", lambda m: re.sub(r"[^\n]", " ", m.group(0)), text, flags=re.S)
    for number, line in enumerate(text.splitlines(), start=1):
        line = re.sub(r'"(?:\\.|[^"\\])*"', '""', line)
        yield number, line.split("//", 1)[0]


def main() -> int:
    root = pathlib.Path(sys.argv[1])
    problems = []
    for file in sorted(p for p in (root / "src").rglob("*") if p.suffix in SUFFIXES):
        rel = file.relative_to(root).as_posix()
        if rel in KIT:
            continue
        for number, line in code_lines(file.read_text(errors="replace")):
            if FLAG.search(line):
                problems.append(f"{rel}:{number}: opens a path with O_NOFOLLOW of its own; use platform/core/confined.h")
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} use(s) of O_NOFOLLOW outside the confined file kit")
        return 1
    print("O_NOFOLLOW only in the confined file kit")
    return 0


if __name__ == "__main__":
    sys.exit(main())
