#!/usr/bin/env python3
"""A fault run: the real server is killed (SIGKILL) over and over while clients rewrite
workspace files, create knowledge files and write database rows, and after every restart each
acknowledged write is looked for. Prints what was acknowledged against what was lost, and exits
non-zero when anything acknowledged is lost or a file is found torn.

    fault_kill.py ORVANE_SERVER [--seconds 60] [--file-bytes 2097152]

Each round lets every kind of write be acknowledged at least once (at most 60 s), then kills
when a rewrite is seen under way (a file shorter than its versions, or a temporary beside the
files), else after a random time. A run in which some kind of write was never acknowledged
tested nothing of it, and fails. A rewrite counts as kept when the file holds one whole version sent to it, no older than the
last one acknowledged; a create when the file holds exactly what was sent; a database write
when the session it made is there.

After every restart the kit's leftovers (staged temporaries, installs, removals) are counted on
the disk, once the start's sweep is done, and in the workspace and knowledge listings: what the
kill left, and what is still there or listed after the restart (goal: 0).
"""
import argparse
import json
import os
import random
import re
import shutil
import signal
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

from server_process import PASSWORD, free_port, port_of, start, write_settings

REWRITERS = 4
FILES_PER_REWRITER = 4
CREATORS = 2
DB_WRITERS = 2
# The file kit's transient names: a staged file's temporary, a tree's removal, a staged install.
TRANSIENT = re.compile(r"^\.(.*\.)?tmp-[0-9a-f]{16}$|^\.removing-[0-9a-f]{16}$|^\.install-[0-9a-f-]{36}$")


def version_content(name, version, size):
    head = "%s version %d\n" % (name, version)
    return head + chr(ord("a") + version % 26) * (size - len(head))


def parse_version(name, content, size):
    """The version a file holds when it is one whole version, else None."""
    head, _, _ = content.partition("\n")
    prefix = name + " version "
    if not head.startswith(prefix):
        return None
    try:
        version = int(head[len(prefix):])
    except ValueError:
        return None
    return version if content == version_content(name, version, size) else None


class Server:
    def __init__(self, binary, work):
        self.binary = binary
        self.data = os.path.join(work, "data")
        self.port = free_port()
        write_settings(self.data, self.port)
        self.log_path = os.path.join(work, "server.log")
        self.process = None
        self.token = ""

    def start(self):
        self.process = start(self.binary, self.data, self.log_path)
        self.port = port_of(self.data)
        self.token = ""
        self.token = self.call("POST", "/api/auth/login", {"username": "admin", "password": PASSWORD})[1]["access_token"]

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait()

    def call(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data, method=method)
        if data is not None:
            req.add_header("Content-Type", "application/json")
        if self.token:
            req.add_header("Authorization", "Bearer " + self.token)
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                status, text = r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            status, text = e.code, e.read().decode()
        return status, (json.loads(text) if text else None)


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.rewrites_acked = 0
        self.last_acked = {}     # file name -> last acknowledged version
        self.sent = {}           # file name -> highest version sent
        self.creates = {}        # knowledge path -> content, acknowledged
        self.sessions = set()    # session ids, acknowledged
        self.failures = 0        # answers other than success that came back (not cut by the kill)


def rewriter(server, session, names, size, stop, tally):
    while not stop.is_set():
        for name in names:
            with tally.lock:
                version = tally.sent.get(name, 0) + 1
                tally.sent[name] = version
            try:
                status, _ = server.call("PUT", "/api/agent/sessions/%s/workspace/file-content" % session,
                                        {"path": name, "content": version_content(name, version, size)})
            except (OSError, urllib.error.URLError):
                return
            with tally.lock:
                if status == 200:
                    tally.rewrites_acked += 1
                    tally.last_acked[name] = max(version, tally.last_acked.get(name, 0))
                else:
                    tally.failures += 1


def keep_writing(stop, tally, write):
    """Calls write(n) for n = 1, 2, ... until stopped or the server is gone. write sends one
    request and answers the status and what to note as acknowledged on success."""
    n = 0
    while not stop.is_set():
        n += 1
        try:
            status, note = write(n)
        except (OSError, urllib.error.URLError):
            return
        with tally.lock:
            if status == 200:
                note()
            else:
                tally.failures += 1


