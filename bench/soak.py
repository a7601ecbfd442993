#!/usr/bin/env python3
"""The soak: the server program under mixed load for a bounded time, and what it keeps after.

Client threads loop over a round of mixed work against one server over a fresh data folder:
chats streamed from the fake model with a tool call, workspace and knowledge files, memories
with attachments, scheduled tasks, Word exports, lists, bad requests (1 MB strings, deep
nesting, broken JSON), slow clients that trickle a body and clients that hang up mid-answer.
Prints the server's resident memory, threads, descriptors and child processes at idle before the
load, the peak during it and at idle after (goal: resident memory back within 10 MB of the idle
figure, the counts back where they were), and what the server acknowledged of each kind of work:
a kind with no acknowledgement in the whole run tested nothing, and fails the run.

  soak.py --server PATH --fake-model PATH [--seconds S] [--clients N] [--idle-seconds S]
    --seconds S       how long the load runs (180; up to 1800 for the long soak)
    --clients N       client threads (12)
    --idle-seconds S  how long the server idles before the after figures (60)
    --mix NAME        "mixed" (the round above) or "writes": each round makes a session, writes
                      and reads a 200 KB workspace file, stores a 50 KB memory, lists the sessions
                      and the memories, then deletes the memory and the session
Beside resident memory the figures split it as the kernel counts it (smaps_rollup): anonymous
memory (the heap and the allocator's arenas) and file pages (the program, the libraries, the
mapped database). Runs in a network namespace of its own where the machine allows one. Exit
status 1 when the goal is missed.
"""
import argparse
import json
import os
import random
import shutil
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server_harness as harness  # noqa: E402
from scaling_sweep import multipart  # noqa: E402

GOAL_MB = 10.0


def figures(server):
    pid = server.process.pid
    children = 0
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        children += 1
            except (OSError, ValueError, IndexError):
                pass
    kinds = rollup(pid)
    return {"rss": server.resident_mb(), "anon": kinds.get("Anonymous", 0) / 1024,
            "file": (kinds.get("Rss", 0) - kinds.get("Anonymous", 0)) / 1024, "threads": server.status_kb("Threads"),
            "fds": len(os.listdir(f"/proc/{pid}/fd")), "children": children}


def rollup(pid):
    """The process's /proc/PID/smaps_rollup figures in KB, by name ({} where the kernel has none)."""
    out = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                parts = line.split()
                if len(parts) == 3 and parts[2] == "kB":
                    out[parts[0].rstrip(":")] = int(parts[1])
    except OSError:
        pass
    return out


def id_of(answer, *names):
    body = answer.json() or {}
    for n in names:
        if isinstance(body, dict) and body.get(n) not in (None, ""):
            return body[n]
    return None


def ok(answer):
    return 200 <= answer.status < 300


# Each kind of work notes what the server acknowledged of it (acked(kind)); a kind that gets no
# acknowledgement in the whole run tested nothing, and fails the run.
def chat(s, rnd, acked):
    sid = harness.new_session(s)
    if not sid:
        return
    if ok(s.post_json(f"/api/agent/sessions/{sid}/messages/stream", {"message": "run echo soak " + str(rnd.random())},
                      timeout=60)):
        acked("streamed chats")
    s.post_json(f"/api/agent/sessions/{sid}/messages/stream", {"message": "Say hello"}, timeout=60)
    s.request("GET", f"/api/agent/sessions/{sid}/messages")
    base = f"/api/agent/sessions/{sid}/workspace"
    s.post_json(base + "/file-create", {"path": "notes/a.md", "content": "# soak\n" * 200})
    s.request("GET", base + "/file-list?path=notes")
    s.request("GET", base + "/file-content?path=notes/a.md")
    content_type, body = multipart({}, {"file": ("up.txt", "u" * 65536)})
    s.request("POST", base + "/file-upload?path=notes", body, content_type)
    task = id_of(s.post_json(f"/api/agent/sessions/{sid}/scheduled-tasks",
                             {"trigger_message": "tick", "cron_expression": "0 0 1 1 *"}), "id", "task_id")
    s.request("GET", f"/api/agent/sessions/{sid}/scheduled-tasks")
    if task:
        s.request("DELETE", f"/api/agent/sessions/{sid}/scheduled-tasks/{task}")
    s.request("DELETE", f"/api/agent/sessions/{sid}")


