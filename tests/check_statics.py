#!/usr/bin/env python3
"""Lists the mutable statics of src/: variables at namespace scope, static data members and
function-local statics (thread_local included) that are not const or constexpr.

A server's state belongs to the server (a service of the module context), so that two servers
in one process share nothing and a test needs no reset. What may stay process-wide is named in
ALLOWED with its reason; any other mutable static fails the check.

An allowance whose static is gone fails too, so the list stays as short as what is left.

Usage: check_statics.py <source root>
"""
import pathlib
import re
import sys

# (file below the root, variable name): why it may be process-wide.
ALLOWED = {
    ("src/platform/process/process.cpp", "temp"):
        "the folder for programs' temporaries: one per process, set by the server at its start",
    ("src/platform/core/log.cpp", "mu"): "the log: one output, one lock",
    ("src/platform/core/log.cpp", "current"): "the log budget of the request the thread serves",
    ("src/platform/core/log.cpp", "g_debug"): "the log: whether debug lines are written",
    ("src/platform/http/middleware.cpp", "counter"): "request ids, unique per process",
    ("src/platform/db/pool.cpp", "next"): "connection ids, unique per process",
    ("src/modules/agent/runtime/zede/ids.cpp", "source"): "message and approval ids, increasing per process",
    ("src/platform/http/loop_threads.h", "current_"): "the handler slot of the running thread",
    ("src/platform/http/loop_threads.cpp", "current_"): "the handler slot of the running thread",
    ("src/platform/http/loop_threads.h", "stash_"): "the handler a loop thread runs next",
    ("src/platform/http/loop_threads.cpp", "stash_"): "the handler a loop thread runs next",
    ("src/platform/core/context.cpp", "w"): "the one timer thread of every deadline",
    ("src/platform/core/context.cpp", "root"): "the background context, never done",
    ("src/platform/db/db.cpp", "t_pins"): "the connections the running thread holds",
    ("src/platform/db/db.cpp", "t_writing"): "the pools the running thread writes to",
    ("src/platform/db/statement_log.cpp", "g_slow_ms"): "the log: the slow-statement threshold",
    ("src/platform/process/process.cpp", "once"): "process-wide signal set-up, once",
    ("src/platform/process/launcher.cpp", "launcher"): "the one thread that forks children, alive as long as the process",
    ("src/platform/db/db.cpp", "once"): "SQLite's global set-up, once",
    ("src/platform/httpclient/httpclient.cpp", "once"): "libcurl's global set-up, once",
    ("src/modules/agent/session/voice_match.cpp", "converter"): "ICU's transliterator, built once",
    ("src/modules/agent/model/session.cpp", "names"): "workspace folder names, increasing per process",
    ("src/platform/core/confined_transient.cpp", "key"):
        "the key of the file kit's staging names: one per process, set by the server at its start",
    ("src/platform/core/confined_tree.cpp", "syncs_asked"):
        "the count of the file kit's syncs, read by tests and benches: of the process, as the file systems are",
}

SUFFIXES = {".h", ".hpp", ".cpp", ".inc"}
IMMUTABLE = re.compile(r"\b(const|constexpr|constinit\s+const)\b")
SKIPPED_STATEMENTS = re.compile(
    r"^\s*(using|typedef|template|friend|extern|static_assert|return|namespace|class|struct|union|enum|"
    r"public|private|protected|operator|explicit|virtual|inline\s+\w+\s*\()\b")
NAME_BEFORE = re.compile(r"([A-Za-z_]\w*)\s*(?:\[[^\]]*\]\s*)*$")


def strip_code(text: str) -> str:
    """Comments, string and character literals and preprocessor lines blanked (newlines kept)."""
    out = []
    i, n = 0, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if at_line_start and c == "#":
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    out.append(" \n")
                    i += 2
                    continue
                out.append(" ")
                i += 1
            continue
        if c in " \t":
            out.append(c)
            i += 1
            continue
        at_line_start = c == "\n"
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                out.append(" ")
                i += 1
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif c == "R" and text.startswith('R"', i):
            m = re.match(r'R"([^(]*)\(', text[i:])
            if m:
                close = ")" + m.group(1) + '"'
                end = text.find(close, i + m.end())
                end = n if end < 0 else end + len(close)
                out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:end]))
                i = end
            else:
                out.append(c)
                i += 1
        elif c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum():
            out.append(c)  # a digit separator (1'000), no character literal
            i += 1
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * max(0, j - i - 1) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def without_templates(text: str) -> str:
    """Template argument lists dropped, so that parentheses inside them do not count."""
    prev = None
    while prev != text:
        prev = text
        text = re.sub(r"<[^<>;{}]*>", "", text)
    return text