def creator(server, tag, stop, tally):
    def create(n):
        path = "fault/%s-%d.txt" % (tag, n)
        content = "created %s %d\n" % (tag, n) * 50
        status, _ = server.call("POST", "/api/agent/knowledge-base/file-create", {"path": path, "content": content})
        return status, lambda: tally.creates.__setitem__(path, content)
    keep_writing(stop, tally, create)


def db_writer(server, tag, stop, tally):
    def insert(n):
        status, body = server.call("POST", "/api/agent/sessions", {"name": "fault %s %d" % (tag, n)})
        return status, lambda: tally.sessions.add(body["session_id"])
    keep_writing(stop, tally, insert)


def check(server, session, size, tally, lost):
    """Adds to lost what of the acknowledged writes the restarted server no longer has (each
    acknowledged write once, however many rounds find it gone)."""
    for name, acked in list(tally.last_acked.items()):
        status, body = server.call("GET", "/api/agent/sessions/%s/workspace/file-content?path=%s"
                                   % (session, urllib.parse.quote(name)))
        version = parse_version(name, body.get("content", ""), size) if status == 200 else None
        if version is None:
            lost["torn"].add((name, acked))
        if version is None or version < acked:
            lost["rewrites"].add((name, acked))
        elif version > acked:
            tally.last_acked[name] = version  # a later write reached the disk before the kill
    for path, content in tally.creates.items():
        status, body = server.call("GET", "/api/agent/knowledge-base/file-content?path=" + urllib.parse.quote(path))
        if status != 200 or body.get("content") != content:
            lost["creates"].add(path)
    listed = json.dumps(server.call("GET", "/api/agent/sessions")[1])
    lost["database"].update(s for s in tally.sessions if s not in listed)


def acknowledged(tally):
    """How many writes of each kind were acknowledged so far."""
    with tally.lock:
        return {"file rewrites": tally.rewrites_acked, "file creates": len(tally.creates),
                "database writes": len(tally.sessions)}


def wait_for_each_kind(tally, before, longest):
    """Waits until every kind of write has been acknowledged once more than in before, at most
    `longest` seconds: a kill before any write was answered tests only what was never promised."""
    deadline = time.monotonic() + longest
    while time.monotonic() < deadline:
        now = acknowledged(tally)
        if all(now[kind] > before[kind] for kind in before):
            return
        time.sleep(0.01)


def wait_for_a_write_in_flight(workspace, names, size, longest):
    """Waits until a rewrite is seen under way (a file shorter than its versions, or a
    temporary beside the files), so that the kill lands inside a write; at most `longest`
    seconds. Answers how long it waited."""
    started = time.monotonic()
    time.sleep(0.3)
    while time.monotonic() - started < longest:
        try:
            for entry in os.scandir(workspace):
                if ".tmp-" in entry.name or (entry.name in names and entry.stat().st_size != size):
                    return time.monotonic() - started
        except OSError:
            pass
        time.sleep(0.001)
    return time.monotonic() - started


def leftovers_on_disk(root):
    """The paths of the kit's transient entries below root (not those inside one)."""
    found = []
    for folder, folders, files in os.walk(root):
        found += [os.path.join(folder, name) for name in folders + files if TRANSIENT.match(name)]
        folders[:] = [name for name in folders if not TRANSIENT.match(name)]
    return found


def leftovers_listed(server, session):
    """The transient names the workspace and knowledge listings show."""
    listings = [server.call("GET", "/api/agent/sessions/%s/workspace/file-list" % session)[1],
                server.call("GET", "/api/agent/knowledge-base/file-list?path=fault")[1]]
    return sum(1 for entries in listings for e in entries or [] if TRANSIENT.match(e.get("name", "")))


