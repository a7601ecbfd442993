#!/usr/bin/env python3
"""What a long session delete costs the other writers: a session of many messages is deleted
while a memory is created again and again beside it. Each memory create is timed; the figure is
the slowest create during the delete against the median create of the same server with nothing
beside it (measured in the same run), and the slowest create's extra wait in seconds. A delete
that held the one writer from its first row to its last would keep every create waiting until it
ended; one made of bounded steps lets each create in between two of them.

    long_delete.py ORVANE_SERVER [--messages 100000] [--rounds 3]

Prints one row per round and the worst ratio; the goal is an extra wait under 0.5 s.
"""
import argparse
import json
import os
import sqlite3
import statistics
import sys
import threading
import time

from server_harness import DATA_FOLDER, Server, in_private_network


def seed_session(server, messages):
    answer = server.post_json("/api/agent/sessions", {"name": "long"})
    session_id = answer.json()["session_id"]
    # Straight into the file, as another program would: a turn per message would take hours.
    content = json.dumps([{"type": "text", "text": "x" * 400}])
    with sqlite3.connect(os.path.join(server.dir, DATA_FOLDER, "static", "sqlite.db"), timeout=60) as db:
        db.executemany(
            "INSERT INTO agent_messages (message_id, session_id, role, content_json, created_at, updated_at) "
            "VALUES (?, ?, 'user', ?, datetime('now'), datetime('now'))",
            (("long-%d" % i, session_id, content) for i in range(messages)))
    return session_id


def create_memory(server, n):
    begin = time.monotonic()
    answer = server.post_json("/api/agent/memories", {"content": "beside the delete %d" % n})
    if answer.status not in (200, 201):
        raise RuntimeError("memory create: %s %r" % (answer.status, answer.body[:200]))
    return time.monotonic() - begin


def round_once(server, messages, index):
    session_id = seed_session(server, messages)
    alone = [create_memory(server, i) for i in range(20)]
    beside, done = [], threading.Event()
    delete = {}

    def run_delete():
        begin = time.monotonic()
        answer = server.request("DELETE", "/api/agent/sessions/" + session_id)
        delete.update(status=answer.status, seconds=time.monotonic() - begin)
        done.set()

    worker = threading.Thread(target=run_delete)
    worker.start()
    n = 0
    while not done.is_set():
        beside.append(create_memory(server, 1000 + n))
        n += 1
    worker.join()
    if delete["status"] != 200:
        raise RuntimeError("the delete was answered %s" % delete["status"])
    median = statistics.median(alone)
    slowest = max(beside) if beside else 0.0
    return {"round": index, "delete": delete["seconds"], "creates": len(beside), "median": median,
            "slowest": slowest, "ratio": slowest / median if median else 0.0, "extra": slowest - median}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--messages", type=int, default=100000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    in_private_network([sys.executable] + sys.argv)
    rows = []
    with Server(args.server) as server:
        for i in range(args.rounds):
            rows.append(round_once(server, args.messages, i + 1))
    print("%-6s %-10s %-8s %-12s %-12s %-7s %s" % ("round", "delete s", "creates", "create alone", "slowest beside",
                                                   "ratio", "extra wait s"))
    for r in rows:
        print("%-6d %-10.2f %-8d %-12.4f %-14.4f %-7.1f %.3f" % (r["round"], r["delete"], r["creates"], r["median"],
                                                                  r["slowest"], r["ratio"], r["extra"]))
    worst = max(rows, key=lambda r: r["extra"])
    print("worst: a create waited %.3f s more beside a %d-message delete (%.1fx its time alone); goal < 0.5 s"
          % (worst["extra"], args.messages, worst["ratio"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
