#!/usr/bin/env python3
"""Two orvane-server processes on loopback, each with its own data folder, pair as their
owners would (the code both see, asked on A, accepted on B), then A sends a private message with
a file to B, B answers, and a file above B's lan_max_file_bytes fails on B with nothing written.

    lan_two_processes.py ORVANE_SERVER
"""
import hashlib
import json
import os
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

PASSWORD = "Adm1nSecret"
B_MAX_FILE_BYTES = 65536


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def eventually(what, check, seconds=20):
    deadline = time.monotonic() + seconds
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.1)


class Desktop:
    def __init__(self, name, work, cache, extra_ini=""):
        self.name = name
        self.data = os.path.join(work, name)
        conf = os.path.join(self.data, "TobrinAI", "static", "conf")
        os.makedirs(conf)
        self.port = free_port()
        with open(os.path.join(conf, "default.ini"), "w") as f:
            f.write("[sys]\nhost = 127.0.0.1\nport = %d\nadmin_initial_password = %s\nlocal_agent_warmup = off\n"
                    "lan_mdns = off\nlan_peer_host = 127.0.0.1\n%s" % (self.port, PASSWORD, extra_ini))
        self.log_path = os.path.join(work, name + ".log")
        self.cache = cache
        self.launch("w")

    def launch(self, mode="a"):
        """The program over this desktop's data folder (again, after a stop, with mode "a")."""
        env = dict(os.environ, LOCALAPPDATA=self.data, XDG_CACHE_HOME=self.cache)
        self.listened = self.listens() if mode == "a" else 0
        self.log = open(self.log_path, mode)
        self.process = subprocess.Popen([sys.argv[1]], env=env, stdout=self.log, stderr=subprocess.STDOUT)
        self.token = ""

    def start(self):
        eventually(self.name + " to listen", lambda: self.listens() > self.listened or self.died())
        if self.process.poll() is not None:
            raise AssertionError(self.name + " exited:\n" + open(self.log_path).read()[-4000:])
        self.token = self.call("POST", "/api/auth/login", {"username": "admin", "password": PASSWORD})["access_token"]
        self.call("GET", "/api/lan/status")  # the owner signs in
        self.node_id = self.call("GET", "/api/lan/status")["node_id"]

    def listens(self):
        """How often the log says the program listened."""
        return open(self.log_path, errors="replace").read().count("listening on")

    def died(self):
        return self.process.poll() is not None

    def call(self, method, path, body=None, status=200):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data, method=method)
        if data is not None:
            req.add_header("Content-Type", "application/json")
        if self.token:
            req.add_header("Authorization", "Bearer " + self.token)
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                got, text = r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            got, text = e.code, e.read().decode()
        if got != status:
            raise AssertionError("%s %s %s: %d %s" % (self.name, method, path, got, text))
        return json.loads(text) if text else None

    def db(self):
        return sqlite3.connect("file:%s?mode=ro" % os.path.join(self.data, "TobrinAI", "static", "sqlite.db"), uri=True)

    def query(self, sql, *args):
        with self.db() as db:
            return db.execute(sql, args).fetchall()

    def message(self, message_id):
        rows = self.query("SELECT session_id, content_json FROM agent_messages WHERE message_id = ?", message_id)
        return (rows[0][0], json.loads(rows[0][1])) if rows else None

    def transfer(self, message_id):
        rows = self.query("SELECT status, sha256, local_path, error_message, direction FROM lan_file_transfers "
                          "WHERE message_id = ?", message_id)
        return rows[0] if rows else None

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


def expect(what, got, want):
    if got != want:
        raise AssertionError("%s: got %r, want %r" % (what, got, want))


def file_block(blocks):
    return [b for b in blocks if isinstance(b, dict) and b.get("type") == "file"][-1]


