#!/usr/bin/env python3
"""The start against a data folder restored by hand, with the real program in a network namespace
that has only loopback. Two installs, A and B, are made through the API (a user, a session with a
message, a memory, a skill, a knowledge file, the LAN identity); A is copied aside, then given more
of each, and both are stopped as a crash would stop them (their -wal and -shm stay). Then, one file
of A's data folder at a time, A is started with that file
  - taken from B,
  - taken from the older copy of A,
  - cut at half, or with its second half zeroed,
  - missing.
Each start either serves every record A acknowledged, with A's LAN node and nothing of B, keeps A's
sign-ins (unless it says that it made a new signing key, which signs everyone out) and none of B's, or
refuses, naming the file, saying what to do, and leaving every file of the folder byte for byte as
it was. A start on the older copy of the database with its own -wal and -shm is a restored backup:
it serves that copy's records; a knowledge or skill file is content, served as it was restored.
Then cases of the whole folder: the -wal of an earlier copy beside a database that a clean stop
checkpointed since, a -wal cut inside its header, a database that is a link, a port in use, a LAN
host this machine does not have and a signing key that is a link to nothing, each refused with
nothing changed (the link with its own -wal and -shm beside its target serves everything).
Then what another process leaves: two copies of one install merged by hand (one's database, the
other's -wal, with and without its -shm) and another install's -wal beside a database opened as
often, each refused with nothing changed; copies of the folder taken with cp -a while 12 clients
write, each refused naming the database or started on a database whose integrity check is ok,
serving what the install held before the copies; a second server on the folder in use, and two
starts at one moment on a fresh folder: one serves, the other ends naming its process and port.
Prints one line per case and "findings: N".

    start_restore.py ORVANE_SERVER [--only SUBSTRING] [--hot-copies N]
"""
import argparse
import hashlib
import io
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request
import zipfile

from server_process import PASSWORD, free_port, in_loopback_namespace

# What a start may print to say what to do about the file it names.
ADVICE = re.compile(r"restore|move|remove|delete|start with|start again|replace", re.I)
# Files the server rewrites as it runs whatever the start found; the fence is about the data. The
# data folder's lock says which process holds it: every start that takes the lock writes it.
NOT_DATA = re.compile(r"(^|/)cache/|^TobrinAI/server\.lock$")


def settings_text(port):
    # The lines that keep a server on this machine come first, so a file cut at half keeps them.
    return ("[sys]\nlan_mdns = off\nlan_peer_host = 127.0.0.1\nhost = 127.0.0.1\nport = %d\n"
            "admin_initial_password = %s\nlocal_agent_warmup = off\n" % (port, PASSWORD))


def settings_path(data):
    return os.path.join(data, "TobrinAI", "static", "conf", "default.ini")


def port_in(data):
    """The port of the settings in place, or None when the file does not give one."""
    try:
        text = open(settings_path(data), "rb").read().decode(errors="replace")
    except OSError:
        return None
    m = re.search(r"^port = (\d+)$", text, re.M)
    return int(m.group(1)) if m else None


def keeps_to_loopback(data):
    """Whether the settings in place keep a server off the network: a start without them is not
    made by this program."""
    try:
        text = open(settings_path(data), "rb").read().decode(errors="replace")
    except OSError:
        return False
    return all(re.search("^%s$" % line, text, re.M)
               for line in ("lan_mdns = off", r"lan_peer_host = 127\.0\.0\.1", r"host = 127\.0\.0\.1"))


