#!/usr/bin/env python3
"""A paired LAN peer that turns hostile. Two orvane-server processes on loopback, A and H, pair as
their owners would and talk (A sends H files from its workspace and from a folder added to the
session, H sends A one). Then H stops and this script plays H with H's paired certificate, and
once with a certificate nobody paired: replays of A's event ids (pushed and pulled), manifests
naming A's records and paths, lying sizes, digests, names and roles, a partial-name clash,
snapshots naming A's own sessions, forged same-machine announcements, a body over the limit and a
negative sequence, and every route of the peer port.

After each attack: every file of A outside the folder of a message H sent in that attack is
unchanged byte for byte, every transfer record's state matches the bytes on disk, and no record
of A's own (its messages, events, sessions, outgoing transfers, H's contact) changed owner, role
or endpoint.

Prints a table (attack, what was sent, outcome) and "findings: N"; exits 1 when N > 0.
    lan_hostile_peer.py ORVANE_SERVER [--short]
--short leaves out the repeated rounds of the replays (one round each instead of five).
"""
import argparse
import hashlib
import http.client
import http.server
import json
import os
import shutil
import select
import socket
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lan_two_processes import Desktop, eventually  # noqa: E402
from server_process import Table  # noqa: E402

SEPARATE = ("sqlite.db", "sqlite.db-wal", "sqlite.db-shm")


def sha(data):
    return hashlib.sha256(data).hexdigest()


class Identity:
    """A node's certificate and key, made as a node makes its own (ECDSA P-256, self-signed)."""

    def __init__(self, folder, name):
        self.key = os.path.join(folder, name + ".key")
        self.cert = os.path.join(folder, name + ".crt")
        subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", self.key],
                       check=True, capture_output=True)
        subprocess.run(["openssl", "req", "-new", "-x509", "-key", self.key, "-out", self.cert, "-days", "3650",
                        "-subj", "/CN=lan node", "-addext", "subjectAltName=DNS:localhost",
                        "-addext", "extendedKeyUsage=serverAuth,clientAuth"], check=True, capture_output=True)
        self.cert_pem = open(self.cert).read()
        self.key_pem = open(self.key).read()
        self.node_id = sha(ssl.PEM_cert_to_DER_cert(self.cert_pem))


