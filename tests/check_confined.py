#!/usr/bin/env python3
"""Lists every file-system call by path in src/ outside the confined file kit.

Users' content beneath a root (workspaces, knowledge folders, memory, downloads, exports,
skills, LAN transfers, uploads) is created, written, read, listed, renamed and removed through
one kit, src/platform/core/confined*: every step starts from a folder held open and no element
below the root may be a link, so a folder swapped for a link between a check and a use leads
nowhere. A call that takes a path (the C calls, the fstream family, the std::filesystem
functions that change or read, files::ReadFile) or a guard of its own (O_NOFOLLOW) anywhere else
is listed, unless the function that makes it is allowed below (by its file and its name) with
the reason it touches no user's root: a new call elsewhere in the same file is still listed. An
allowance for a function that no longer makes such a call is listed too, so the list stays true.

Within the kit, a user's folder is opened through the fence of the server's places
(Folder::OpenRoot with a fence, or the folder the path rule held); an open without a fence has
names of its own (Folder::OpenServerFolder and the Make/Write/Replace/ReadServer... shortcuts),
for the server's own folders at paths it made itself. Every such open is listed unless the
function that makes it is allowed below with the folder it opens. A function is named as it is
defined: "Store", "Folder::Open", "TransientFolders::Open" for one written inside its class;
a call outside any function is in "(file scope)". Comments, string literals and preprocessor
lines do not count.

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

# Each function allowed to reach files by path (its file, its name) and why what it opens is no
# user's content beneath a root.
ALLOWED = {
    ("src/platform/core/files.cpp", "ReadFile"): "files::ReadFile itself: the server's own files by path",
    ("src/platform/db/db.cpp", "PrepareFile"): "the database file and its companions, at the server's own path",
    ("src/platform/db/db.cpp", "RestrictCompanions"): "the database file and its companions, at the server's own path",
    ("src/platform/http/multipart.cpp", "Parser::Spill"):
        "the spill files of uploads, in the private folder the server names",
    ("src/platform/http/multipart.cpp", "UploadedFile::ReadAll"):
        "the spill files of uploads, in the private folder the server names",
    ("src/platform/http/multipart.cpp", "UploadedFile::OpenSpill"):
        "the spill files of uploads, in the private folder the server names",
    ("src/platform/http/multipart.cpp", "MultipartForm::~MultipartForm"):
        "the spill files of uploads, in the private folder the server names",
    ("src/platform/http/multipart.cpp", "OpenUnnamedSpill"):
        "the spill files of uploads, in the private folder the server names",
    ("src/platform/process/process.cpp", "ParentOf"): "/proc of the server's own children",
    ("src/platform/process/process.cpp", "ChildrenByParent"): "/proc of the server's own children",
    ("src/platform/process/process.cpp", "HoldsPipe"): "/proc of the server's own children",
    ("src/platform/process/process.cpp", "PipeHolders"): "/proc of the server's own children",
    ("src/platform/process/process.cpp", "DefaultTemp::~DefaultTemp"): "/proc of the server's own children",
    ("src/platform/process/detached.cpp", "StartDetached"): "/dev/null for a detached child",
    ("src/platform/process/launcher.cpp", "KeepGroups"): "/dev/null for the keeper of the children's groups",
    ("src/platform/core/file_lock.cpp", "FileLock::Take"): "the data folder's lock file, at the server's own path",
    ("src/platform/core/file_lock.cpp", "FileLock::Content"): "the data folder's lock file, at the server's own path",
    ("src/config/paths.cpp", "EnsureDir"): "the server's own folders (base, data, logs) at start",
    ("src/config/paths.cpp", "MakePrivateFolder"): "the server's own folders (base, data, logs) at start",
    ("src/config/private_file.cpp", "ReadIfPresent"): "the server's own key files, written 0600 beside the settings",
    ("src/config/private_file.cpp", "CreateExclusive"): "the server's own key files, written 0600 beside the settings",
    ("src/config/settings.cpp", "ReadSettings"): "the settings file",
    ("src/common/database/scratch_copy.cpp", "CopyIfPresent"):
        "a copy of the server's database beside it, in a private folder it made",
    ("src/common/database/scratch_copy.cpp", "ScratchCopy::~ScratchCopy"):
        "a copy of the server's database beside it, in a private folder it made",
    ("src/common/database/wal_index.cpp", "ReadOnlyFile::ReadOnlyFile"):
        "the database's -wal and -shm, read at the server's own path before it opens",
    ("src/app/handlers.cpp", "OpenAPIHandler"): "openapi.json of the installation",
    ("src/desktop/app_pet.cpp", "LoadDesktopPetVisible"): "the desktop shell's own state file",
    ("src/desktop/notifications.cpp", "NotificationManager::LoadSettings"): "the desktop shell's own settings file",
    ("src/desktop/clipboard.cpp", "WeChatRunning"): "/proc, to see which programs run",
    ("src/desktop/gtk/main.cpp", "SelfPath"): "/proc/self/exe",
    ("src/desktop/update.cpp", "RunningProgram"): "/proc, the program the process being updated runs",
    ("src/desktop/update.cpp", "Updater::Restart"): "the program's own staged update beside the executable",
    ("src/desktop/gtk/main.cpp", "Activate"): "the bridge sweep's page script, in the sweep's build only",
    ("src/modules/lan/discovery.cpp", "EnsurePrivateFolder"):
        "the server's own list of LAN peers, in a private folder of its own",
    ("src/modules/lan/discovery.cpp", "RemoveLocalRegistry"):
        "the server's own list of LAN peers, in a private folder of its own",
    ("src/modules/lan/discovery.cpp", "ReadLocalRegistry"):
        "the server's own list of LAN peers, in a private folder of its own",
}

# Each function allowed to open a folder without the fence (its file, its name), and which of the
# server's own folders it opens. A path a client, a model or a peer named never reaches these: it comes held by the path
# rule (ResolvedPath::folder).
SERVER_FOLDERS = {
    ("src/app/leftovers.cpp", "LeftoverSweep::LeftoverSweep"):
        "the server's own folders, swept of the kit's transients at start",
    ("src/platform/http/static_files.cpp", "OpenWithinRoot"):
        "the roots the server serves its own files from (static, exports, avatars)",
    ("src/modules/base/file/file.cpp", "Store"): "the uploads folder under static",
    ("src/modules/docs/docs.cpp", "PlaceInDocs"): "the installation's documents",
    ("src/modules/docs/docs.cpp", "OpenDocsFolder"): "the installation's documents",
    ("src/modules/lan/discovery.cpp", "WriteLocalRegistry"): "the server's list of LAN peers",
    ("src/modules/lan/discovery.cpp", "ReadLocalRegistry"): "the server's list of LAN peers",
    ("src/modules/lan/profile.cpp", "StoreAvatar"): "the LAN avatars under static",
    ("src/modules/lan/profile.cpp", "CachedLANAvatarExists"): "the LAN avatars under static",
    ("src/modules/agent/voice/tts.cpp", "AudioCacheWriter::Create"): "the speech cache",
    ("src/modules/agent/voice/tts.cpp", "WriteCachedAudio"): "the speech cache",
    ("src/modules/agent/feishuauth/token_cache.cpp", "TokenCacheFolder"): "the token cache",
    ("src/modules/agent/feishuauth/token_cache.cpp", "LoadCachedTokenFile"): "the token cache",
    ("src/modules/agent/skill/install.cpp", "TransientFolders::Open"): "the skill library",
    ("src/modules/agent/skill/library.cpp", "ReadSkillFile"): "the skill library",
    ("src/modules/agent/skill/library.cpp", "StatInLibrary"): "the skill library",
    ("src/modules/agent/skill/library.cpp", "ReadSkillInfo"): "the skill library",
    ("src/modules/agent/skill/routes.cpp", "ScanSkills"): "the skill library",
    ("src/modules/agent/skill/routes.cpp", "OpenFolder"): "the skill library",
    ("src/modules/agent/skill/routes.cpp", "NamedSkills"): "the skill library",
    ("src/modules/agent/role/left_knowledge.cpp", "SetAsideLeftKnowledge"): "the roles' knowledge folder",
    ("src/modules/agent/knowledge/roots.cpp", "EnsureUserMemory"):
        "a user's knowledge root and memory file, at the path the server derives",
    ("src/modules/agent/knowledge/roots.cpp", "UserMemoryExists"):
        "a user's knowledge root and memory file, at the path the server derives",
    ("src/modules/agent/knowledge/roots.cpp", "LoadUserMemory"):
        "a user's knowledge root and memory file, at the path the server derives",
    ("src/modules/agent/memory/core/attachments.cpp", "MakeAttachmentFolder"): "the memory attachment store",
    ("src/modules/agent/memory/core/attachments.cpp", "RemoveAttachmentFile"): "the memory attachment store",
    ("src/modules/agent/md2word/pipeline.cpp", "WordExportResult::Cleanup"): "the export's work folder",
    ("src/modules/agent/md2word/omml.cpp", "RenderMathItemsToOMML"): "the export's work folder",
    ("src/modules/agent/md2word/exporter.cpp", "WriteFile"): "the export's work and output folders",
    ("src/modules/agent/md2word/exporter.cpp", "EmbedAssets"): "the export's work and output folders",
    ("src/modules/agent/md2word/exporter.cpp", "Pictures"): "the export's work and output folders",
    ("src/modules/agent/md2word/exporter.cpp", "OfficeExporter::Export"): "the export's work and output folders",
    ("src/modules/agent/md2word/exporter.cpp", "CreateWordExporter"): "the export's work and output folders",
    ("src/modules/agent/md2word/office.cpp", "ConfineProfile"):
        "the office suite's profile and the export's work folder",
    ("src/modules/agent/md2word/office.cpp", "Convert"): "the office suite's profile and the export's work folder",
    ("src/modules/agent/md2word/docx.cpp", "ReadWorkFile"): "the document in the export's work folder",
    ("src/modules/agent/md2word/docx.cpp", "NonEmptyFile"): "the document in the export's work folder",
    ("src/modules/agent/md2word/docx.cpp", "RewriteDocx"): "the document in the export's work folder",
    ("src/modules/agent/workspace/workspace.cpp", "ReadFolders"): "the folder list at the top of a session's workspace",
    ("src/modules/agent/workspace/workspace.cpp", "WriteFolders"):
        "the folder list at the top of a session's workspace",
    ("src/modules/agent/meeting/meeting_files.cpp", "MeetingFolder"):
        "a meeting's files in the session's workspace, at the path the server derives",
    ("src/modules/agent/meeting/meeting_files.cpp", "ReadMeetingManifest"):
        "a meeting's files in the session's workspace, at the path the server derives",
    ("src/modules/agent/meeting/meeting_files.cpp", "FileSizeOrZero"):
        "a meeting's files in the session's workspace, at the path the server derives",
    ("src/modules/agent/meeting/meeting_files.cpp", "RemoveMeetingFiles"):
        "a meeting's files in the session's workspace, at the path the server derives",
    ("src/modules/agent/wecom/inbound.cpp", "WriteMediaFile"): "the bot's downloads in the session's workspace",
    ("src/modules/agent/wecomapi/calls.cpp", "Client::ProcessResponseFiles"):
        "the downloads folder in the session's workspace",
    ("src/modules/agent/runtime/acp/turns/updates.cpp", "UpdateContext::PersistToolFiles"):
        "the folder of generated images in the session's workspace",
    ("src/modules/agent/runtime/acp/turns/context_prompt.cpp", "RoleKnowledgeFolder"):
        "the role's knowledge root, at the path the server derives",
    ("src/modules/agent/runtime/acp/turns/runtime.cpp", "Runtime::Core::EnsureClient"):
        "the session's own workspace as the agent's working folder",
    ("src/modules/agent/runtime/zede/tools/quellor.cpp", "UpsertQuellorCredential"):
        "the credentials folder in the server account's home",
    ("src/desktop/files.cpp", "WriteOwnFile"): "the desktop shell's own files",
    ("src/desktop/app.cpp", "CopyInto"): "the file the desktop's own user chose in a save dialog",
    ("src/desktop/update.cpp", "MakePrivateFolder"): "the program's own staged update beside the executable",
    ("src/desktop/update.cpp", "ApplyUpdate"): "the updater's stage, where the program's own update waits",
    ("src/desktop/update.cpp", "Updater::Restart"): "the updater's stage, where the install's path is recorded",
    ("src/desktop/update.cpp", "ReplaceInstall"): "the folder of the install the update was staged for",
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


CONTROL = {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype", "alignof", "noexcept"}
TYPE_HEAD = re.compile(r"^\s*(?:template\s*<.*>\s*)?(class|struct|union)\s+(?:\w+\s+)*?(\w+)\s*(?:final\s*)?(?::[^{]*)?$")
SCOPE_HEAD = re.compile(r"^\s*(?:template\s*<.*>\s*)?(?:namespace|class|struct|union|enum|extern)\b")
NAME_CALL = re.compile(r"(~?[A-Za-z_][\w:~]*)\s*(?:<[^()]*>)?\s*\(")
FILE_SCOPE = "(file scope)"


def function_named(head: str):
    """The function whose body opens after head; None when head opens no function's body."""
    head = head.strip()
    if not head or SCOPE_HEAD.match(head) or head.endswith(("=", ",", "(", "return")):
        return None
    m = NAME_CALL.search(head)
    if not m or m.group(1).split("::")[-1] in CONTROL or head[:m.start()].rstrip().endswith("]"):
        return None  # a statement, an initialiser or a lambda
    return m.group(1)


