#!/usr/bin/env python3
"""Lists every file-system call by path in src/ outside the confined file kit.

Users' content beneath a root (workspaces, knowledge folders, memory, downloads, exports,
skills, LAN transfers, uploads) is created, written, read, listed, renamed and removed through
one kit, src/platform/core/confined*: every step starts from a folder held open and no element
below the root may be a link, so a folder swapped for a link between a check and a use leads
nowhere. A call that takes a path (the C calls, the fstream family, the std::filesystem
functions that change or read, files::ReadFile) or a guard of its own (O_NOFOLLOW) anywhere else
is listed, unless its file is allowed below with the reason it touches no user's root. An
allowance for a file that no longer makes such a call is listed too, so the list stays true.

Within the kit, a user's folder is opened through the fence of the server's places
(Folder::OpenRoot with a fence, or the folder the path rule held); an open without a fence has
names of its own (Folder::OpenServerFolder and the Make/Write/Replace/ReadServer... shortcuts),
for the server's own folders at paths it made itself. Every file that makes one is listed unless
it is allowed below with the folder it opens. Comments, string literals and preprocessor lines
do not count.

Usage: check_confined.py <source root>
"""
import pathlib
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from check_statics import strip_code  # noqa: E402

# The kit itself: confined.h and the files of its parts (confined_fence.cpp, confined_resolve.cpp, ...).
KIT = re.compile(r"src/platform/core/confined(_[a-z]+)?\.(h|cpp)")
SUFFIXES = {".h", ".hpp", ".cpp", ".inc"}

# Each allowed file and why what it opens by path is no user's content beneath a root.
ALLOWED = {
    "src/platform/core/files.cpp": "files::ReadFile itself: the server's own files by path",
    "src/platform/db/db.cpp": "the database file and its companions, at the server's own path",
    "src/platform/http/multipart.cpp": "the spill files of uploads, in the private folder the server names",
    "src/platform/process/process.cpp": "/proc of the server's own children",
    "src/platform/process/detached.cpp": "/dev/null for a detached child",
    "src/platform/process/launcher.cpp": "/dev/null for the keeper of the children's groups",
    "src/config/paths.cpp": "the server's own folders (base, data, logs) at start",
    "src/config/private_file.cpp": "the server's own key files, written 0600 beside the settings",
    "src/config/settings.cpp": "the settings file",
    "src/common/database/scratch_copy.cpp": "a copy of the server's database beside it, in a private folder it made",
    "src/app/handlers.cpp": "openapi.json of the installation",
    "src/desktop/app_pet.cpp": "the desktop shell's own state file",
    "src/desktop/notifications.cpp": "the desktop shell's own settings file",
    "src/desktop/clipboard.cpp": "/proc, to see which programs run",
    "src/desktop/gtk/main.cpp": "/proc/self/exe",
    "src/desktop/update.cpp": "the program's own staged update beside the executable",
    "src/modules/lan/discovery.cpp": "the server's own list of LAN peers, in a private folder of its own",
    "src/desktop/knowledge_import.cpp":
        "reads the file that the desktop's own user dropped from their disk; the copy goes through the kit",
}

# Each file allowed to open a folder without the fence, and which of the server's own folders it
# opens. A path a client, a model or a peer named never reaches these: it comes held by the path
# rule (ResolvedPath::folder).
SERVER_FOLDERS = {
    "src/app/leftovers.cpp": "the server's own folders, swept of the kit's transients at start",
    "src/platform/http/static_files.cpp": "the roots the server serves its own files from (static, exports, avatars)",
    "src/modules/base/file/file.cpp": "the uploads folder under static",
    "src/modules/docs/docs.cpp": "the installation's documents",
    "src/modules/lan/discovery.cpp": "the server's list of LAN peers",
    "src/modules/lan/profile.cpp": "the LAN avatars under static",
    "src/modules/agent/voice/tts.cpp": "the speech cache",
    "src/modules/agent/feishuauth/token_cache.cpp": "the token cache",
    "src/modules/agent/skill/install.cpp": "the skill library",
    "src/modules/agent/skill/library.cpp": "the skill library",
    "src/modules/agent/skill/routes.cpp": "the skill library",
    "src/modules/agent/role/left_knowledge.cpp": "the roles' knowledge folder",
    "src/modules/agent/knowledge/roots.cpp": "a user's knowledge root and memory file, at the path the server derives",
    "src/modules/agent/memory/core/attachments.cpp": "the memory attachment store",
    "src/modules/agent/md2word/pipeline.cpp": "the export's work folder",
    "src/modules/agent/md2word/omml.cpp": "the export's work folder",
    "src/modules/agent/md2word/exporter.cpp": "the export's work and output folders",
    "src/modules/agent/md2word/office.cpp": "the office suite's profile and the export's work folder",
    "src/modules/agent/md2word/docx.cpp": "the document in the export's work folder",
    "src/modules/agent/workspace/workspace.cpp": "the folder list at the top of a session's workspace",
    "src/modules/agent/meeting/meeting_files.cpp": "a meeting's files in the session's workspace, at the path the server derives",
    "src/modules/agent/wecom/inbound.cpp": "the bot's downloads in the session's workspace",
    "src/modules/agent/wecomapi/calls.cpp": "the downloads folder in the session's workspace",
    "src/modules/agent/runtime/acp/turns/updates.cpp": "the folder of generated images in the session's workspace",
    "src/modules/agent/runtime/acp/turns/context_prompt.cpp": "the role's knowledge root, at the path the server derives",
    "src/modules/agent/runtime/acp/turns/runtime.cpp": "the session's own workspace as the agent's working folder",
    "src/modules/agent/runtime/zede/tools/quellor.cpp": "the credentials folder in the server account's home",
    "src/desktop/files.cpp": "the desktop shell's own files",
    "src/desktop/app.cpp": "the file the desktop's own user chose in a save dialog",
    "src/desktop/update.cpp": "the program's own staged update beside the executable",
}