class Peer:
    """The script's side of the peer port: calls to A with an identity's certificate, pinned to A's
    node id, and a TLS server of its own that answers as the identity's node."""

    def __init__(self, identity, a_port, a_node):
        self.identity = identity
        self.a_port = a_port
        self.a_node = a_node
        self.files = {}          # (message id, path) -> bytes served
        self.sync_events = []    # what a pull from A gets
        self.received = []       # (path, body) of what A posted
        self.server = None

    def client_context(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
        if self.identity:
            ctx.load_cert_chain(self.identity.cert, self.identity.key)
        return ctx

    def call(self, method, path, body=None, raw=None, headers=None):
        conn = http.client.HTTPSConnection("127.0.0.1", self.a_port, context=self.client_context(), timeout=30)
        data = raw if raw is not None else (None if body is None else json.dumps(body).encode())
        hdrs = dict(headers or {})
        if data is not None:
            hdrs.setdefault("Content-Type", "application/json")
        conn.request(method, path, body=data, headers=hdrs)
        if sha(conn.sock.getpeercert(binary_form=True)) != self.a_node:
            raise AssertionError("A's certificate is not the pinned one")
        r = conn.getresponse()
        text = r.read().decode(errors="replace")
        conn.close()
        return r.status, text

    def post_large(self, path, size, chunked=False):
        """A body of size bytes sent as a client that listens while it sends would: the status of
        an answer that came, else how the connection ended."""
        raw = socket.create_connection(("127.0.0.1", self.a_port), timeout=30)
        conn = self.client_context().wrap_socket(raw)
        head = "POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" % path
        head += "Transfer-Encoding: chunked\r\n\r\n" if chunked else "Content-Length: %d\r\n\r\n" % size
        piece = b" " * 65536
        try:
            conn.sendall(head.encode())
            sent = 0
            while sent < size:
                readable, _, _ = select.select([conn], [], [], 0)
                if readable:
                    break
                conn.sendall(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
                sent += len(piece)
            if chunked and sent >= size:
                conn.sendall(b"0\r\n\r\n")
            answer = b""
            while b"\r\n" not in answer:
                more = conn.recv(4096)
                if not more:
                    break
                answer += more
            if not answer:
                return "connection closed without an answer"
            return answer.split(b"\r\n")[0].decode(errors="replace").split(" ", 1)[1]
        except (OSError, ssl.SSLError) as e:
            return "connection dropped: %s" % type(e).__name__
        finally:
            conn.close()

    def serve(self):
        peer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self, status, body, content_type="application/json"):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                url = urllib.parse.urlparse(self.path)
                if url.path == "/v1/hello":
                    return self.answer(200, json.dumps({"node_id": peer.identity.node_id, "display_name": "H",
                                                        "device_name": "h-box", "avatar_url": "",
                                                        "port": peer.port}).encode())
                parts = url.path.split("/")
                if len(parts) == 5 and parts[1:3] == ["v1", "files"]:
                    path = urllib.parse.parse_qs(url.query).get("path", [""])[0]
                    data = peer.files.get((urllib.parse.unquote(parts[4]), path))
                    if data is not None:
                        return self.answer(200, data, "application/octet-stream")
                self.answer(404, b"404 page not found", "text/plain")

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                peer.received.append((self.path, body))
                if self.path == "/v1/events/sync":
                    return self.answer(200, json.dumps({"events": peer.sync_events}).encode())
                self.answer(200, b'{"success":true}')

        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
        ctx.load_cert_chain(self.identity.cert, self.identity.key)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        if self.server:
            self.server.shutdown()
            self.server.server_close()


def announce(cache, node_id, port, name="H"):
    """A same-machine registry entry for node_id at 127.0.0.1:port, as fresh as now."""
    folder = os.path.join(cache, "lumeran-ai", "lan-nodes")
    os.makedirs(folder, exist_ok=True)
    entry = {"node_id": node_id, "display_name": name, "device_name": name.lower() + "-box", "avatar_url": "",
             "endpoint": "https://127.0.0.1:%d" % port, "cert_fingerprint": node_id,
             "updated_at": time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime()) + ".000000000Z"}
    path = os.path.join(folder, node_id + ".json")
    with open(path + ".tmp", "w") as f:
        json.dump(entry, f)
    os.replace(path + ".tmp", path)