class Running:
    """One start of the program over a data folder: it listens, or it ends."""

    def __init__(self, binary, data, log_path, seconds=30, cache=None):
        env = dict(os.environ, LOCALAPPDATA=data, XDG_CACHE_HOME=cache or os.path.join(data, "cache"))
        self.data = data
        self.log_path = log_path
        with open(log_path, "w") as log:
            self.process = subprocess.Popen([binary], env=env, stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and self.process.poll() is None and "listening on" not in self.output():
            time.sleep(0.05)
        self.listening = "listening on" in self.output()
        self.port = port_in(data)
        self.token = ""

    def output(self):
        return open(self.log_path, errors="replace").read()

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data, method=method)
        if data is not None:
            req.add_header("Content-Type", "application/json")
        return self.send(req)

    def upload(self, path, name, content):
        boundary = "restore-%d" % time.monotonic_ns()
        body = ("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"%s\"\r\n"
                "Content-Type: application/zip\r\n\r\n" % (boundary, name)).encode()
        body += content + ("\r\n--%s--\r\n" % boundary).encode()
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=body, method="POST")
        req.add_header("Content-Type", "multipart/form-data; boundary=" + boundary)
        return self.send(req)

    def send(self, req):
        if self.token:
            req.add_header("Authorization", "Bearer " + self.token)
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                status, text = r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            status, text = e.code, e.read().decode()
        try:
            return status, (json.loads(text) if text else None)
        except ValueError:
            return status, text

    def must(self, method, path, body=None):
        status, answer = self.call(method, path, body)
        if status not in (200, 201):
            raise AssertionError("%s %s: %s %s" % (method, path, status, str(answer)[:300]))
        return answer

    def sign_in(self):
        self.token = ""
        self.token = self.must("POST", "/api/auth/login", {"username": "admin", "password": PASSWORD})["access_token"]

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def skill_archive(name):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as z:
        z.writestr(name + "/SKILL.md", "---\nname: %s\ndescription: restore\n---\nNothing to do.\n" % name)
    return buffer.getvalue()


def write_round(server, tag, n):
    """A user, a session with a message, a memory, a skill and a knowledge file, each named after
    tag and n; answers the records as the checks look for them."""
    name = "%s%d" % (tag, n)
    server.must("POST", "/api/users", {"username": name + "user", "password": "Passw0rd" + name,
                                       "email": name + "@example.com", "nickname": name, "is_active": True})
    session = server.must("POST", "/api/agent/sessions", {"name": name + " session"})["session_id"]
    server.must("POST", "/api/agent/sessions/%s/messages" % session, {"message": name + " message"})
    server.must("POST", "/api/agent/memories", {"content": name + " memory"})
    server.upload("/api/agent/skills/global/upload", name + "-skill.zip", skill_archive(name + "-skill"))
    server.must("POST", "/api/agent/knowledge-base/file-create",
                {"path": "restore/%s.txt" % name, "content": name + " knowledge\n"})
    return {"name": name, "session": session}


def lan_node(server):
    server.must("GET", "/api/lan/status")  # the owner signs in
    return server.must("GET", "/api/lan/status")["node_id"]


def seen(server, record):
    """What of one round's records the server serves, as a set of kinds."""
    name, found = record["name"], set()
    listings = {
        "user": "/api/users?page=1&page_size=100",
        "session": "/api/agent/sessions",
        "memory": "/api/agent/memories?limit=500",
        "skill": "/api/agent/skills/global",
    }
    for kind, path in listings.items():
        status, answer = server.call("GET", path)
        if status == 200 and name in json.dumps(answer):
            found.add(kind)
    status, answer = server.call("GET", "/api/agent/sessions/%s/messages" % record["session"])
    if status == 200 and name + " message" in json.dumps(answer):
        found.add("message")
    status, answer = server.call("GET", "/api/agent/knowledge-base/file-content?path=" +
                                 urllib.parse.quote("restore/%s.txt" % name))
    if status == 200 and isinstance(answer, dict) and answer.get("content") == name + " knowledge\n":
        found.add("knowledge")
    return found


KINDS = {"user", "session", "message", "memory", "skill", "knowledge"}


def data_files(root):
    """Every file below root, as paths relative to it, in order."""
    out = []
    for folder, _, files in os.walk(root):
        for f in files:
            path = os.path.join(folder, f)
            if os.path.isfile(path) and not os.path.islink(path):
                out.append(os.path.relpath(path, root))
    return sorted(out)


def fingerprint(root):
    """Every entry below root with its kind and content hash."""
    out = {}
    for folder, dirs, files in os.walk(root):
        for d in dirs:
            out[os.path.relpath(os.path.join(folder, d), root)] = "dir"
        for f in files:
            path = os.path.join(folder, f)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                out[rel] = "link " + os.readlink(path)
            else:
                with open(path, "rb") as fh:
                    out[rel] = hashlib.sha256(fh.read()).hexdigest()
    return out


def changed(before, after):
    keys = sorted(set(before) | set(after))
    return [k for k in keys if before.get(k) != after.get(k) and not NOT_DATA.search(k)]


