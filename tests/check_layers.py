#!/usr/bin/env python3
"""Checks the #include lines of src/ against the layers and the targets' declarations.

Layers run one way: platform, config, common (and assets), modules, app, then the entries: the
desktop shell and main. A file may
include its own folder, the folders its target builds on (layers.txt, written by CMake), and
nothing of a higher layer. Every folder holding sources must belong to a target. A few folders
are private to their own subtree and the folders named beside them in PRIVATE, whatever a
target declares: the built-in runtime is one runtime among peers, and only the agent mount,
which wires the runtimes, names it; everything else builds on the agent kit. And the agent kit,
which the runtimes build on, includes no runtime at all.

Usage: check_layers.py <build>/layers.txt <source root>
"""
import pathlib
import re
import sys

RANKS = {"platform": 0, "config": 1, "common": 2, "assets": 2, "modules": 3, "app": 4, "desktop": 5, "main": 6}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".inc"}
PRIVATE = {"modules/agent/runtime/zede": {"modules/agent/mount"}}
# A folder and the tree it may never include from, whatever its target declares.
NEVER = {"modules/agent/kit": "modules/agent/runtime"}


def rank(folder: str) -> int:
    return RANKS.get(folder.split("/")[0], len(RANKS))


def inside(folder: str, tree: str) -> bool:
    return folder == tree or folder.startswith(tree + "/")


def private_to_others(to: str, folder: str) -> str | None:
    """The private tree that `to` lies in when `folder` may not include it."""
    for tree, allowed in PRIVATE.items():
        if inside(to, tree) and not inside(folder, tree) and folder not in allowed:
            return tree
    return None


def never_included(to: str, folder: str) -> str | None:
    """Why `folder` may not include from `to`, when a rule of NEVER forbids it."""
    for tree, banned in NEVER.items():
        if inside(folder, tree) and inside(to, banned):
            return f"of {banned}, which src/{tree} never includes"
    return None


def main() -> int:
    manifest, root = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    src = root / "src"
    owners: dict[str, tuple[str, set[str]]] = {}
    for line in manifest.read_text().splitlines():
        target, dirs, sees = line.split("|")
        for d in dirs.split():
            owners[d.removeprefix("src/")] = (target, {s.removeprefix("src/") for s in sees.split()})

    problems = []
    folders = sorted({p.parent for p in src.rglob("*") if p.suffix in SOURCE_SUFFIXES})
    for folder in folders:
        rel_folder = folder.relative_to(src).as_posix()
        if rel_folder not in owners:
            problems.append(f"src/{rel_folder}: a folder of sources that no target builds")
            continue
        target, sees = owners[rel_folder]
        for file in sorted(folder.iterdir()):
            if file.suffix not in SOURCE_SUFFIXES:
                continue
            for included in INCLUDE.findall(file.read_text(errors="replace")):
                if (folder / included).exists() and not (src / included).exists():
                    continue  # beside the file
                if not (src / included).exists():
                    continue  # generated or outside the tree
                to = pathlib.PurePosixPath(included).parent.as_posix()
                where = f"src/{rel_folder}/{file.name}: includes \"{included}\""
                if rank(to) > rank(rel_folder):
                    problems.append(f"{where}, a higher layer")
                elif tree := private_to_others(to, rel_folder):
                    problems.append(f"{where}, private to {tree}")
                elif why := never_included(to, rel_folder):
                    problems.append(f"{where}, {why}")
                elif to not in sees:
                    problems.append(f"{where}, a folder that {target} does not build on "
                                    "(name it in the target's uses, or module.cmake for a module)")
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) against the layers")
        return 1
    print(f"{len(folders)} folders checked")
    return 0


if __name__ == "__main__":
    sys.exit(main())