def knowledge(s, rnd, acked):
    name = f"soak-{rnd.randrange(1 << 30)}.md"
    if ok(s.post_json("/api/agent/knowledge-base/file-create", {"path": name, "content": "knowledge " * 500})):
        acked("knowledge files")
    s.request("GET", "/api/agent/knowledge-base/file-list")
    s.request("GET", f"/api/agent/knowledge-base/file-content?path={name}")
    s.request("DELETE", f"/api/agent/knowledge-base/file-delete?path={name}")


def memories(s, rnd, acked):
    mid = id_of(s.post_json("/api/agent/memories", {"content": f"soak #t{rnd.randrange(50)} @me"}), "id")
    if not mid:
        return
    for _ in range(2):
        content_type, body = multipart({}, {"files": ("note.txt", "n" * 4096)})
        if ok(s.request("POST", f"/api/agent/memories/{mid}/attachments", body, content_type)):
            acked("memory attachments")
    s.request("GET", "/api/agent/memories?tags=t1")
    s.request("DELETE", f"/api/agent/memories/{mid}")


def exports(s, rnd, acked):
    md = "# Soak\n\n" + "Some **bold** text and $x^2$.\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n" * 20
    if ok(s.post_json("/api/agent/md2word/export", {"title": "soak", "markdown": md, "html": ""}, timeout=130)):
        acked("Word exports")


def bad(s, rnd, acked):
    if 400 <= s.request("POST", "/api/agent/memories", "{not json").status < 500:
        acked("bad requests refused")
    s.post_json("/api/agent/memories", {"content": "x" * (1 << 20)})
    s.request("POST", "/api/agent/sessions", "[" * 100000 + "]" * 100000)
    s.request("GET", "/api/agent/sessions/no-such-session/messages")
    s.request("GET", "/api/agent/sessions")
    s.request("GET", "/api/agent/mcp-servers")


def status_line(connection, limit):
    """The status line of the answer on a raw connection, "" when none came."""
    try:
        return connection.recv(limit).split(b"\r\n", 1)[0].decode(errors="replace")
    except OSError:
        return ""


def acknowledged(status_line):
    """Whether an answer's status line ("HTTP/1.1 201 Created") says the work was taken."""
    parts = status_line.split(" ", 2)
    return len(parts) > 1 and parts[1].isdigit() and 200 <= int(parts[1]) < 300