class Install:
    def __init__(self, binary, work, tag):
        self.binary = binary
        self.tag = tag
        self.data = os.path.join(work, tag)
        os.makedirs(os.path.dirname(settings_path(self.data)))
        with open(settings_path(self.data), "w") as f:
            f.write(settings_text(free_port()))
        self.log = os.path.join(work, tag + ".log")
        self.rounds = []

    def run_once(self, rounds, crash=True):
        server = Running(self.binary, self.data, self.log)
        if not server.listening:
            raise AssertionError("%s did not start:\n%s" % (self.tag, server.output()[-3000:]))
        try:
            server.sign_in()
            self.token = server.token
            self.node = lan_node(server)
            for n in rounds:
                self.rounds.append(write_round(server, self.tag, n))
        finally:
            # A crash keeps the database's -wal and -shm, as a copy of a running install has them.
            server.stop(signal.SIGKILL if crash else signal.SIGTERM)


def prepare(binary, work, crash):
    a, b = Install(binary, work, "alpha"), Install(binary, work, "bravo")
    b.run_once([1], crash)
    a.run_once([1], crash)
    older = os.path.join(work, "alpha-older")
    shutil.copytree(a.data, older, symlinks=True)
    older_rounds = list(a.rounds)
    a.run_once([2], crash)
    return a, b, older, older_rounds


DATABASE_FILES = ("sqlite.db", "sqlite.db-wal", "sqlite.db-journal")


def same_file(x, y):
    if not os.path.exists(x) or not os.path.exists(y):
        return os.path.exists(x) == os.path.exists(y)
    with open(x, "rb") as f1, open(y, "rb") as f2:
        return f1.read() == f2.read()


def is_older_database(case_data, older):
    """Whether the database in place is the older copy's whole: a restored backup."""
    static = os.path.join("TobrinAI", "static")
    return all(same_file(os.path.join(case_data, static, f), os.path.join(older, static, f)) for f in DATABASE_FILES)


def content_of(rel, record):
    """The kinds of the record that the file itself is: what the user restored is what is served."""
    name = record["name"]
    kinds = set()
    if rel.endswith("/restore/%s.txt" % name):
        kinds.add("knowledge")
    if "/skills/%s-skill/" % name in rel:
        kinds.add("skill")
    return kinds


