#!/usr/bin/env python3
"""A reader that stops reading, over the real server: for every answer that streams what is
stored (the session list, a page of messages, the session events), one client asks for it, reads
its first bytes and then nothing more, while other requests write 64 KB each, again and again.
An answer written from inside a read of the database would keep that read's snapshot open for as
long as the client stalls: no checkpoint could copy the -wal back past it, and the -wal would grow
with every write. Each case runs on a server of its own; a row without a stalled reader gives the
-wal's size under the same writes for comparison.

Reported per case: the -wal's largest size while the reader stalled, its size once the reader
left and a few more writes went by, and how much of its answer the stalled client read once it
read again. A case whose -wal grows to 16 MB or more is a finding.

Prints the table and "findings: K"; exits non-zero on any finding.

    stalled_reader_sweep.py ORVANE_SERVER [--short] [--seconds 60] [--writes 400] [--only REGEX]

--short: 10 s and 120 writes per case (the ctest entry); the defaults are the long form.
"""
import argparse
import json
import os
import re
import socket
import sqlite3
import sys
import tempfile
import time

from concurrency_sweep import Client, Server
from server_process import in_loopback_namespace

WRITE_BYTES = 64 << 10
WAL_LIMIT = 16 << 20
# Enough of an answer that it cannot all wait in the socket buffers and the server's send window
# (4 MB) while the client reads nothing: the server's handler is held at its write.
LISTED_SESSIONS = 240       # each with a 60 KB prompt: a list of about 15 MB
PAGE_MESSAGES = 200         # each of 64 KB: a page of about 13 MB
PROMPT_BYTES = 60 << 10