def slow_and_gone(s, rnd, acked):
    # A body trickled in, then a client that leaves in the middle of a streamed answer. Both name
    # the server's own host: any other is refused before the body is read.
    host = f"127.0.0.1:{s.port}"
    body = json.dumps({"content": "slow " * 200}).encode()
    with socket.create_connection(("127.0.0.1", s.port), timeout=10) as c:
        c.sendall((f"POST /api/agent/memories HTTP/1.1\r\nHost: {host}\r\nAuthorization: Bearer {s.token}\r\n"
                   f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode())
        for i in range(0, len(body), 256):
            c.sendall(body[i:i + 256])
            time.sleep(0.01)
        if acknowledged(status_line(c, 4096)):
            acked("trickled bodies")
    sid = harness.new_session(s)
    if sid:
        with socket.create_connection(("127.0.0.1", s.port), timeout=10) as c:
            body = json.dumps({"message": "run sleep 1; echo late"}).encode()
            c.sendall((f"POST /api/agent/sessions/{sid}/messages/stream HTTP/1.1\r\nHost: {host}\r\n"
                       f"Authorization: Bearer {s.token}\r\nContent-Type: application/json\r\n"
                       f"Content-Length: {len(body)}\r\n\r\n").encode() + body)
            if acknowledged(status_line(c, 512)):
                acked("streams left mid-answer")
        time.sleep(0.2)
        s.request("DELETE", f"/api/agent/sessions/{sid}")


WORK = [chat, chat, knowledge, memories, memories, exports, bad, slow_and_gone]


KINDS = ["streamed chats", "knowledge files", "memory attachments", "Word exports", "bad requests refused",
         "trickled bodies", "streams left mid-answer"]


def writes(s, rnd, acked):
    """A round of writes that leaves nothing behind: every record and file it makes, it deletes."""
    sid = harness.new_session(s)
    if not sid:
        return
    base = f"/api/agent/sessions/{sid}/workspace"
    text = "".join(rnd.choice("abcdefghij \n") for _ in range(1000)) * 200
    if ok(s.post_json(base + "/file-create", {"path": "w/file.txt", "content": text})):
        acked("workspace files")
    if ok(s.request("GET", base + "/file-content?path=w/file.txt")):
        acked("workspace reads")
    mid = id_of(s.post_json("/api/agent/memories", {"content": f"soak #t{rnd.randrange(50)} " + "m" * 50000}), "id")
    if mid:
        acked("memories")
    if ok(s.request("GET", "/api/agent/sessions")):
        acked("session lists")
    if ok(s.request("GET", "/api/agent/memories")):
        acked("memory lists")
    if mid:
        s.request("DELETE", f"/api/agent/memories/{mid}")
    if ok(s.request("DELETE", f"/api/agent/sessions/{sid}")):
        acked("sessions deleted")


MIXES = {
    "mixed": (WORK, KINDS),
    "writes": ([writes], ["workspace files", "workspace reads", "memories", "session lists", "memory lists",
                          "sessions deleted"]),
}


def load(server, seconds, clients, acks=None, work=WORK):
    end = time.time() + seconds
    count, errors, lock = [0], [0], threading.Lock()
    acks = {} if acks is None else acks

    def acked(kind):
        with lock:
            acks[kind] = acks.get(kind, 0) + 1

    def client(n):
        rnd = random.Random(n)
        while time.time() < end:
            chosen = rnd.choice(work)
            try:
                chosen(server, rnd, acked)
            except OSError:
                with lock:
                    errors[0] += 1
            with lock:
                count[0] += 1

    threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return count[0], errors[0]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--server", required=True)
    ap.add_argument("--fake-model", required=True)
    ap.add_argument("--seconds", type=int, default=180)
    ap.add_argument("--clients", type=int, default=12)
    ap.add_argument("--idle-seconds", type=int, default=60)
    ap.add_argument("--mix", choices=sorted(MIXES), default="mixed")
    args = ap.parse_args()
    work, kinds = MIXES[args.mix]
    harness.in_private_network([sys.executable] + sys.argv)

    fake = harness.FakeModel(args.fake_model)
    server = harness.Server(args.server)
    try:
        server.start()
        harness.add_model(server, fake)
        # A short round first, so that every lazy part (pools, caches, threads) is made before
        # the idle figures; then the idle the returner needs to look twice.
        load(server, 10, args.clients, work=work)
        time.sleep(25)
        before = figures(server)
        log_before = server.log_bytes()
        server.reset_peak()
        acks = {}
        rounds, errors = load(server, args.seconds, args.clients, acks, work)
        peak = server.status_kb("VmHWM") / 1024
        time.sleep(args.idle_seconds)
        after = figures(server)
        print(f"soak: {args.seconds} s of the {args.mix} load from {args.clients} clients, {rounds} rounds"
              f" ({errors} cut by the network), then {args.idle_seconds} s idle")
        print(f"  resident MB: before {before['rss']:.1f}, peak {peak:.1f}, after {after['rss']:.1f}"
              f" ({after['rss'] - before['rss']:+.1f}; goal within {GOAL_MB:.0f})")
        for key in ("anon", "file"):
            print(f"  {key} MB: before {before[key]:.1f}, after {after[key]:.1f} ({after[key] - before[key]:+.1f})")
        for key in ("threads", "fds", "children"):
            print(f"  {key}: before {before[key]}, after {after[key]}")
        print(f"  log: {(server.log_bytes() - log_before) / 1024:.1f} KB written during the load")
        print("  acknowledged: " + ", ".join(f"{kind} {acks.get(kind, 0)}" for kind in kinds))
        # Without the office suite no export can succeed: then the run does not cover them.
        covered = [k for k in kinds if k != "Word exports" or shutil.which("soffice")]
        untested = [kind for kind in covered if not acks.get(kind)]
        if untested:
            print("NOTHING ACKNOWLEDGED of: " + ", ".join(untested))
        kept = after["rss"] - before["rss"] <= GOAL_MB and after["children"] <= before["children"]
        return 0 if kept and not untested else 1
    finally:
        server.stop()
        fake.stop()


if __name__ == "__main__":
    sys.exit(main())