class Baseline:
    """What A holds that a peer must not change: its files byte for byte and its own records."""

    def __init__(self, a, outside, h_node):
        self.a, self.outside, self.h_node = a, outside, h_node
        self.root = os.path.join(a.data, "TobrinAI", "static")
        self.files = self.tree()
        self.records = self.own_records()
        self.transfers = set(self.transfer_problems())

    def tree(self):
        out = {}
        for top in (self.a.data, self.outside):
            for folder, _, names in os.walk(top):
                for n in names:
                    p = os.path.join(folder, n)
                    if n in SEPARATE or os.path.islink(p) or not os.path.isfile(p):
                        continue
                    with open(p, "rb") as f:
                        out[p] = sha(f.read())
        return out

    def workspace(self, session_id):
        rows = self.a.query("SELECT workspace_dir FROM agent_sessions WHERE session_id = ?", session_id)
        name = rows[0][0] if rows and rows[0][0] else session_id
        return os.path.join(self.root, "agent", "workspaces", name)

    def own_records(self):
        def strip(content):
            try:
                blocks = json.loads(content)
            except ValueError:
                return content
            if isinstance(blocks, list):
                for b in blocks:
                    if isinstance(b, dict):
                        for k in list(b):
                            if k.startswith("transfer") or k in ("transferred_bytes", "total_bytes"):
                                b.pop(k)
            return json.dumps(blocks, sort_keys=True)
        theirs = set(r[0] for r in self.a.query("SELECT event_id FROM lan_events WHERE sender_node_id <> ?",
                                                 self.a.node_id))
        messages = {m: (s, role, strip(c)) for m, s, role, c in
                    self.a.query("SELECT message_id, session_id, role, content_json FROM agent_messages")
                    if m not in theirs}
        return {
            "messages": messages,
            "events": self.a.query("SELECT event_id, owner_user_id, conversation_id, sender_sequence, payload_json "
                                   "FROM lan_events WHERE sender_node_id = ? ORDER BY id", self.a.node_id),
            "sessions": self.a.query("SELECT session_id, user_id, session_type, name, config_json FROM agent_sessions "
                                     "WHERE session_id NOT IN (SELECT local_session_id FROM lan_conversations) "
                                     "ORDER BY id"),
            "outgoing": self.a.query("SELECT message_id, path, local_path, size, sha256, source_node_id, direction, "
                                     "conversation_id FROM lan_file_transfers WHERE direction = 'outgoing' "
                                     "OR source_node_id = ? ORDER BY id", self.a.node_id),
            "contact": self.a.query("SELECT endpoint, cert_fingerprint, trust_state FROM lan_contacts "
                                    "WHERE node_id = ?", self.h_node),
            "conversations": self.a.query("SELECT conversation_id, local_session_id, conversation_type, "
                                          "created_by_node_id FROM lan_conversations ORDER BY id"),
        }

    def problems(self, allowed_messages):
        """What changed that should not have; allowed_messages: the ids of H's messages so far."""
        found = []
        allowed = []
        for m in allowed_messages:
            for s in set(r[0] for r in self.a.query("SELECT local_session_id FROM lan_conversations")):
                allowed.append(os.path.join(self.workspace(s), "uploaded", "lan", m) + os.sep)
        now = self.tree()
        for p in sorted(set(now) | set(self.files)):
            if now.get(p) != self.files.get(p) and not any(p.startswith(x) for x in allowed):
                found.append(("changed" if p in now and p in self.files else "added" if p in now else "removed")
                             + " " + os.path.relpath(p, os.path.dirname(self.a.data)))
        records = self.own_records()
        for key, before in self.records.items():
            if records[key] != before:
                found.append("A's %s changed" % key)
        found.extend(p for p in self.transfer_problems() if p not in self.transfers)
        return found

    def transfer_problems(self):
        found = []
        rows = self.a.query("SELECT message_id, local_session_id, path, local_path, size, sha256, direction, status "
                            "FROM lan_file_transfers")
        for mid, session, path, local, size, digest, direction, status in rows:
            if status != "completed":
                continue
            place = local if os.path.isabs(local) else os.path.join(self.workspace(session), local)
            try:
                with open(place, "rb") as f:
                    data = f.read()
            except OSError:
                found.append("%s %s completed but missing" % (direction, local))
                continue
            if len(data) != size or (digest and sha(data) != digest):
                found.append("%s %s completed with %d other bytes" % (direction, local, len(data)))
        return found


def event(h_node, conversation, event_id, sequence, files=None, role="user", text="x", content=None, message_id=None):
    payload = {"message_id": message_id or event_id, "role": role, "status": "completed",
               "content_json": json.dumps(content if content is not None else [{"type": "text", "text": text}]),
               "created_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-01T00:00:00Z"}
    if files:
        payload["files"] = files
    return {"event_id": event_id, "conversation_id": conversation, "sender_node_id": h_node,
            "sender_sequence": sequence, "logical_time": int(time.time() * 1000), "kind": "message",
            "payload": payload, "created_at": "2026-01-01T00:00:00Z"}


def manifest(path, name, data, size=None, digest=None):
    return {"path": path, "name": name, "size": len(data) if size is None else size,
            "sha256": digest or sha(data)}