def scenario(a, b):
    # Pairing: A sees B nearby with the code both show, asks, B accepts.
    nearby = eventually("B nearby", lambda: [n for n in a.call("GET", "/api/lan/nearby") if n["node_id"] == b.node_id])
    code = nearby[0]["pair_code"]
    # B's owner sees A nearby with the same code.
    seen = eventually("A nearby", lambda: [n for n in b.call("GET", "/api/lan/nearby") if n["node_id"] == a.node_id])
    expect("the code on B", seen[0]["pair_code"], code)
    expect("trust after the request", a.call("POST", "/api/lan/contacts/%s/request" % b.node_id,
                                             {"pair_code": code})["trust_state"], "pending_out")
    b.call("POST", "/api/lan/contacts/%s/accept" % a.node_id, {"pair_code": code})
    for d, other in ((a, b), (b, a)):
        try:
            eventually(d.name + " trusts " + other.name, lambda: any(
                c["node_id"] == other.node_id and c["trust_state"] == "trusted" and c.get("online")
                for c in d.call("GET", "/api/lan/contacts")))
        except AssertionError as e:
            raise AssertionError("%s; contacts of %s: %s" % (e, d.name, d.call("GET", "/api/lan/contacts")))

    # A opens the private conversation, writes notes/report.txt and sends it as "../../escape.txt".
    sid = a.call("POST", "/api/lan/conversations/private", {"node_id": b.node_id})["session_id"]
    report = "the quarterly report\n" * 50
    a.call("POST", "/api/agent/sessions/%s/workspace/file-create" % sid, {"path": "notes/report.txt", "content": report})
    sent = a.call("POST", "/api/lan/conversations/%s/messages" % sid,
                  {"text": "hello from A", "files": [{"path": "notes/report.txt", "name": "../../escape.txt"}]})
    mid = sent["message_id"]
    digest = hashlib.sha256(report.encode()).hexdigest()

    local = "uploaded/lan/%s/escape.txt" % mid
    received = eventually("the file completed on B", lambda: (
        b.transfer(mid) and b.transfer(mid)[0] == "completed" and b.message(mid)), seconds=20)
    session_b, blocks_b = received
    expect("B's session", session_b, sid)
    expect("B's sender", blocks_b[0].get("participant_id"), "node:" + a.node_id)
    texts = [x.get("text") for x in blocks_b if isinstance(x, dict) and x.get("type") == "text"]
    expect("B's text", texts, ["hello from A"])
    fb = file_block(blocks_b)
    expect("B's file status", fb.get("transfer_status"), "completed")
    expect("B's file path", fb.get("path"), local)
    expect("B's transfer", b.transfer(mid)[:3], ("completed", digest, local))
    got = b.call("GET", "/api/agent/sessions/%s/workspace/file-content?path=%s" % (sid, urllib.parse.quote(local)))
    expect("B's bytes", got["content"], report)

    # A's copy of the message follows B's reports.
    def a_done():
        fa = file_block(a.message(mid)[1])
        return fa if fa.get("transfer_status") == "completed" else None
    fa = eventually("A's file block completed", a_done)
    expect("A's block", (fa.get("transfer_direction"), fa.get("transfer_status"), fa.get("transfer_progress")),
           ("outgoing", "completed", 100))
    expect("A's transfer", a.transfer(mid)[:2], ("completed", digest))
    for d in (a, b):
        expect(d.name + "'s event", d.query("SELECT sender_node_id, sender_sequence FROM lan_events WHERE event_id = ?",
                                            mid), [(a.node_id, 1)])

    # B answers and A has it.
    reply = b.call("POST", "/api/lan/conversations/%s/messages" % sid, {"text": "hi A"})["message_id"]
    eventually("B's reply on A", lambda: a.message(reply))

    # A file above B's cap fails on B, and nothing of it is written.
    a.call("POST", "/api/agent/sessions/%s/workspace/file-create" % sid,
           {"path": "notes/big.txt", "content": "x" * (B_MAX_FILE_BYTES + 1000)})
    big = a.call("POST", "/api/lan/conversations/%s/messages" % sid,
                 {"text": "too big", "files": [{"path": "notes/big.txt", "name": "big.txt"}]})["message_id"]
    failed = eventually("the big file failing on B", lambda: (
        b.transfer(big) if b.transfer(big) and b.transfer(big)[0] in ("failed", "completed") else None))
    expect("B's big transfer", (failed[0], failed[3]), ("failed", "文件超过接收上限"))
    for root, _, files in os.walk(b.data):
        for f in files:
            if f.startswith("big.txt"):
                raise AssertionError("B wrote " + os.path.join(root, f))
    b.call("GET", "/api/agent/sessions/%s/workspace/file-content?path=%s" %
           (sid, urllib.parse.quote("uploaded/lan/%s/big.txt" % big)), status=404)


def main():
    work = tempfile.mkdtemp(prefix="orvane-lan-")
    cache = os.path.join(work, "cache")  # the same-machine registry both find each other in
    desktops = []
    ok = False
    try:
        desktops.append(Desktop("a", work, cache))
        desktops.append(Desktop("b", work, cache, "lan_max_file_bytes = %d\n" % B_MAX_FILE_BYTES))
        for d in desktops:
            d.start()
        scenario(*desktops)
        ok = True
    except AssertionError as e:
        print("FAIL:", e)
    finally:
        for d in desktops:
            d.stop()
        if not ok:
            for d in desktops:
                print("---- %s (last lines) ----" % d.name)
                print(open(d.log_path).read()[-6000:])
        shutil.rmtree(work, ignore_errors=True)
    print("1 passed, 0 failed" if ok else "0 passed, 1 failed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
