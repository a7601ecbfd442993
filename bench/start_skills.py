#!/usr/bin/env python3
"""What a start costs beside the installed skills, and what an install of many files costs.

The start: the server program started over a data folder holding N skill folders (each a
SKILL.md and a script in a folder of its own, written straight to the disk) after a first start
made its stores; the CPU of the second start, from launch until the server's CPU stops moving
(its background walks included), read from /proc/<pid>/stat. Goal: the start with the most
skills within 1.5x of the one with none.

The install: one archive of many small files (--files, 10,000) uploaded through the API, its
CPU against that of deleting the skill again, which meets as many files and folders without
syncing any. Goal: within 4x.

  start_skills.py --server PATH [--skills 5000,20000] [--files 10000]
Runs in a network namespace of its own where the machine allows one. Exit status 1 when a goal
is missed.
"""
import argparse
import io
import os
import shutil
import sys
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server_harness as harness  # noqa: E402

START_GOAL = 1.5
INSTALL_GOAL = 4.0


def write_skills(server, count):
    library = os.path.join(server.dir, harness.DATA_FOLDER, "static", "agent", "skills")
    for i in range(count):
        folder = os.path.join(library, f"skill-{i:06d}")
        os.makedirs(os.path.join(folder, "scripts"))
        with open(os.path.join(folder, "SKILL.md"), "w") as f:
            f.write(f"---\nname: Skill {i}\ndescription: does thing {i}\n---\nSteps for thing {i}.\n")
        with open(os.path.join(folder, "scripts", "run.sh"), "w") as f:
            f.write("echo run\n")


def start_cpu(program, skills):
    """CPU seconds of a second start over `skills` installed skills."""
    server = harness.Server(program, keep=True)
    try:
        server.start()
        server.stop()
        write_skills(server, skills)
        server.start()
        server.settle(quiet=0.5, limit=120)
        own, children = server.cpu()
        return own + children
    finally:
        server.stop()
        shutil.rmtree(server.dir, ignore_errors=True)


def archive(files, total):
    """A skill archive of `files` small files of `total` bytes in all."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
        z.writestr("kit/SKILL.md", "---\nname: kit\n---\nbody\n")
        for i in range(files - 1):  # the SKILL.md is one of them
            z.writestr(f"kit/d{i % 100}/f{i}.txt", "x" * (total // files))
    return out.getvalue()


def upload_body(data):
    boundary = "----startskills0x7MA4YWxk"
    head = (f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="kit.zip"\r\n'
            "Content-Type: application/zip\r\n\r\n").encode()
    return f"multipart/form-data; boundary={boundary}", head + data + f"\r\n--{boundary}--\r\n".encode()


def install_and_delete_cpu(program, files):
    """CPU seconds of one install of an archive of `files` small files, and of its delete."""
    server = harness.Server(program)
    try:
        server.start()
        content_type, body = upload_body(archive(files, 64 * files))
        costs = []
        for method, path, sent in (("POST", "/api/agent/skills/global/upload", body),
                                   ("DELETE", "/api/agent/skills/global/kit", None)):
            answer, cost = server.measure(lambda: server.request(method, path, sent, content_type=content_type,
                                                                 timeout=600))
            if answer.status != 200:
                raise RuntimeError(f"{method} {path} answered {answer.status}: {answer.body[:300]!r}")
            costs.append(cost.total_cpu)
        return costs
    finally:
        server.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--skills", default="5000,20000")
    parser.add_argument("--files", type=int, default=10000)
    args = parser.parse_args()
    harness.in_private_network([sys.executable] + sys.argv)
    program = os.path.abspath(args.server)

    missed = False
    base = start_cpu(program, 0)
    print(f"start with 0 skills: {base:.2f} s CPU")
    worst = base
    for count in (int(n) for n in args.skills.split(",")):
        cpu = start_cpu(program, count)
        worst = max(worst, cpu)
        print(f"start with {count} skills: {cpu:.2f} s CPU")
    ratio = worst / max(base, 0.01)
    print(f"start ratio: {ratio:.2f} (goal under {START_GOAL})")
    missed |= ratio > START_GOAL

    install, delete = install_and_delete_cpu(program, args.files)
    ratio = install / max(delete, 0.01)
    print(f"install of {args.files} files: {install:.2f} s CPU, their delete: {delete:.2f} s CPU")
    print(f"install ratio: {ratio:.2f} (goal under {INSTALL_GOAL})")
    missed |= ratio > INSTALL_GOAL
    return 1 if missed else 0


if __name__ == "__main__":
    started = time.time()
    status = main()
    print(f"{time.time() - started:.0f} s")
    sys.exit(status)