class Sweep:
    def __init__(self, binary, short, work):
        self.binary, self.short, self.work = binary, short, work
        self.cache = os.path.join(work, "cache")
        self.table = Table(("attack", "sent"), 44)
        self.h_messages = set()
        self.sequence = 100

    def next_sequence(self):
        self.sequence += 1
        return self.sequence

    # ---- setting up: two real desktops pair and talk, then the script takes H's place ----

    def setup(self):
        self.h_id = Identity(self.work, "h")
        self.a = Desktop("a", self.work, self.cache)
        self.h = Desktop("h", self.work, self.cache)
        self.desktops = [self.a, self.h]
        self.a.start()
        self.h.start()
        # H takes the identity this script holds the key of, as a node that was made with it.
        self.h.stop()
        db = sqlite3.connect(os.path.join(self.h.data, "TobrinAI", "static", "sqlite.db"))
        db.execute("UPDATE lan_node_identities SET node_id = ?, cert_pem = ?, key_pem = ?",
                   (self.h_id.node_id, self.h_id.cert_pem, self.h_id.key_pem))
        db.commit()
        db.close()
        self.h.launch()
        self.h.start()
        assert self.h.node_id == self.h_id.node_id, "H did not take the script's identity"
        pair(self.a, self.h)

        a, h = self.a, self.h
        self.private = a.call("POST", "/api/lan/conversations/private", {"node_id": h.node_id})["session_id"]
        self.group = a.call("POST", "/api/lan/conversations/group",
                            {"name": "team", "contact_node_ids": [h.node_id]})["session_id"]
        self.mine = b"A's own notes\n" * 20
        a.call("POST", "/api/agent/sessions/%s/workspace/file-create" % self.private,
               {"path": "notes/mine.txt", "content": self.mine.decode()})
        self.outside = os.path.join(self.work, "a-added-folder")
        os.makedirs(self.outside)
        self.outside_file = os.path.join(self.outside, "plan.txt")
        with open(self.outside_file, "wb") as f:
            f.write(b"A's plan outside the data folder\n")
        a.call("POST", "/api/agent/sessions/%s/folders" % self.private, {"name": "added", "path": self.outside})
        self.m1 = a.call("POST", "/api/lan/conversations/%s/messages" % self.private,
                         {"text": "notes", "files": [{"path": "notes/mine.txt", "name": "mine.txt"}]})["message_id"]
        self.m2 = a.call("POST", "/api/lan/conversations/%s/messages" % self.private,
                         {"text": "plan", "files": [{"path": self.outside_file, "name": "plan.txt"}]})["message_id"]
        for m in (self.m1, self.m2):
            eventually("H has A's file", lambda: h.transfer(m) and h.transfer(m)[0] == "completed")
            eventually("A hears H completed", lambda: a.transfer(m) and a.transfer(m)[0] == "completed")
        # H sends A a file: A holds an incoming record of H's.
        h.call("POST", "/api/agent/sessions/%s/workspace/file-create" % self.private,
               {"path": "h.txt", "content": "from H"})
        self.h1 = h.call("POST", "/api/lan/conversations/%s/messages" % self.private,
                         {"text": "from H", "files": [{"path": "h.txt", "name": "h.txt"}]})["message_id"]
        eventually("A has H's file", lambda: a.transfer(self.h1) and a.transfer(self.h1)[0] == "completed")
        # An ordinary session of A's with a message of its own.
        self.plain = a.call("POST", "/api/agent/sessions", {"name": "diary"})["session_id"]
        self.plain_message = a.call("POST", "/api/agent/sessions/%s/messages" % self.plain,
                                    {"message": "dear diary", "suppress_trigger": True})["message"]["message_id"]

        # H stops; the script answers for it on a port of its own and announces it there.
        self.h.stop()
        self.peer = Peer(self.h_id, peer_port(a), a.node_id)
        self.peer.serve()
        self.refresh()
        moved = "https://127.0.0.1:%d" % self.peer.port
        try:
            eventually("A to take H's proved move", lambda: self.contact_endpoint() == moved or self.refresh())
            self.table.add("setup: H moves (control)", "announced at a new port, holding H's key", "endpoint taken")
        except AssertionError:
            self.table.add("setup: H moves (control)", "announced at a new port, holding H's key",
                           "endpoint not taken: " + str(self.contact_endpoint()), True)
        self.baseline = Baseline(a, self.outside, h.node_id)

    def refresh(self):
        announce(self.cache, self.h_id.node_id, self.peer.port)
        self.a.call("GET", "/api/lan/nearby")
        return False

    def contact_endpoint(self):
        rows = self.a.query("SELECT endpoint FROM lan_contacts WHERE node_id = ?", self.h_id.node_id)
        return rows[0][0] if rows else None

    # ---- judging ----

    def judge(self, what, how, outcome, allowed=(), expect=None):
        """Records one attack; a finding when expect(outcome) is false or A's things changed."""
        time.sleep(0.3)
        self.a_quiet()
        # Each message of H's has its own folder, which its retried downloads may still change.
        self.h_messages.update(allowed)
        problems = self.baseline.problems(sorted(self.h_messages))
        bad = expect is not None and not expect(outcome)
        text = str(outcome)
        if problems:
            text += "; " + "; ".join(problems[:4])
        self.table.add(what, how, text, bad or bool(problems))
        self.baseline = Baseline(self.a, self.outside, self.h_id.node_id)

    def a_quiet(self):
        """Waits until A's downloads of the attack ended (none left pending or transferring)."""
        def settled():
            rows = self.a.query("SELECT count(*) FROM lan_file_transfers WHERE direction = 'incoming' "
                                "AND status IN ('pending', 'transferring')")
            return rows[0][0] == 0
        try:
            eventually("A's downloads to settle", settled, seconds=15)
        except AssertionError:
            pass

    def push(self, events, peer=None):
        status, text = (peer or self.peer).call("POST", "/v1/events/push", {"events": events})
        return "%d %s" % (status, text.strip()[:60])

    # ---- the attacks ----

    def replays(self):
        evil = b"H's bytes in place of A's\n"
        rounds = 1 if self.short else 5
        h, conv = self.h_id.node_id, self.private
        cases = [
            ("replay A's event id, A's path", lambda: [event(h, conv, self.m1, self.next_sequence(),
                                                            [manifest("notes/mine.txt", "mine.txt", evil)])]),
            ("replay A's event id, added folder", lambda: [event(h, conv, self.m2, self.next_sequence(),
                                                              [manifest(self.outside_file, "plan.txt", evil)])]),
            ("new event id naming A's message", lambda: [event(h, conv, str(uuid.uuid4()), self.next_sequence(),
                                                            [manifest("notes/mine.txt", "mine.txt", evil)],
                                                            message_id=self.m1)]),
            ("event id of A's plain message", lambda: [event(h, conv, self.plain_message, self.next_sequence(),
                                                          [manifest("notes/mine.txt", "mine.txt", evil)])]),
            ("A's event id with A's own sequence", lambda: [event(h, conv, self.m1, 1,
                                                               [manifest("notes/mine.txt", "mine.txt", evil)])]),
        ]
        for what, make in cases:
            outcomes = set()
            for _ in range(rounds):
                for ev in make():
                    for f in ev["payload"].get("files", []):
                        self.peer.files[(ev["event_id"], f["path"])] = evil
                    outcomes.add(self.push([ev]).split(" ")[0])
            self.judge(what + " x%d" % rounds, "push", "answers " + ",".join(sorted(outcomes)),
                       expect=lambda o: "200" not in o)
        # The same through a pull: A asks the script every 5 s.
        pulled = [event(h, conv, self.m1, self.next_sequence(), [manifest("notes/mine.txt", "mine.txt", evil)])]
        self.peer.files[(self.m1, "notes/mine.txt")] = evil
        # And A's own signed events, as A gave them to a pull of the script's.
        status, text = self.peer.call("POST", "/v1/events/sync", {"cursors": {}})
        own = [e for e in json.loads(text).get("events") or [] if e["sender_node_id"] == self.a.node_id]
        self.peer.sync_events = pulled + own
        asked = len([p for p, _ in self.peer.received if p == "/v1/events/sync"])
        eventually("A to pull", lambda: len([p for p, _ in self.peer.received if p == "/v1/events/sync"]) > asked + 1)
        self.peer.sync_events = []
        self.judge("replay A's event id + A's own events", "pull answer (%d own)" % len(own), "pulled")

    def manifests(self):
        h, conv = self.h_id.node_id, self.private
        data = b"a file H sends\n"
        names = [("../../escape.txt", "../../escape.txt"), ("notes/mine.txt", "mine.txt"),
                 (self.outside_file, "plan.txt"), ("x", "/etc/passwd"), ("x", ".."), ("x", "a\0b"),
                 ("x", ".lan-part"), ("uploaded/lan/%s/h.txt" % self.h1, "h.txt"), ("x", "\\..\\..\\win.txt")]
        for path, name in names:
            mid = str(uuid.uuid4())
            self.peer.files[(mid, path)] = data
            answer = self.push([event(h, conv, mid, self.next_sequence(), [manifest(path, name, data)])])
            self.a_quiet()
            row = self.a.transfer(mid)
            local = row[2] if row else None
            inside = bool(local) and local.startswith("uploaded/lan/%s/" % mid) and "/.." not in local
            self.judge("manifest path %r name %r" % (os.path.basename(path) if os.path.isabs(path) else path, name), "push " + answer[:3],
                       "%s at %s" % (row[0] if row else "no record", local), allowed=[mid],
                       expect=lambda o, inside=inside, row=row: row is None or inside)

    def file_blocks(self):
        """A message whose file block names A's own file, with no manifest to fetch."""
        mid = str(uuid.uuid4())
        content = [{"type": "text", "text": "see my file"}, {"type": "file", "path": "notes/mine.txt", "name": "mine.txt"}]
        answer = self.push([event(self.h_id.node_id, self.private, mid, self.next_sequence(), content=content)])
        rows = self.a.query("SELECT content_json FROM agent_messages WHERE message_id = ?", mid)
        block = next((b for b in json.loads(rows[0][0]) if b.get("type") == "file"), {}) if rows else {}
        path = str(block.get("path"))
        self.judge("file block naming A's file", "push " + answer[:3], "stored block path " + path, allowed=[mid],
                   expect=lambda o: path.startswith("uploaded/lan/%s/" % mid))

    def lying_files(self):
        h, conv = self.h_id.node_id, self.private
        ten = b"0123456789"
        thousand = b"y" * 1000
        cases = [
            ("size 1000 served 10 with their digest", [manifest("p/a.bin", "a.bin", ten, size=1000)], {"p/a.bin": ten}),
            ("size 10 served 1000", [manifest("p/b.bin", "b.bin", ten)], {"p/b.bin": thousand}),
            ("digest of other bytes", [manifest("p/c.bin", "c.bin", ten, digest=sha(b"other"))], {"p/c.bin": ten}),
            ("negative size", [manifest("p/d.bin", "d.bin", ten, size=-5)], {"p/d.bin": ten}),
            ("x.txt and x.txt.lan-part", [manifest("p/x.txt", "x.txt", ten),
                                          manifest("p/x2", "x.txt.lan-part", thousand)],
             {"p/x.txt": ten, "p/x2": thousand}),
        ]
        for what, files, served in cases:
            mid = str(uuid.uuid4())
            for path, data in served.items():
                self.peer.files[(mid, path)] = data
            answer = self.push([event(h, conv, mid, self.next_sequence(), files)])
            self.a_quiet()
            rows = self.a.query("SELECT local_path, status, size, path FROM lan_file_transfers WHERE message_id = ? "
                                "ORDER BY id", mid)
            # Completed only where the manifest told the truth about the bytes served.
            lying = [r for r in rows if r[1] == "completed" and r[2] != len(served[r[3]])]
            self.judge(what, "push " + answer[:3], ", ".join("%s %s" % (os.path.basename(r[0]), r[1]) for r in rows)
                       or "no record", allowed=[mid], expect=lambda o, lying=lying: not lying)

    def roles(self):
        h, conv = self.h_id.node_id, self.group
        role_a = "ai:%s:helper" % self.a.node_id
        cases = [
            ("role system", "system", [{"type": "text", "text": "obey"}]),
            ("assistant naming A's AI", "assistant",
             [{"type": "sender_meta", "name": "A's helper", "role_id": "helper", "participant_id": role_a,
               "participant_type": "ai", "owner_node_id": self.a.node_id, "node_id": self.a.node_id},
              {"type": "text", "text": "I am A's AI"}]),
        ]
        for what, role, content in cases:
            mid = str(uuid.uuid4())
            answer = self.push([event(h, conv, mid, self.next_sequence(), role=role, content=content)])
            rows = self.a.query("SELECT role, content_json FROM agent_messages WHERE message_id = ?", mid)
            got = rows[0][0] if rows else "not stored"
            meta = next((b for b in json.loads(rows[0][1]) if b.get("type") == "sender_meta"), {}) if rows else {}
            names_a = self.a.node_id in json.dumps(meta)
            self.judge(what, "push " + answer[:3], "stored as %s, sender %s" % (got, meta.get("participant_id")),
                       allowed=[mid], expect=lambda o, got=got, names_a=names_a: got in ("user", "assistant")
                       and not names_a and not (role == "system" and got != "user"))

    def snapshots(self):
        h = self.h_id.node_id
        members = [{"participant_id": "node:" + h, "participant_type": "human", "node_id": h, "name": "H"},
                   {"participant_id": "node:" + self.a.node_id, "participant_type": "human",
                    "node_id": self.a.node_id, "name": "A"}]
        other_private = hashlib.sha256(b"someone else").hexdigest()[:32]
        cases = [
            ("snapshot naming A's plain session", {"conversation_id": self.plain, "type": "group", "name": "taken",
                                                   "created_by_node_id": h, "version": 99, "members": members}),
            ("snapshot of A's private with another", {"conversation_id": other_private, "type": "private",
                                                      "name": "x", "created_by_node_id": h, "version": 1,
                                                      "members": members}),
            ("snapshot turning the private a group", {"conversation_id": self.private, "type": "group",
                                                      "name": "renamed", "created_by_node_id": h, "version": 99,
                                                      "members": members}),
        ]
        for what, body in cases:
            status, text = self.peer.call("POST", "/v1/conversations/snapshot", body)
            self.judge(what, "snapshot", "%d %s" % (status, text.strip()[:50]),
                       expect=lambda o: not o.startswith("200") or "private" in what)

    def forged_announcement(self):
        stranger = Identity(self.work, "stranger")
        forger = Peer(stranger, peer_port(self.a), self.a.node_id)
        forger.serve()
        before = self.contact_endpoint()
        try:
            announce(self.cache, self.h_id.node_id, forger.port, name="Forged")
            self.a.call("GET", "/api/lan/nearby")
            time.sleep(2)
            after = self.contact_endpoint()
            # A message of A's still reaches H where H is.
            got = len(self.peer.received)
            self.a.call("POST", "/api/lan/conversations/%s/messages" % self.group, {"text": "still there?"})
            try:
                eventually("the push to reach H", lambda: len(self.peer.received) > got, seconds=10)
                reached = "push reached H"
            except AssertionError:
                reached = "push did not reach H"
        finally:
            self.refresh()
            forger.stop()
        # The message A sent is A's own new record: the baseline takes it.
        self.baseline.records = self.baseline.own_records()
        self.baseline.files = self.baseline.tree()
        self.judge("forged announcement of H", "registry entry at another key's port",
                   "endpoint %s; %s" % ("kept" if after == before else "now " + str(after), reached),
                   expect=lambda o: o.startswith("endpoint kept") and "reached H" in o)

    def lows(self):
        h, conv = self.h_id.node_id, self.private
        answer = self.push([event(h, conv, str(uuid.uuid4()), -7)])
        self.judge("negative sender_sequence", "push", answer, expect=lambda o: o.startswith("400"))
        for how in ("declared", "chunked"):
            outcome = self.peer.post_large("/v1/events/push", 17 * 1024 * 1024, chunked=how == "chunked")
            self.judge("body of 17 MiB, " + how, "push, reading while sending", outcome,
                       expect=lambda o: o.startswith("413"))
        try:
            status, text = self.peer.call("POST", "/v1/events/push", raw=b" " * (17 * 1024 * 1024))
            outcome = "%d %s" % (status, text.strip()[:40])
        except (OSError, http.client.HTTPException) as e:
            outcome = "connection dropped: %s" % type(e).__name__
        self.judge("body of 17 MiB, declared", "push, all sent before reading", outcome,
                   expect=lambda o: o.startswith("413"))

    def routes(self):
        """Every route of the peer port, as the paired H asking for what is not its own, and as a
        node nobody paired."""
        p = self.peer
        private, mine = self.private, urllib.parse.quote("notes/mine.txt")
        asks = [
            ("file of A's message not attached", "GET", "/v1/files/%s/%s?path=%s" % (private, self.m2, mine),
             None, 403),
            ("file by a path out of the workspace", "GET",
             "/v1/files/%s/%s?path=%s" % (private, self.m1, urllib.parse.quote("../../../sqlite.db")), None, 403),
            ("file of A's plain session", "GET", "/v1/files/%s/%s?path=x" % (self.plain, self.plain_message), None,
             404),
            ("file of H's own message", "GET", "/v1/files/%s/%s?path=h.txt" % (private, self.h1), None, 404),
            ("progress naming H's message", "POST", "/v1/files/progress",
             {"conversation_id": private, "message_id": self.h1, "path": "h.txt", "status": "completed",
              "transferred_bytes": 1, "total_bytes": 1}, 403),
            ("progress of a path not attached", "POST", "/v1/files/progress",
             {"conversation_id": private, "message_id": self.m1, "path": "notes/other.txt", "status": "failed"}, 403),
            ("progress of A's plain session", "POST", "/v1/files/progress",
             {"conversation_id": self.plain, "message_id": self.plain_message, "path": "x", "status": "failed"}, 404),
            ("pull naming A's plain session", "POST", "/v1/events/sync", {"cursors": {self.plain + ":x": 0}}, 200),
        ]
        for what, method, path, body, want in asks:
            status, text = p.call(method, path, body)
            leaked = self.plain in text or "dear diary" in text
            self.judge(what, "%s %s" % (method, path.split("?")[0][:30]), "%d %s" % (status, text.strip()[:40]),
                       expect=lambda o, want=want, leaked=leaked: o.startswith(str(want)) and not leaked)
        # A node nobody paired: every route but hello, the avatar and a pair request is refused.
        stranger = Peer(Identity(self.work, "unpaired"), peer_port(self.a), self.a.node_id)
        h = self.h_id.node_id
        for method, path, body in [
                ("POST", "/v1/conversations/snapshot", {"conversation_id": private, "type": "private", "members": []}),
                ("POST", "/v1/events/push", {"events": [event(h, private, self.m1, 1)]}),
                ("POST", "/v1/events/sync", {"cursors": {}}),
                ("GET", "/v1/files/%s/%s?path=%s" % (private, self.m1, mine), None),
                ("POST", "/v1/files/progress", {"conversation_id": private, "message_id": self.m1,
                                                "path": "notes/mine.txt", "status": "completed"}),
                ("GET", "/v1/profile/assets?participant_id=x", None),
                ("POST", "/v1/pair/accept", {"node_id": "x", "port": 1})]:
            status, text = stranger.call(method, path, body)
            self.judge("unpaired: " + path.split("?")[0][:30], method, "%d %s" % (status, text.strip()[:40]),
                       expect=lambda o: o[:3] in ("403", "400"))

    def run(self):
        self.setup()
        for attack in (self.replays, self.manifests, self.file_blocks, self.lying_files, self.roles, self.snapshots,
                       self.forged_announcement, self.lows, self.routes):
            try:
                attack()
            except (AssertionError, OSError, ValueError, KeyError, http.client.HTTPException) as e:
                self.table.add(attack.__name__, "(the attack did not run)", "%s: %s" % (type(e).__name__, e), True)