UNFENCED = re.compile(
    r"\b(OpenServerFolder|MakeServerFolders|WriteServerFile|ReplaceServerFile|ReadServerFile)\s*\(")


C_CALLS = (
    "open|openat|openat2|creat|fopen|freopen|opendir|unlink|unlinkat|rename|renameat|renameat2|"
    "mkdir|mkdirat|rmdir|link|linkat|symlink|symlinkat|mkfifo|chmod|chown|lchown|truncate|utimensat"
)
FS_CALLS = (
    "remove|remove_all|rename|copy|copy_file|copy_symlink|create_directory|create_directories|"
    "create_symlink|create_directory_symlink|create_hard_link|resize_file|permissions|"
    "last_write_time|file_size|read_symlink|directory_iterator|recursive_directory_iterator"
)
FORMS = [
    # a C call, plain or from the global namespace or std; not a member (x.open(), p->open())
    # nor another namespace's or class's function of the same name (confined::Rename is not rename)
    (re.compile(r"(?<![\w.>:])(?:::|std::)?(" + C_CALLS + r")\s*\("), "{} by path"),
    (re.compile(r"(?<![\w.>:])(?:std::)?(basic_)?(i|o)?fstream\b"), "an fstream by path"),
    (re.compile(r"\b(?:fs|std::filesystem|filesystem)::(" + FS_CALLS + r")\b"), "std::filesystem::{}"),
    (re.compile(r"\bfiles::ReadFile\s*\("), "files::ReadFile by path"),
    (re.compile(r"\bO_NOFOLLOW\b"), "a guard of its own (O_NOFOLLOW)"),
]


def findings(text: str):
    for number, line in enumerate(strip_code(text).splitlines(), start=1):
        for pattern, what in FORMS:
            for m in pattern.finditer(line):
                name = m.group(1) if m.groups() and m.group(1) and "{}" in what else ""
                yield number, what.format(name)


def unfenced_opens(text: str):
    for number, line in enumerate(strip_code(text).splitlines(), start=1):
        for m in UNFENCED.finditer(line):
            yield number, m.group(1)


def main() -> int:
    root = pathlib.Path(sys.argv[1])
    problems, used, unfenced_used = [], set(), set()
    for file in sorted(p for p in (root / "src").rglob("*") if p.suffix in SUFFIXES):
        rel = file.relative_to(root).as_posix()
        if KIT.fullmatch(rel):
            continue
        text = file.read_text(errors="replace")
        found = list(findings(text))
        if rel in ALLOWED:
            if found:
                used.add(rel)
        else:
            problems += [f"{rel}:{n}: {what} outside the confined file kit; use platform/core/confined.h"
                         for n, what in found]
        opens = list(unfenced_opens(text))
        if opens and rel in SERVER_FOLDERS:
            unfenced_used.add(rel)
        elif opens:
            problems += [f"{rel}:{n}: an open without the fence ({name}) outside its allow-list; "
                         "a user's path comes held by the path rule" for n, name in opens]
    for rel in sorted(set(ALLOWED) - used):
        if (root / rel).exists():
            problems.append(f"{rel}: allowed, but makes no file-system call by path; drop its allowance")
    for rel in sorted(set(SERVER_FOLDERS) - unfenced_used):
        if (root / rel).exists():
            problems.append(f"{rel}: allowed to open without the fence, but does not; drop its allowance")
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} problem(s): file-system calls by path outside the confined file kit "
              "or opens without the fence outside the allow-list")
        return 1
    print("file-system calls by path only in the confined file kit and the allowed files; "
          "opens without the fence only in the allowed files")
    return 0


if __name__ == "__main__":
    sys.exit(main())