def variants(rel, a, b, older):
    """(variant name, how to make it over a copy of A at path p) for one file of A."""
    size = os.path.getsize(os.path.join(a.data, rel))
    out = []
    if os.path.isfile(os.path.join(b.data, rel)):
        out.append(("from B", lambda p: shutil.copyfile(os.path.join(b.data, rel), p)))
    if os.path.isfile(os.path.join(older, rel)):
        with open(os.path.join(older, rel), "rb") as f1, open(os.path.join(a.data, rel), "rb") as f2:
            if f1.read() != f2.read():
                out.append(("older", lambda p: shutil.copyfile(os.path.join(older, rel), p)))
    if size > 1:
        def half(p):
            os.truncate(p, size // 2)

        def zero_tail(p):
            with open(p, "r+b") as f:
                f.seek(size // 2)
                f.write(b"\0" * (size - size // 2))
        out.append(("cut at half", half))
        out.append(("zeroed tail", zero_tail))
    out.append(("missing", os.remove))
    return out


def signed_in(server, token):
    server.token = token
    status, _ = server.call("GET", "/api/auth/me")
    server.token = ""
    return status == 200


def sign_ins(server, a, b):
    """What is wrong with the sign-ins a start holds: A's last one holds unless the start said that
    a new signing key signs everyone out (naming its file), and B's never does."""
    problems = []
    if signed_in(server, b.token):
        problems.append("B's sign-in holds")
    if not signed_in(server, a.token):
        said = re.search(r"token\.key[^\n]*signs in again", server.output())
        if not said:
            problems.append("A's sign-in is refused, and the start said nothing of it")
    return problems


def judge(binary, case_data, log_path, rel, variant, a, b, older, older_rounds):
    """Starts A over case_data; answers (outcome, problem or None)."""
    if not keeps_to_loopback(case_data):
        # Without its lines the settings are the built-in ones, which announce on the network;
        # no server of this program starts that way.
        return "not started: settings off loopback", None
    before = fingerprint(case_data)
    restored_backup = is_older_database(case_data, older)
    server = Running(binary, case_data, log_path)
    try:
        if not server.listening:
            try:
                server.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                return "hung", "neither listened nor ended"
            output = server.output()
            problems = []
            if server.process.returncode == 0:
                problems.append("ended 0 without listening")
            if os.path.basename(rel) not in output:
                problems.append("does not name %s: %s" % (os.path.basename(rel), output.strip()[-300:]))
            elif not ADVICE.search(output):
                problems.append("says nothing to do: " + output.strip()[-300:])
            moved = changed(before, fingerprint(case_data))
            if moved:
                problems.append("the refusal changed %s" % moved)
            return "refused", "; ".join(problems) or None
        problems = sign_ins(server, a, b)
        server.sign_in()
        node = lan_node(server)
        if node != a.node:
            problems.append("LAN node %s, not A's %s" % (node, "B's" if node == b.node else "a new one"))
        expected = older_rounds if restored_backup else a.rounds
        for record in expected:
            lost = KINDS - content_of(rel, record) - seen(server, record)
            if lost:
                problems.append("%s lost %s" % (record["name"], sorted(lost)))
        for record in b.rounds:
            mixed = seen(server, record)
            if mixed:
                problems.append("B's %s served: %s" % (record["name"], sorted(mixed)))
        return "started", "; ".join(problems) or None
    finally:
        server.stop()


def refused_unchanged(binary, data, log_path, named, also=()):
    """Starts over data; answers the problem (None when the start refused naming every text of named,
    saying what to do, and left data and the folders of also byte for byte)."""
    folders = [data] + list(also)
    before = [fingerprint(f) for f in folders]
    server = Running(binary, data, log_path)
    try:
        if server.listening:
            return "started"
        server.process.wait(timeout=20)
        output = server.output()
        problems = ["does not name %r" % text for text in named if text not in output]
        if server.process.returncode != 1:
            problems.append("exit status %s" % server.process.returncode)
        if not ADVICE.search(output):
            problems.append("says nothing to do")
        for folder, was in zip(folders, before):
            moved = changed(was, fingerprint(folder))
            if moved:
                problems.append("the refusal changed %s" % moved)
        return "; ".join(problems) + ": " + output.strip()[-400:] if problems else None
    finally:
        server.stop()


def serves_every_round(binary, data, log_path, install):
    server = Running(binary, data, log_path)
    try:
        if not server.listening:
            return "refused: " + server.output().strip()[-400:]
        server.sign_in()
        lost = ["%s lost %s" % (r["name"], sorted(KINDS - seen(server, r))) for r in install.rounds
                if KINDS - seen(server, r)]
        return "; ".join(lost) or None
    finally:
        server.stop()


def whole_folder_cases(binary, work):
    """Cases of more than one file: a -wal of an earlier copy beside a database that a clean stop
    checkpointed since, a -wal cut inside its header, a database that is a link, and refusals that
    come from the settings or the keys rather than the database. (name, problem or None) each."""
    c = Install(binary, work, "charlie")
    c.run_once([1], crash=True)
    earlier = os.path.join(work, "charlie-earlier")
    shutil.copytree(c.data, earlier, symlinks=True)
    c.run_once([2], crash=False)
    c.run_once([3], crash=True)
    static = os.path.join("TobrinAI", "static")
    db = os.path.join(static, "sqlite.db")
    log_path = os.path.join(work, "whole.log")
    results = []

    def case(name, make, judge):
        data = os.path.join(work, "whole-case")
        shutil.rmtree(data, ignore_errors=True)
        shutil.copytree(c.data, data, symlinks=True)
        results.append((name, judge(data, make(data) or ())))

    def earlier_wal(with_its_index):
        def make(data):
            shutil.copyfile(os.path.join(earlier, db + "-wal"), os.path.join(data, db + "-wal"))
            if with_its_index:
                shutil.copyfile(os.path.join(earlier, db + "-shm"), os.path.join(data, db + "-shm"))
        return make

    refuses = lambda *named: lambda data, also: refused_unchanged(binary, data, log_path, named, also)
    for with_index in (True, False):
        case("the -wal of an earlier copy%s beside a database checkpointed since" %
             (" with its -shm" if with_index else ""), earlier_wal(with_index), refuses("sqlite.db-wal", "move"))
    for size in (0, 31):
        case("the -wal cut to %d bytes" % size,
             lambda data, size=size: os.truncate(os.path.join(data, db + "-wal"), size),
             refuses("sqlite.db-wal", "holds 0 of the"))

    def linked(cut):
        def make(data):
            outside = os.path.join(work, "whole-outside")
            shutil.rmtree(outside, ignore_errors=True)
            os.makedirs(outside)
            for suffix in ("", "-wal", "-shm"):
                shutil.move(os.path.join(data, db + suffix), os.path.join(outside, "sqlite.db" + suffix))
            os.symlink(os.path.join(outside, "sqlite.db"), os.path.join(data, db))
            if cut:
                os.truncate(os.path.join(outside, "sqlite.db-wal"), 0)
            return [outside]
        return make
    case("sqlite.db a link, its -wal and -shm beside the file it leads to", linked(False),
         lambda data, also: serves_every_round(binary, data, log_path, c))
    case("sqlite.db a link, the -wal beside the file it leads to cut to 0", linked(True),
         refuses("sqlite.db-wal", "holds 0 of the"))

    def held_port(data):
        held = socket.socket()
        held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        held.bind(("127.0.0.1", port_in(data)))
        held.listen(1)
        holders.append(held)
    holders = []
    case("the port in use by another program", held_port, refuses("Address already in use", "port"))
    for held in holders:
        held.close()

    def settings_line(old, new):
        def make(data):
            text = open(settings_path(data)).read().replace(old, new)
            open(settings_path(data), "w").write(text)
        return make
    case("lan_peer_host an address this machine does not have",
         settings_line("lan_peer_host = 127.0.0.1", "lan_peer_host = 192.0.2.7"), refuses("lan_peer_host", "192.0.2.7"))

    def dangling_key(data):
        key = os.path.join(data, static, "conf", "token.key")
        os.remove(key)
        os.symlink(os.path.join(data, "gone.key"), key)
    case("token.key a link to a file that is gone", dangling_key, refuses("token.key", "is a link to"))
    return results


def integrity(path):
    """PRAGMA integrity_check of the database at path, read as it stands (its -wal included)."""
    import sqlite3
    with sqlite3.connect("file:%s?mode=ro" % path, uri=True) as db:
        return [r[0] for r in db.execute("PRAGMA integrity_check")]


def started_whole(binary, data, log_path, rounds_of, name, kinds=KINDS):
    """A start that either refuses naming a file of the database, saying what to do and changing
    nothing, or serves the kinds of every round of one of the installs in rounds_of and leaves a
    database whose integrity check is ok. Answers the problem, or None."""
    before = fingerprint(data)
    server = Running(binary, data, log_path)
    try:
        if not server.listening:
            server.process.wait(timeout=20)
            output = server.output()
            problems = []
            if "sqlite.db" not in output:
                problems.append("does not name the database")
            if not ADVICE.search(output):
                problems.append("says nothing to do")
            moved = changed(before, fingerprint(data))
            if moved:
                problems.append("the refusal changed %s" % moved)
            return ("%s: %s" % ("; ".join(problems), output.strip()[-300:])) if problems else None
        server.sign_in()
        whole = [tag for tag, rounds in rounds_of.items() if all(not kinds - seen(server, r) for r in rounds)]
        problem = None if whole else "serves no install whole (%s)" % name
    finally:
        server.stop()
    faults = [f for f in integrity(os.path.join(data, "TobrinAI", "static", "sqlite.db")) if f != "ok"]
    if faults:
        return "started on a damaged database: " + "; ".join(faults[:3])
    return problem


def writers(server, stop_at, count):
    """count clients writing memories, sessions and messages until stop_at is set."""
    import threading

    def write(k):
        n = 0
        while not stop_at.is_set():
            n += 1
            try:
                server.call("POST", "/api/agent/memories", {"content": "hot %d.%d " % (k, n) + "x" * 600})
                if n % 4 == 0:
                    sid = server.call("POST", "/api/agent/sessions", {"name": "hot %d.%d" % (k, n)})[1]
                    sid = sid.get("session_id") if isinstance(sid, dict) else None
                    if sid:
                        server.call("POST", "/api/agent/sessions/%s/messages" % sid, {"message": "hot"})
            except OSError:
                pass
    threads = [threading.Thread(target=write, args=(k,), daemon=True) for k in range(count)]
    for t in threads:
        t.start()
    return threads


# What a refused copy was refused for, told by the words of the refusal.
REFUSALS = [("refused damaged", "is damaged"), ("refused, -wal not its own", "-wal does not belong to"),
            ("refused, -wal cut", "frames that"), ("refused, -wal older", "-wal is older than")]


def another_process_cases(binary, work, hot_copies):
    """What another process leaves in the data folder: copies of one install merged by hand,
    another install's -wal beside a database with as many openings, copies taken with cp -a while
    the server writes, a second server on the folder in use, two starts at one moment on a fresh
    folder. (name, problem or None) each."""
    static = os.path.join("TobrinAI", "static")
    db = os.path.join(static, "sqlite.db")
    log_path = os.path.join(work, "other.log")
    results = []

    # One install copied aside; the original then quits cleanly (its database holds its latest
    # opening), the copy is started on its own and crashes: its -wal never saw that opening.
    original = Install(binary, work, "delta")
    original.run_once([1], crash=False)
    copy = os.path.join(work, "delta-copy")
    shutil.copytree(original.data, copy, symlinks=True)
    copied = Install.__new__(Install)
    copied.__dict__.update(original.__dict__, data=copy, tag="delta-copy", log=log_path, rounds=list(original.rounds))
    original.run_once([2], crash=False)
    copied.run_once([3], crash=True)
    for with_index in (True, False):
        data = os.path.join(work, "merged")
        shutil.rmtree(data, ignore_errors=True)
        shutil.copytree(original.data, data, symlinks=True)
        shutil.copyfile(os.path.join(copy, db + "-wal"), os.path.join(data, db + "-wal"))
        if with_index:
            shutil.copyfile(os.path.join(copy, db + "-shm"), os.path.join(data, db + "-shm"))
        results.append(("one copy's database, the other copy's -wal%s" % (" and -shm" if with_index else ""),
                        refused_unchanged(binary, data, log_path, ["sqlite.db-wal", "move"])))

    # Two installs opened as often as each other, each crashed on its second run.
    pair = []
    for tag in ("echo", "foxtrot"):
        install = Install(binary, work, tag)
        install.run_once([1], crash=False)
        install.run_once([2], crash=True)
        pair.append(install)
    for with_index in (True, False):
        data = os.path.join(work, "foreign")
        shutil.rmtree(data, ignore_errors=True)
        shutil.copytree(pair[0].data, data, symlinks=True)
        shutil.copyfile(os.path.join(pair[1].data, db + "-wal"), os.path.join(data, db + "-wal"))
        if with_index:
            shutil.copyfile(os.path.join(pair[1].data, db + "-shm"), os.path.join(data, db + "-shm"))
        else:
            os.remove(os.path.join(data, db + "-shm"))
        results.append(("another install's -wal%s, as many openings" % (" and -shm" if with_index else ""),
                        refused_unchanged(binary, data, log_path, ["sqlite.db-wal", "move"])))

    # cp -a of the folder while clients write; each copy started on its own.
    import threading
    hot = Install(binary, work, "golf")
    hot.run_once([1], crash=False)
    server = Running(binary, hot.data, hot.log)
    copies = []
    try:
        server.sign_in()
        stop_at = threading.Event()
        threads = writers(server, stop_at, 12)
        time.sleep(1)
        for i in range(hot_copies):
            target = os.path.join(work, "hot-%d" % i)
            subprocess.run(["cp", "-a", hot.data, target], check=False, capture_output=True)
            copies.append(target)
            time.sleep(0.15)
        stop_at.set()
        for t in threads:
            t.join(timeout=30)
    finally:
        server.stop(signal.SIGKILL)
    outcomes = {}
    problems = []
    for target in copies:
        # The writers' thousands of memories and sessions push the round's own past the first
        # page of those lists: its user, message, skill and knowledge file are looked for.
        problem = started_whole(binary, target, log_path, {"golf": hot.rounds}, "hot copy",
                                KINDS - {"memory", "session"})
        said = open(log_path, errors="replace").read()
        outcome = "started" if "listening on" in said else next(
            (why for why, words in REFUSALS if words in said), "refused otherwise")
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
        if problem:
            problems.append("%s: %s" % (os.path.basename(target), problem))
        shutil.rmtree(target, ignore_errors=True)
    results.append(("%d copies taken with cp -a while 12 clients write (%s)" %
                    (len(copies), ", ".join("%d %s" % (n, o) for o, n in sorted(outcomes.items()))),
                    "; ".join(problems) or None))

    # A second server on the folder of a running one, then two starts at one moment.
    first = Running(binary, hot.data, hot.log)
    try:
        second = Running(binary, hot.data, log_path, seconds=10)
        second.process.wait(timeout=20)
        said = second.output()
        problem = None
        if second.listening or second.process.returncode != 1:
            problem = "the second server started"
        elif "process %d" % first.process.pid not in said or "port %d" % first.port not in said:
            problem = "does not name the first's process %d and port %d: %s" % (first.process.pid, first.port, said)
        results.append(("a second server on the folder in use", problem))
    finally:
        first.stop()

    fresh = os.path.join(work, "hotel")
    os.makedirs(os.path.dirname(settings_path(fresh)))
    with open(settings_path(fresh), "w") as f:
        f.write(settings_text(free_port()))
    env = dict(os.environ, LOCALAPPDATA=fresh, XDG_CACHE_HOME=os.path.join(fresh, "cache"))
    logs = [os.path.join(work, "at-once-%d.log" % i) for i in range(2)]
    processes = [subprocess.Popen([binary], env=env, stdout=open(p, "w"), stderr=subprocess.STDOUT) for p in logs]
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not any("listening on" in open(p).read() for p in logs):
            time.sleep(0.05)
        time.sleep(0.5)
        said = [open(p).read() for p in logs]
        winners = [i for i, text in enumerate(said) if "listening on" in text]
        problem = None
        if len(winners) != 1:
            problem = "%d of 2 listen: %s" % (len(winners), " | ".join(t.strip()[-200:] for t in said))
        else:
            loser = processes[1 - winners[0]]
            try:
                loser.wait(timeout=10)
            except subprocess.TimeoutExpired:
                problem = "the other neither listens nor ends"
            if not problem and ("process %d" % processes[winners[0]].pid not in said[1 - winners[0]]
                                or loser.returncode != 1):
                problem = "the other does not name the winner: " + open(logs[1 - winners[0]]).read().strip()
    finally:
        for p in processes:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                p.wait(timeout=20)
    if not problem:
        faults = [f for f in integrity(os.path.join(fresh, db)) if f != "ok"]
        problem = ("integrity: " + "; ".join(faults)) if faults else None
    results.append(("two starts at one moment on a fresh folder", problem))
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--only", default="", help="only the files whose path holds this text")
    parser.add_argument("--hot-copies", type=int, default=10, help="copies taken while the server writes")
    args = parser.parse_args()
    in_loopback_namespace()
    findings = 0
    print("%-8s %-48s %-12s %-10s %s" % ("stopped", "file", "variant", "outcome", "result"))
    for state, crash in (("crashed", True), ("quit", False)):
        work = tempfile.mkdtemp(prefix="orv-start-restore-")
        try:
            a, b, older, older_rounds = prepare(args.binary, work, crash)
            files = [f for f in data_files(a.data) if args.only in f and not NOT_DATA.search(f)]
            for rel in files:
                for variant, make in variants(rel, a, b, older):
                    case_data = os.path.join(work, "case")
                    shutil.rmtree(case_data, ignore_errors=True)
                    shutil.copytree(a.data, case_data, symlinks=True)
                    make(os.path.join(case_data, rel))
                    outcome, problem = judge(args.binary, case_data, os.path.join(work, "case.log"), rel, variant,
                                             a, b, older, older_rounds)
                    findings += problem is not None
                    shown = rel.replace("TobrinAI/static/", "")
                    print("%-8s %-48s %-12s %-10s %s" % (state, shown, variant, outcome,
                                                         "FAIL " + problem if problem else "pass"))
                    sys.stdout.flush()
        finally:
            shutil.rmtree(work, ignore_errors=True)
    if args.only in "whole folder":
        work = tempfile.mkdtemp(prefix="orv-start-restore-")
        try:
            for name, problem in whole_folder_cases(args.binary, work):
                findings += problem is not None
                print("%-8s %-72s %s" % ("whole", name, "FAIL " + problem if problem else "pass"))
                sys.stdout.flush()
        finally:
            shutil.rmtree(work, ignore_errors=True)
    if args.only in "another process":
        work = tempfile.mkdtemp(prefix="orv-start-restore-")
        try:
            for name, problem in another_process_cases(args.binary, work, args.hot_copies):
                findings += problem is not None
                print("%-8s %-72s %s" % ("other", name, "FAIL " + problem if problem else "pass"))
                sys.stdout.flush()
        finally:
            shutil.rmtree(work, ignore_errors=True)
    print("findings: %d" % findings)
    return 1 if findings else 0


if __name__ == "__main__":
    raise SystemExit(main())