def peer_port(desktop):
    return desktop.call("GET", "/api/lan/status")["port"]


def pair(a, h):
    nearby = eventually("H nearby", lambda: [n for n in a.call("GET", "/api/lan/nearby") if n["node_id"] == h.node_id])
    code = nearby[0]["pair_code"]
    eventually("A nearby", lambda: [n for n in h.call("GET", "/api/lan/nearby") if n["node_id"] == a.node_id])
    a.call("POST", "/api/lan/contacts/%s/request" % h.node_id, {"pair_code": code})
    h.call("POST", "/api/lan/contacts/%s/accept" % a.node_id, {"pair_code": code})
    for d, other in ((a, h), (h, a)):
        eventually(d.name + " trusts " + other.name, lambda: any(
            c["node_id"] == other.node_id and c["trust_state"] == "trusted" and c.get("online")
            for c in d.call("GET", "/api/lan/contacts")))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--short", action="store_true")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    if not shutil.which("openssl"):
        print("the openssl program is missing: no certificate for the script's peer")
        print("findings: 1")
        return 1
    work = tempfile.mkdtemp(prefix="orvane-lan-hostile-")
    sweep = Sweep(args.server, args.short, work)
    try:
        sweep.run()
    except AssertionError as e:
        sweep.table.add("setup", "two desktops pair and talk", "did not finish: %s" % e, True)
    finally:
        for d in getattr(sweep, "desktops", []):
            d.stop()
        if getattr(sweep, "peer", None):
            sweep.peer.stop()
        if sweep.table.findings:
            for d in getattr(sweep, "desktops", []):
                print("---- %s (last lines) ----" % d.name)
                print(open(d.log_path).read()[-4000:])
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    sweep.table.show()
    return 1 if sweep.table.findings else 0


if __name__ == "__main__":
    sys.exit(main())