def leftovers_after_start(server, session, wait=10):
    """What is left on the disk once the start's sweep is done (waiting at most `wait` seconds
    for it), and what the listings show."""
    deadline = time.monotonic() + wait
    while leftovers_on_disk(server.data) and time.monotonic() < deadline:
        time.sleep(0.05)
    return len(leftovers_on_disk(server.data)), leftovers_listed(server, session)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--file-bytes", type=int, default=2 << 20)
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="orv-fault-")
    server = Server(args.server, work)
    tally = Tally()
    rounds = 0
    lost = {"rewrites": set(), "torn": set(), "creates": set(), "database": set()}
    left = {"by the kills": 0, "bytes": 0, "on the disk after a restart": 0, "listed after a restart": 0}
    started = time.monotonic()
    try:
        server.start()
        session = server.call("POST", "/api/agent/sessions", {"name": "fault files"})[1]["session_id"]
        names = ["f%02d.txt" % i for i in range(REWRITERS * FILES_PER_REWRITER)]
        workspace = server.call("GET", "/api/agent/sessions/%s/workspace-path" % session)[1]["workspace_path"]
        for name in names:  # every file holds a whole version before the first kill
            server.call("PUT", "/api/agent/sessions/%s/workspace/file-content" % session,
                        {"path": name, "content": version_content(name, 0, args.file_bytes)})
            tally.last_acked[name] = tally.sent[name] = 0
        while time.monotonic() - started < args.seconds:
            rounds += 1
            stop = threading.Event()
            workers = [threading.Thread(target=rewriter, args=(server, session, names[i::REWRITERS], args.file_bytes,
                                                               stop, tally)) for i in range(REWRITERS)]
            workers += [threading.Thread(target=creator, args=(server, "r%dc%d" % (rounds, i), stop, tally))
                        for i in range(CREATORS)]
            workers += [threading.Thread(target=db_writer, args=(server, "r%dd%d" % (rounds, i), stop, tally))
                        for i in range(DB_WRITERS)]
            before = acknowledged(tally)
            for w in workers:
                w.start()
            wait_for_each_kind(tally, before, 60)
            running = wait_for_a_write_in_flight(workspace, names, args.file_bytes, random.uniform(0.5, 2.5))
            server.kill()
            stop.set()
            for w in workers:
                w.join()
            killed_left = leftovers_on_disk(server.data)
            left["by the kills"] += len(killed_left)
            left["bytes"] += sum(os.path.getsize(p) for p in killed_left if os.path.isfile(p))
            restarted = time.monotonic()
            server.start()
            checked = time.monotonic()
            check(server, session, args.file_bytes, tally, lost)
            on_disk, listed = leftovers_after_start(server, session)
            left["on the disk after a restart"] += on_disk
            left["listed after a restart"] += listed
            if args.verbose:
                print("round %d: killed after %.2f s, started again in %.1f s, checked in %.1f s, lost so far %s, "
                      "leftovers %d, then %d on the disk and %d listed" % (
                          rounds, running, checked - restarted, time.monotonic() - checked,
                          {k: len(v) for k, v in lost.items()}, len(killed_left), on_disk, listed), flush=True)
        server.kill()
    finally:
        if server.process and server.process.poll() is None:
            server.kill()
        shutil.rmtree(work, ignore_errors=True)
    with tally.lock:
        print("fault run: %d SIGKILL rounds in %.0f s" % (rounds, time.monotonic() - started))
        print("  file rewrites:   %d acknowledged, %d lost, %d torn files met" % (
            tally.rewrites_acked, len(lost["rewrites"]), len(lost["torn"])))
        print("  file creates:    %d acknowledged, %d lost" % (len(tally.creates), len(lost["creates"])))
        print("  database writes: %d acknowledged, %d lost" % (len(tally.sessions), len(lost["database"])))
        print("  answers other than success (not cut by a kill): %d" % tally.failures)
        print("  leftovers of interrupted writes: %d left by the kills (%d bytes in files), %d on the disk and "
              "%d listed after the restarts" % (left["by the kills"], left["bytes"], left["on the disk after a restart"],
                                                left["listed after a restart"]))
    lost_any = len(lost["rewrites"]) + len(lost["creates"]) + len(lost["database"]) + tally.failures
    print("0 lost" if lost_any == 0 else "LOST: %d" % lost_any)
    leftovers = left["on the disk after a restart"] + left["listed after a restart"]
    if leftovers:
        print("LEFTOVERS: %d" % leftovers)
    untested = [kind for kind, count in acknowledged(tally).items() if count == 0]
    if untested:
        print("NOTHING ACKNOWLEDGED of: %s" % ", ".join(untested))
    return 0 if lost_any == 0 and leftovers == 0 and not untested else 1


if __name__ == "__main__":
    raise SystemExit(main())