def functions_by_line(code: str):
    """The function each line of comment-free code lies in, by line number (1-based)."""
    names, scopes, head, current, line = {1: FILE_SCOPE}, [], [], "", 1
    for c in code:
        if c == "\n":
            line += 1
            names[line] = current or FILE_SCOPE
            head.append(" ")
        elif c == "{":
            text = "".join(head)
            kind = "block"
            if not current:
                named_type = TYPE_HEAD.match(text)
                name = None if named_type or SCOPE_HEAD.match(text) else function_named(text)
                if named_type:
                    kind = "type:" + named_type.group(2)
                elif name:
                    classes = [s[5:] for s in scopes if s.startswith("type:")]
                    current = "::".join(classes + [name]) if "::" not in name else name
                    names[line] = current
                    kind = "function"
            scopes.append(kind)
            head = []
        elif c == "}":
            if scopes and scopes.pop() == "function":
                current = ""
            head = []
        elif c == ";":
            head = []
        else:
            head.append(c)
    return names


def findings(text: str):
    code = strip_code(text)
    functions = functions_by_line(code)
    for number, line in enumerate(code.splitlines(), start=1):
        for pattern, what in FORMS:
            for m in pattern.finditer(line):
                name = m.group(1) if m.groups() and m.group(1) and "{}" in what else ""
                yield number, functions.get(number, FILE_SCOPE), what.format(name)


