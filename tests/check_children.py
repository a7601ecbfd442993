#!/usr/bin/env python3
"""Lists every program start and every temporary of src/ outside the places made for them.

A program the server starts gets an environment of its own, never the server's whole one (which
may hold a provider's key or a token meant for the server alone), and the server's private
folder as its TMPDIR: the process layer (src/platform/process) builds both; a start that names no
folder gets the one the server set at its start (a 0700 folder of the process's own where no
server runs). So no other file starts a program its own way (fork, exec,
posix_spawn, system, popen, the toolkit's spawn) and none reads the environment whole
(`environ`) to hand it on. A temporary that may hold a user's content lives in the server's
private folder (config/paths PrivateTempDir), never in the system's shared one: no file makes one
with mkstemp, tmpfile and the like, or asks where the shared one is (temp_directory_path,
getenv("TMPDIR")).

Each allowance names a file and the call it may make, with the reason; another call in the same
file is still listed, and so is an allowance whose call is gone. Comments, string literals and
preprocessor lines do not count.

Usage: check_children.py <source root>
"""
import pathlib
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from check_statics import strip_code  # noqa: E402

SUFFIXES = {".h", ".hpp", ".cpp", ".inc"}

# (file, call): why it is no start with the server's environment, or no temporary outside the
# private folder.
ALLOWED = {
    ("src/platform/process/launcher.cpp", "fork"): "the process layer's launcher, which starts every program",
    ("src/platform/process/process.cpp", "getenv"):
        "where no server set its private folder (tests, tools), a 0700 folder of the process's own is made there",
    ("src/platform/process/process.cpp", "mkdtemp"):
        "where no server set its private folder (tests, tools), a 0700 folder of the process's own",
    ("src/common/database/scratch_copy.cpp", "mkdtemp"):
        "a 0700 folder beside the database, in the data folder, for the start's trial of its migrations",
    ("src/platform/process/process.cpp", "execve"): "the process layer itself, with the program's own environment",
    ("src/platform/process/process.cpp", "environ"): "the base environment, taken name by name",
    ("src/platform/process/detached.cpp", "fork"):
        "the desktop's update: the program itself started again, as the user started it",
    ("src/platform/process/detached.cpp", "execv"):
        "the desktop's update: the program itself started again, as the user started it",
    ("src/desktop/gtk/gtk_ui.cpp", "g_spawn_async"):
        "the desktop user's browser opened on a link they chose, in their own desktop session",
    ("src/platform/http/multipart.cpp", "mkstemp"): "an upload's spill, in the private folder the server names",
    ("src/platform/http/multipart.cpp", "mkostemp"): "an upload's spill, in the private folder the server names",
    ("src/modules/lan/discovery.cpp", "temp_directory_path"):
        "the machine's list of local LAN nodes (no user's content) where no cache folder is known",
}

STARTS = (
    "fork|vfork|clone|execv|execve|execvp|execvpe|execl|execle|execlp|fexecve|posix_spawn|posix_spawnp|"
    "system|popen|g_spawn_async|g_spawn_sync|g_spawn_async_with_pipes|g_spawn_command_line_async|"
    "g_spawn_command_line_sync|g_subprocess_new|g_subprocess_newv"
)
TEMPORARIES = "mkstemp|mkstemps|mkostemp|mkostemps|mkdtemp|tmpfile|tmpfile64|tmpnam|tmpnam_r|tempnam"

FORMS = [
    # a C call, plain or from the global namespace or std; not a member (x.system()) nor another
    # namespace's function of the same name (process::Run is not popen)
    (re.compile(r"(?<![\w.>:])(?:::|std::)?(" + STARTS + r")\s*\("), "a program started outside the process layer"),
    (re.compile(r"(?<![\w.>:])(?:::)?(environ)\b"), "the server's whole environment handed on"),
    (re.compile(r"(?<![\w.>:])(?:::|std::)?(" + TEMPORARIES + r")\s*\("), "a temporary outside the private folder"),
    (re.compile(r"\b(temp_directory_path)\b"), "the shared temporary folder"),
]
# Looked for in the text with its literals: the name of the shared temporary folder's variable.
TEMP_VARIABLE = re.compile(r'\b(getenv|secure_getenv)\s*\(\s*"(TMPDIR|TMP|TEMP)"')


def findings(text: str):
    raw_lines = text.splitlines()
    for number, line in enumerate(strip_code(text).splitlines(), start=1):
        for pattern, what in FORMS:
            for m in pattern.finditer(line):
                yield number, m.group(1), what
        raw = raw_lines[number - 1] if number <= len(raw_lines) else ""
        if re.search(r"\bgetenv\s*\(", line) and TEMP_VARIABLE.search(raw):
            yield number, "getenv", "the shared temporary folder"


def main() -> int:
    root = pathlib.Path(sys.argv[1])
    problems, used = [], set()
    for file in sorted(p for p in (root / "src").rglob("*") if p.suffix in SUFFIXES):
        rel = file.relative_to(root).as_posix()
        for number, call, what in findings(file.read_text(errors="replace")):
            if (rel, call) in ALLOWED:
                used.add((rel, call))
                continue
            problems.append(f"{rel}:{number}: {call}: {what}; start programs through platform/process and "
                            "keep temporaries in the private folder (paths::PrivateTempDir)")
    for rel, call in sorted(set(ALLOWED) - used):
        if (root / rel).exists():
            problems.append(f"{rel}: allowed to call {call}, but does not; drop its allowance")
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} problem(s): programs started or temporaries made outside their places")
        return 1
    print("programs start only through the process layer, with an environment of their own; "
          "temporaries only in the private folder")
    return 0


if __name__ == "__main__":
    sys.exit(main())