def scope_of(head: str) -> str:
    """What a "{" opens, judged from the text before it in the same statement."""
    h = without_templates(head).strip()
    if re.search(r"\bnamespace\b[^()]*$", h) or re.search(r'\bextern\s+""\s*$', h):
        return "namespace"
    if re.search(r"\b(class|struct|union|enum)\b[^()=]*$", h):
        return "class"
    if re.search(r"\)\s*(const|noexcept|override|final|mutable|->[^=]*|\s)*$", h) or re.search(r"\b(try|else|do)$", h):
        return "block"
    if "=" in h or NAME_BEFORE.search(h):
        return "init"  # a variable's braced initializer: part of its statement
    return "block"


def is_variable(statement: str, at_class: bool) -> bool:
    s = without_templates(statement).strip()
    if not s or SKIPPED_STATEMENTS.match(s):
        return False
    if at_class and not re.match(r"^(static|inline\s+static|static\s+inline)\b", s):
        return False  # a member of each object, not a static
    if IMMUTABLE.search(s.split("=")[0]):
        return False
    head = s.split("=")[0]
    if "(" in head and not re.search(r"\{\s*\}$|\{.*\}$", head):
        return False  # a function declaration (a global made with parentheses is not caught)
    return bool(NAME_BEFORE.search(re.sub(r"\{.*\}$", "", head).strip()))


def variable_name(statement: str) -> str:
    head = without_templates(statement).split("=")[0]
    head = re.sub(r"\{.*\}$", "", head.strip()).strip()
    m = NAME_BEFORE.search(head)
    return m.group(1) if m else "?"


def statics_of(text: str):
    """(line, name, statement) of every mutable static in one file."""
    code = strip_code(text)
    found = []
    stack = []  # scope kinds
    statement, start_line, line = "", 1, 1
    init_depth = 0
    for c in code:
        if c == "\n":
            line += 1
        kind = stack[-1] if stack else "namespace"
        if c == "{":
            if init_depth:
                init_depth += 1
                statement += c
                continue
            opened = scope_of(statement)
            if opened == "init" and kind in ("namespace", "class") or (opened == "init" and kind == "block"):
                init_depth = 1
                statement += c
                continue
            stack.append(opened)
            statement, start_line = "", line
            continue
        if c == "}":
            if init_depth:
                init_depth -= 1
                statement += c
                continue
            if stack:
                stack.pop()
            statement, start_line = "", line
            continue
        if c == ";" and not init_depth:
            s = " ".join(statement.split())
            if kind == "namespace" and is_variable(s, at_class=False):
                found.append((start_line, variable_name(s), s))
            elif kind == "class" and is_variable(s, at_class=True):
                found.append((start_line, variable_name(s), s))
            elif kind == "block" and re.match(r"^(static|thread_local)\b", s) and not IMMUTABLE.search(s.split("=")[0]):
                found.append((start_line, variable_name(s), s))
            statement, start_line = "", line
            continue
        if not statement.strip():
            start_line = line
        statement += c
    return found


def main() -> int:
    root = pathlib.Path(sys.argv[1])
    problems, allowed_seen = [], set()
    for file in sorted(p for p in (root / "src").rglob("*") if p.suffix in SUFFIXES):
        rel = file.relative_to(root).as_posix()
        for line, name, statement in statics_of(file.read_text(errors="replace")):
            if (rel, name) in ALLOWED:
                allowed_seen.add((rel, name))
                continue
            problems.append(f"{rel}:{line}: mutable static \"{name}\": {statement[:100]}")
    for rel, name in sorted(set(ALLOWED) - allowed_seen):
        if (root / rel).exists():  # an allowance outlived its static: keep the list short
            problems.append(f"{rel}: \"{name}\" is allowed but not found (drop it from ALLOWED)")
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} mutable static(s): make each a member of a service of the module context, "
              "or add it to ALLOWED in tests/check_statics.py with the reason it is process-wide")
        return 1
    print(f"no mutable statics beyond the {len(allowed_seen)} allowed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