def unfenced_opens(text: str):
    code = strip_code(text)
    functions = functions_by_line(code)
    for number, line in enumerate(code.splitlines(), start=1):
        for m in UNFENCED.finditer(line):
            yield number, functions.get(number, FILE_SCOPE), m.group(1)


def main() -> int:
    root = pathlib.Path(sys.argv[1])
    problems, used, unfenced_used = [], set(), set()
    for file in sorted(p for p in (root / "src").rglob("*") if p.suffix in SUFFIXES):
        rel = file.relative_to(root).as_posix()
        if KIT.fullmatch(rel):
            continue
        text = file.read_text(errors="replace")
        for n, function, what in findings(text):
            if (rel, function) in ALLOWED:
                used.add((rel, function))
            else:
                problems.append(f"{rel}:{n}: {what} in {function}, outside the confined file kit; "
                                "use platform/core/confined.h")
        for n, function, name in unfenced_opens(text):
            if (rel, function) in SERVER_FOLDERS:
                unfenced_used.add((rel, function))
            else:
                problems.append(f"{rel}:{n}: an open without the fence ({name}) in {function}, outside its "
                                "allow-list; a user's path comes held by the path rule")
    for rel, function in sorted(set(ALLOWED) - used):
        if (root / rel).exists():
            problems.append(f"{rel}: {function} allowed, but makes no file-system call by path; drop its allowance")
    for rel, function in sorted(set(SERVER_FOLDERS) - unfenced_used):
        if (root / rel).exists():
            problems.append(f"{rel}: {function} allowed to open without the fence, but does not; drop its allowance")
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} problem(s): file-system calls by path outside the confined file kit "
              "or opens without the fence outside the allow-list")
        return 1
    print("file-system calls by path only in the confined file kit and the allowed functions; "
          "opens without the fence only in the allowed functions")
    return 0


if __name__ == "__main__":
    sys.exit(main())