def payload(tag, size):
    """A text of size bytes that differs from write to write (so that every write changes pages)."""
    unit = ("%s-%d " % (tag, time.monotonic_ns()))
    return (unit * (size // len(unit) + 1))[:size]


def wal_size(server):
    try:
        return os.path.getsize(os.path.join(server.data, "TobrinAI", "static", "sqlite.db") + "-wal")
    except OSError:
        return 0


def database_file(server):
    return os.path.join(server.data, "TobrinAI", "static", "sqlite.db")


class StalledReader:
    """A client that sends a request and reads only its first bytes; its receive buffer is kept
    small, so the server meets a full socket soon."""

    def __init__(self, server, path):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.connect(("127.0.0.1", server.port))
        request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n\r\n"
                   % (path, server.port, server.token))
        self.sock.sendall(request.encode())
        self.sock.settimeout(30)
        self.first = self.sock.recv(512).decode(errors="replace")

    def status(self):
        m = re.match(r"HTTP/1\.1 (\d+)", self.first)
        return int(m.group(1)) if m else 0

    def rest(self, quiet=2.0):
        """Reads what comes until nothing more comes for quiet seconds; the bytes read in all."""
        self.sock.settimeout(quiet)
        n = len(self.first)
        try:
            while True:
                chunk = self.sock.recv(1 << 20)
                if not chunk:
                    break
                n += len(chunk)
        except socket.timeout:
            pass
        return n

    def close(self):
        self.sock.close()


def seed_list(server, client):
    for i in range(LISTED_SESSIONS):
        status, body = client.call("POST", "/api/agent/sessions",
                                   {"name": "listed %d" % i, "system_prompt": payload("p%d" % i, PROMPT_BYTES)})
        if status != 200:
            raise AssertionError("session create: %s %s" % (status, body))
    return "/api/agent/sessions"


def seed_page(server, client):
    status, body = client.call("POST", "/api/agent/sessions", {"name": "paged"})
    if status != 200:
        raise AssertionError("session create: %s %s" % (status, body))
    session_id = body["session_id"]
    # The messages go straight into the file (a second connection, as another program would):
    # a turn per message through the API would take minutes.
    with sqlite3.connect(database_file(server), timeout=30) as db:
        content = json.dumps([{"type": "text", "text": payload("m", WRITE_BYTES)}])
        db.executemany(
            "INSERT INTO agent_messages (message_id, session_id, role, content_json, created_at, updated_at) "
            "VALUES (?, ?, 'assistant', ?, datetime('now'), datetime('now'))",
            [("paged-%d" % i, session_id, content) for i in range(PAGE_MESSAGES)])
    with sqlite3.connect(database_file(server), timeout=30) as db:
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")  # the seed's own frames are not the case's
    return "/api/agent/sessions/%s/messages?limit=%d" % (session_id, PAGE_MESSAGES)


def seed_events(server, client):
    return "/api/agent/session-events"


CASES = [
    ("session list", seed_list),
    ("message page", seed_page),
    ("session events", seed_events),
    ("no stalled reader", None),
]


def run_case(binary, work, name, seed, seconds, writes):
    server = Server(binary, work)
    server.start()
    client = Client(server)
    try:
        path = seed(server, client) if seed else None
        status, body = client.call("POST", "/api/agent/sessions", {"name": "written"})
        if status != 200:
            raise AssertionError("session create: %s %s" % (status, body))
        written = "/api/agent/sessions/" + body["session_id"]
        reader = StalledReader(server, path) if path else None
        if reader is not None:
            time.sleep(1.0)  # the server fills the socket and meets its end
        largest, failed = wal_size(server), 0
        gap = seconds / float(writes)
        started = time.monotonic()
        for i in range(writes):
            status, _ = client.call("PUT", written, {"system_prompt": payload("w%d" % i, WRITE_BYTES)})
            failed += status != 200
            largest = max(largest, wal_size(server))
            pause = started + gap * (i + 1) - time.monotonic()
            if pause > 0:
                time.sleep(pause)
        read = None
        if reader is not None:
            read = reader.rest()
            reader.close()
        time.sleep(0.5)
        for i in range(3):
            client.call("PUT", written, {"system_prompt": payload("after%d" % i, WRITE_BYTES)})
        after = wal_size(server)
        return {"case": name, "status": reader.status() if reader else "-", "read": read, "writes": writes,
                "failed": failed, "largest": largest, "after": after}
    finally:
        client.close()
        server.stop()


def mb(n):
    return "%.1f" % (n / float(1 << 20))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--short", action="store_true", help="10 s and 120 writes per case")
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--writes", type=int, default=400)
    parser.add_argument("--only", default="")
    args = parser.parse_args()
    in_loopback_namespace()
    if args.short:
        args.seconds, args.writes = 10.0, 120
    rows, findings = [], 0
    for name, seed in CASES:
        if args.only and not re.search(args.only, name):
            continue
        with tempfile.TemporaryDirectory(prefix="stalled-") as work:
            row = run_case(args.server, work, name, seed, args.seconds, args.writes)
        problems = []
        if row["largest"] >= WAL_LIMIT:
            problems.append("-wal reached %s MB" % mb(row["largest"]))
        if row["after"] >= WAL_LIMIT:
            problems.append("-wal still %s MB after the reader left" % mb(row["after"]))
        if row["failed"]:
            problems.append("%d writes failed" % row["failed"])
        if row["status"] not in ("-", 200):
            problems.append("the stalled request was answered %s" % row["status"])
        row["problems"] = problems
        findings += len(problems)
        rows.append(row)
        sys.stdout.flush()

    print("%-18s %-6s %-9s %-10s %-12s %-11s %s" % ("answer", "status", "answer MB", "writes", "-wal max MB",
                                                    "-wal after", "findings"))
    for r in rows:
        print("%-18s %-6s %-9s %-10s %-12s %-11s %s" % (
            r["case"], r["status"], "-" if r["read"] is None else mb(r["read"]),
            "%d x 64K" % r["writes"], mb(r["largest"]), mb(r["after"]), "; ".join(r["problems"]) or "none"))
    print("(%.0f s of writes per case)" % args.seconds)
    print("findings: %d" % findings)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
