#!/usr/bin/env python3
"""A crowd and owner sweep over the real server, with a fake model that streams slowly.

(a) The crowd: N streamed turns (half answer in text, half call bash first) and N creates of
    every kind of record the API makes cheaply, all sent at one moment. Counted: every
    acknowledged create that is not stored afterwards and every turn whose reply is not stored
    ("lost"), every 5xx, and every stream that carried an "error" event yet ended with "done".
(b) The owners: for each kind of long work (a turn streaming slowly, a turn waiting for a tool
    approval, a turn waiting for a question, a command, an MCP server, a Word export, an
    external agent's turn on a fake agent, a scheduled task about to fall due) its owner goes
    away while it runs (session delete, user delete, user disable, sign-out, the export's
    client leaving, SIGTERM). The server's threads (/proc/PID/task) and child processes must be
    back to their count before within 5 s (the I/O loop keeps an idle thread some seconds more:
    a count still above is taken again once idle threads have ended); a run whose user signed
    out or was disabled is no longer generating nor waiting; the fake model is no longer asked
    for a turn whose owner went; no message row stays behind for a session or a user that is
    gone; a scheduled task of a disabled or deleted owner does not fire; SIGTERM must end the
    server within 10 s and leave none of its processes.
(c) The client leaves while the writer is busy: for each kind of work that outlives its request
    (a built-in turn with and without a tool call, one waiting for an approval that is answered
    after the client left, one interrupted after it left, a group turn, a flow message, an
    external agent's turn on a fake agent), N of them at once (1, 5, 40) whose clients close
    the socket at their first delta, beside 0 or 300 other writers creating memories. Counted:
    every result the run must store that is missing once it ended (the user's row, the tool's
    result, the reply or the interrupted partial; a group turn's member rows too) and every
    5xx. An export follows its request: it stores nothing, and its processes must end.

Prints one table per part and "findings: K"; exits non-zero on any finding.

    crowd_owner_sweep.py ORVANE_SERVER [--n 50] [--short] [--only REGEX] [--verbose]

--n sets the crowd (default: 50 and 200 in turn); --short runs N = 50, a set of owner cases
that covers every kind of work and every owner once or more, forty built-in turns whose clients
leave beside 300 writers and five of each kind that stores through another road; --only keeps the parts and cases whose
name ("crowd N=50", "approval wait / session delete", "leave group turn N=5 writers=300", ...)
matches.
"""
import argparse
import glob
import http.client
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

from concurrency_sweep import CREATE_BODIES, Server, listed
from server_process import fill, find_key, request

FRAME_DELAY = 0.25     # seconds the fake model waits before each frame it streams
SETTLE_SECONDS = 5.0   # what the server gets to come back after an owner went away
SIGTERM_SECONDS = 10.0
IDLE_THREAD_SECONDS = 11.0  # the I/O loop ends a thread left idle this long
REQUEST_TIMEOUT = 180  # no request of the sweep waits longer than this for a byte
SOFFICE = "/usr/bin/soffice"

# ---------------------------------------------------------------------------------------------
# The fake model: an OpenAI-compatible chat-completions endpoint, run as a program of its own
# (this file with --fake-model) so that the crowd's client threads do not slow its frames.
#
# It answers the last message of the conversation:
#   a tool result                 "The tool said: " + the first "word-number" it holds (else
#                                 what it said) + "."
#   "say WORD K" (anywhere)       "Reply WORD." and K - 1 frames of " ok"
#   "run COMMAND"                 a call of bash with that command
#   "ask"                         a call of AskUserQuestion
#   "mcp SERVER TOOL"             a call of mcp_call_tool
#   anything else                 "Hello world"
# Every frame waits the delay first.
# ---------------------------------------------------------------------------------------------


def fake_model_reply(body):
    messages = body.get("messages") or []
    if not messages:
        return {"text": ["Hello", " world"]}
    last = messages[-1]
    content = last.get("content")
    if isinstance(content, list):
        content = "".join(part.get("text", "") for part in content if isinstance(part, dict))
    text = content or ""
    if last.get("role") == "tool":
        try:
            parsed = json.loads(text)
            if isinstance(parsed, dict) and isinstance(parsed.get("content"), str):
                text = parsed["content"]
        except ValueError:
            pass
        tag = re.search(r"[a-z]+-[0-9]+", text)
        return {"text": ["The tool said: ", tag.group(0) if tag else text.strip()[:200], "."]}
    words = text.split()
    said = re.search(r"(?:^|\s)say (\S+) ([0-9]+)", text)  # a group member reads it inside its context
    if said:
        return {"text": ["Reply ", said.group(1), "."] + [" ok"] * max(0, int(said.group(2)) - 1)}
    if text.startswith("run "):
        return {"tool": "bash", "arguments": {"command": text[4:]}}
    if text.strip() == "ask":
        question = {"id": "colour", "header": "颜色", "question": "Which colour?", "multiSelect": False,
                    "options": [{"label": "red"}, {"label": "blue"}]}
        return {"tool": "AskUserQuestion", "arguments": {"questions": [question]}}
    if text.startswith("mcp ") and len(words) >= 3:
        return {"tool": "mcp_call_tool", "arguments": {"server": words[1], "tool": words[2], "arguments": {}}}
    return {"text": ["Hello", " world"]}


def fake_model_main(delay):
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

    active = [0]
    lock = threading.Lock()

    def chunk(delta, finish=None):
        return {"id": "chatcmpl-fake", "object": "chat.completion.chunk", "model": "fake-model",
                "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def send_json(self, status, value):
            data = json.dumps(value).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if self.path.endswith("/active-streams"):
                with lock:
                    return self.send_json(200, {"active": active[0]})
            if self.path.endswith("/models"):
                return self.send_json(200, {"object": "list", "data": [{"id": "fake-model", "object": "model"}]})
            self.send_json(404, {"error": {"message": "not found"}})

        def do_POST(self):
            data = self.rfile.read(int(self.headers.get("Content-Length") or 0))
            if not self.path.endswith("/chat/completions"):
                return self.send_json(404, {"error": {"message": "not found"}})
            try:
                body = json.loads(data)
            except ValueError:
                return self.send_json(400, {"error": {"message": "the body is not JSON"}})
            reply = fake_model_reply(body)
            if reply.get("tool"):
                call = {"index": 0, "id": "call_fake_%d" % time.monotonic_ns(), "type": "function",
                        "function": {"name": reply["tool"], "arguments": json.dumps(reply["arguments"])}}
                frames = [chunk({"role": "assistant", "tool_calls": [call]}), chunk({}, "tool_calls")]
                message = {"role": "assistant", "content": None, "tool_calls": [call]}
                finish = "tool_calls"
            else:
                frames = [chunk({"role": "assistant", "content": ""})]
                frames += [chunk({"content": piece}) for piece in reply["text"]] + [chunk({}, "stop")]
                message = {"role": "assistant", "content": "".join(reply["text"])}
                finish = "stop"
            if not body.get("stream"):
                return self.send_json(200, {"id": "chatcmpl-fake", "object": "chat.completion", "model": "fake-model",
                                            "choices": [{"index": 0, "message": message, "finish_reason": finish}]})
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            with lock:
                active[0] += 1
            try:
                for frame in frames + ["[DONE]"]:
                    time.sleep(delay)
                    text = frame if isinstance(frame, str) else json.dumps(frame)
                    payload = ("data: %s\n\n" % text).encode()
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(payload), payload))
                    self.wfile.flush()
                self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()
            except OSError:
                pass
            finally:
                with lock:
                    active[0] -= 1

    class Listener(ThreadingHTTPServer):
        daemon_threads = True
        request_queue_size = 1024

        def handle_error(self, request, client_address):
            pass  # a client that left

    server = Listener(("127.0.0.1", 0), Handler)
    print("fake model: http://127.0.0.1:%d/v1" % server.server_address[1], flush=True)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    server.serve_forever()


class FakeModel:
    def __init__(self, delay):
        self.process = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--fake-model", str(delay)],
                                        stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        line = self.process.stdout.readline().decode()
        if "http://" not in line:
            raise AssertionError("the fake model did not start: %r" % line)
        self.base_url = line[line.index("http://"):].strip()

    def active_streams(self):
        """Completions the fake model is streaming now."""
        host = self.base_url.split("//")[1].split("/")[0]
        status, body = call(int(host.split(":")[1]), "GET", "/v1/active-streams")
        return body.get("active", 0) if status == 200 and isinstance(body, dict) else 0

    def stop(self):
        self.process.terminate()
        self.process.wait()


# ---------------------------------------------------------------------------------------------
# Requests: one connection each (Connection: close), so that no idle connection holds a thread
# of the server when its threads are counted.
# ---------------------------------------------------------------------------------------------


def call(port, method, path, body=None, token="", timeout=REQUEST_TIMEOUT):
    """(status, parsed body); a connection that fails answers (599, why)."""
    return request(port, method, path, body, token, timeout)


class Stream:
    """A streamed turn: POST .../messages/stream (or another stream route), read event by event."""

    def __init__(self, port, token, session_id, text, timeout=REQUEST_TIMEOUT, path=None):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        self.events = []
        self.status = 599
        self.failure = ""
        self.response = None
        try:
            self.conn.request("POST", path or "/api/agent/sessions/%s/messages/stream" % session_id,
                              body=json.dumps({"message": text}).encode(),
                              headers={"Host": "127.0.0.1:%d" % port, "Content-Type": "application/json",
                                       "Authorization": "Bearer " + token, "Connection": "close"})
            self.response = self.conn.getresponse()
            self.status = self.response.status
        except (http.client.HTTPException, OSError) as e:
            self.failure = "%s: %s" % (type(e).__name__, e)

    def next_event(self):
        """The next event, or None at the end of the stream (or on a failure)."""
        if self.response is None or self.status != 200:
            return None
        try:
            while True:
                line = self.response.readline()
                if not line:
                    return None
                line = line.decode(errors="replace").strip()
                if line.startswith("data:"):
                    try:
                        event = json.loads(line[5:].strip())
                    except ValueError:
                        continue
                    self.events.append(event)
                    return event
        except (http.client.HTTPException, OSError) as e:
            self.failure = "%s: %s" % (type(e).__name__, e)
            return None

    def read_until(self, wanted, limit):
        """Reads until an event for which wanted(event) holds; whether one came within limit s."""
        end = time.monotonic() + limit
        if self.conn.sock is not None:
            self.conn.sock.settimeout(limit)
        while time.monotonic() < end:
            event = self.next_event()
            if event is None:
                return False
            if wanted(event):
                return True
        return False

    def read_all(self):
        while self.next_event() is not None:
            pass
        return self.events

    def types(self):
        return [e.get("type") for e in self.events]

    def close(self):
        """The client leaves."""
        try:
            if self.conn.sock is not None:
                self.conn.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.conn.close()


def add_model(server, fake):
    status, body = call(server.port, "POST", "/api/agent/providers", {
        "name": "Fake", "base_url": fake.base_url, "api_key": "sk-fake", "provider_type": "openai-compatible",
        "is_default": True, "is_enabled": True,
        "models": [{"name": "Fake model", "model_id": "fake-model", "is_default": True}]}, server.token)
    if status != 200:
        raise AssertionError("the provider was not made: %s %s" % (status, str(body)[:300]))


def new_session(port, token, name, permission_mode="bypassPermissions", runtime=None):
    body = {"name": name, "config": {"permission_mode": permission_mode}}
    if runtime:
        body["runtime"] = runtime
    status, body = call(port, "POST", "/api/agent/sessions", body, token)
    sid = find_key(body, "session_id") if 200 <= status < 300 else None
    if not sid:
        raise AssertionError("the session was not made: %s %s" % (status, str(body)[:300]))
    return str(sid)


def new_user(server, n):
    """A fresh user and a token of theirs: (user id, token)."""
    password = "Passw0rd%d" % n
    status, body = call(server.port, "POST", "/api/users",
                        fill(CREATE_BODIES["/api/users"], n) | {"password": password}, server.token)
    uid = find_key(body, "id") if 200 <= status < 300 else None
    if uid is None:
        raise AssertionError("the user was not made: %s %s" % (status, str(body)[:300]))
    status, body = call(server.port, "POST", "/api/auth/login", {"username": "sweep%d" % n, "password": password})
    if status != 200:
        raise AssertionError("the user could not sign in: %s %s" % (status, str(body)[:300]))
    return int(uid), body["access_token"]


def messages_of(port, token, sid):
    status, body = call(port, "GET", "/api/agent/sessions/%s/messages?limit=200" % sid, token=token)
    if status != 200 or not isinstance(body, dict):
        return None
    return body.get("messages") or []


def replied(messages, marker):
    return any(m.get("role") == "assistant" and marker in json.dumps(m, ensure_ascii=False) for m in messages)


# ---------------------------------------------------------------------------------------------
# What the server process holds.
# ---------------------------------------------------------------------------------------------


def thread_count(pid):
    try:
        return len(os.listdir("/proc/%d/task" % pid))
    except OSError:
        return 0


def parents():
    """Every live process: pid -> parent pid."""
    out = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z":
            out[int(entry)] = int(fields[1])
    return out


def descendants(pid):
    table = parents()
    found, queue = set(), [pid]
    while queue:
        p = queue.pop()
        for child, parent in table.items():
            if parent == p and child not in found:
                found.add(child)
                queue.append(child)
    return found


def alive(pids):
    table = parents()
    return {p for p in pids if p in table}


def wait_for(condition, limit, step=0.05):
    end = time.monotonic() + limit
    while True:
        if condition():
            return True
        if time.monotonic() >= end:
            return False
        time.sleep(step)


def kill_pids(pids):
    for p in alive(pids):
        try:
            os.kill(p, signal.SIGKILL)
        except OSError:
            pass


def database_of(server):
    found = glob.glob(os.path.join(server.data, "**", "sqlite.db"), recursive=True)
    return found[0] if found else None


def query(db_path, sql, args=()):
    """One value from the server's database (read beside the running server, or after it)."""
    if not db_path or not os.path.exists(db_path):
        return 0
    conn = sqlite3.connect("file:%s?mode=ro" % db_path, uri=True, timeout=30)
    try:
        return conn.execute(sql, args).fetchone()[0] or 0
    finally:
        conn.close()


def last_message_id(db_path):
    return query(db_path, "SELECT max(id) FROM agent_messages")


def orphan_rows(db_path, session_id, after_id=None):
    """Rows a session has that its owner cannot have written: every message row of a session
    that is gone, and, past after_id (the newest message when the user went away), the messages
    written since."""
    if not session_id:
        return 0
    gone = not query(db_path, "SELECT count(*) FROM agent_sessions WHERE session_id = ?", (session_id,))
    if gone:
        return (query(db_path, "SELECT count(*) FROM agent_messages WHERE session_id = ?", (session_id,)) +
                query(db_path, "SELECT count(*) FROM agent_session_last_messages WHERE session_id = ?", (session_id,)))
    if after_id is None:
        return 0
    return query(db_path, "SELECT count(*) FROM agent_messages WHERE session_id = ? AND id > ?", (session_id, after_id))


def stop_server(server, limit=SIGTERM_SECONDS):
    """SIGTERM, then SIGKILL past the limit (and the children it left); seconds it took or None."""
    process = server.process
    if process is None or process.poll() is not None:
        return 0.0
    children = descendants(process.pid)
    began = time.monotonic()
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=limit)
        took = time.monotonic() - began
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        took = None
    kill_pids(children)
    return took


def new_server(binary, work, fake, path_first=None):
    """A server with the fake model as its provider; path_first goes before PATH in its
    environment (the fake agent's folder)."""
    server = Server(binary, tempfile.mkdtemp(prefix="server-", dir=work))
    saved = os.environ.get("PATH", "")
    if path_first:
        os.environ["PATH"] = path_first + os.pathsep + saved
    try:
        server.start()
    finally:
        os.environ["PATH"] = saved
    add_model(server, fake)
    return server


def agent_bin(work):
    """A folder holding the fake agent under the command of its profile."""
    folder = os.path.join(work, "agent-bin")
    if not os.path.isdir(folder):
        os.makedirs(folder)
        script = os.path.join(folder, "sweep_acp.py")
        with open(script, "w") as f:
            f.write(ACP_SCRIPT)
        command = os.path.join(folder, ACP_COMMAND)
        with open(command, "w") as f:
            f.write("#!/bin/sh\nexec '%s' '%s' \"$@\"\n" % (sys.executable, script))
        os.chmod(command, 0o755)
    return folder


# ---------------------------------------------------------------------------------------------
# (a) The crowd
# ---------------------------------------------------------------------------------------------

# The creates of the crowd: local records only (nothing that connects out, starts a turn or
# changes which provider answers).
CROWD_CREATES = ["/api/agent/sessions", "/api/agent/memories", "/api/agent/roles", "/api/agent/md2word/templates",
                 "/api/agent/mcp-servers", "/api/dictionary/types", "/api/departments", "/api/permissions",
                 "/api/roles", "/api/users", "/api/agent/recharge/admin/plans"]

# Where each create's record is read back: a GET of the record, else the list it is in.
RECORD_PATHS = {"/api/agent/sessions": "/api/agent/sessions/%s", "/api/dictionary/types": "/api/dictionary/types/%s",
                "/api/departments": "/api/departments/%s", "/api/permissions": "/api/permissions/%s",
                "/api/roles": "/api/roles/%s", "/api/users": "/api/users/%s"}
ID_KEYS = {"/api/agent/sessions": "session_id", "/api/agent/roles": "role_id",
           "/api/agent/md2word/templates": "template_id"}


class Row:
    def __init__(self, kind, n):
        self.kind, self.n = kind, n
        self.lost = self.server_errors = self.error_done = 0
        self.note = ""


def record_id(kind, body):
    key = ID_KEYS.get(kind)
    rid = find_key(body, key) if key else None
    if rid is None:
        rid = find_key(body, "id")
    return None if rid is None else str(rid)


def listed_ids(server, kind):
    """The ids a list shows, every page of it."""
    ids, offset = set(), 0
    while True:
        path = kind + ("?limit=500&offset=%d" % offset if kind == "/api/agent/memories" else "")
        status, body = call(server.port, "GET", path, token=server.token)
        if status != 200:
            return None
        items = listed(body)
        for item in items:
            for key in (ID_KEYS.get(kind), "id"):
                if key and item.get(key) is not None:
                    ids.add(str(item[key]))
        if kind != "/api/agent/memories" or len(items) < 500:
            return ids
        offset += 500


def stored_ids(server, kind, ids):
    """Which of ids are stored."""
    if kind in RECORD_PATHS:
        return {rid for rid in ids if call(server.port, "GET", RECORD_PATHS[kind] % rid, token=server.token)[0] == 200}
    return ids & (listed_ids(server, kind) or set())


def crowd(binary, work, n, fake, verbose):
    server = new_server(binary, work, fake)
    rows = []
    try:
        sessions = [new_session(server.port, server.token, "crowd %d" % i) for i in range(n)]
        texts = ["run echo crowd-%d" % i if i % 2 else "say crowd-%d 8" % i for i in range(n)]
        markers = ["said: crowd-%d." % i if i % 2 else "Reply crowd-%d." % i for i in range(n)]
        jobs = [("turn", i) for i in range(n)] + [(kind, j) for kind in CROWD_CREATES for j in range(n)]
        results = [None] * len(jobs)
        gate = threading.Barrier(len(jobs))

        def run(index):
            kind, i = jobs[index]
            try:
                gate.wait(timeout=120)
            except threading.BrokenBarrierError:
                pass
            if kind == "turn":
                stream = Stream(server.port, server.token, sessions[i], texts[i])
                stream.read_all()
                stream.close()
                results[index] = (stream.status, stream.events, stream.failure)
            else:
                results[index] = call(server.port, "POST", kind, fill(CREATE_BODIES[kind], 700000 + n * 1000 + i),
                                      server.token)

        threading.stack_size(256 * 1024)
        threads = [threading.Thread(target=run, args=(k,), daemon=True) for k in range(len(jobs))]
        began = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=max(1.0, 2 * REQUEST_TIMEOUT - (time.monotonic() - began)))
        if verbose:
            print("  crowd N=%d: %d requests in %.1f s" % (n, len(jobs), time.monotonic() - began), flush=True)

        turns = Row("streamed turn", n)
        unfinished = 0
        for (kind, i), result in zip(jobs, results):
            if kind != "turn":
                continue
            status, events, failure = result or (599, [], "no answer")
            types = [e.get("type") for e in events]
            turns.server_errors += status >= 500
            if "error" in types and types and types[-1] == "done":
                turns.error_done += 1
                if verbose:
                    print("  turn %d: error %s, then done" % (i, [e.get("message") for e in events
                                                                  if e.get("type") == "error"][:1]))
            if not types or types[-1] != "done":
                unfinished += 1
            stored = messages_of(server.port, server.token, sessions[i])
            if stored is None or not replied(stored, markers[i]):
                turns.lost += 1
                if verbose:
                    print("  turn %d: reply not stored (answer %s %s, events %s)" % (i, status, failure, types[-4:]))
        turns.note = "%d streams did not end with done" % unfinished if unfinished else ""
        rows.append(turns)

        for kind in CROWD_CREATES:
            row = Row("POST " + kind, n)
            acknowledged = {}
            for (k, i), result in zip(jobs, results):
                if k != kind:
                    continue
                status, body = result or (599, "no answer")
                row.server_errors += status >= 500
                if verbose and status >= 500:
                    print("  %s %d: %s %s" % (kind, i, status, str(body)[:160]))
                if 200 <= status < 300:
                    rid = record_id(kind, body)
                    if rid is None:
                        row.note = "an acknowledged create named no id"
                        row.lost += 1
                    else:
                        acknowledged[rid] = i
            missing = set(acknowledged) - stored_ids(server, kind, set(acknowledged))
            row.lost += len(missing)
            if verbose:
                for rid in sorted(missing):
                    print("  %s %d: acknowledged as %s, not stored" % (kind, acknowledged[rid], rid))
            refused = sum(1 for (k, _), r in zip(jobs, results) if k == kind and r and 400 <= r[0] < 500)
            if refused:
                row.note = (row.note + "; " if row.note else "") + "%d refused (4xx)" % refused
            rows.append(row)
    finally:
        stop_server(server)
    return rows


# ---------------------------------------------------------------------------------------------
# (b) The owners
# ---------------------------------------------------------------------------------------------

MCP_SCRIPT = r'''
import json, sys, time
for line in sys.stdin:
    line = line.strip()
    if not line:
        continue
    message = json.loads(line)
    mid, method = message.get("id"), message.get("method")
    if mid is None:
        continue
    if method == "initialize":
        result = {"protocolVersion": "2024-11-05", "capabilities": {"tools": {}},
                  "serverInfo": {"name": "sweep", "version": "1"}}
    elif method == "tools/list":
        result = {"tools": [{"name": "slow", "description": "Sleeps", "inputSchema": {"type": "object"}},
                            {"name": "echo", "description": "Echoes", "inputSchema": {"type": "object"}}]}
    elif method == "tools/call":
        if message.get("params", {}).get("name") == "slow":
            time.sleep(30)
        result = {"content": [{"type": "text", "text": "mcp done"}], "isError": False}
    else:
        result = {}
    sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": mid, "result": result}) + "\n")
    sys.stdout.flush()
'''


# A fake external agent speaking ACP on its standard input and output, installed as the
# command of the "acp:opencode" profile: a prompt holding "slow" waits for its cancel (at most
# 30 s), one holding "pause" says " done" 1.5 s after its first words, any other is answered at
# once.
ACP_SCRIPT = r'''
import json, sys, time

if "--version" in sys.argv:
    print("sweep-agent 1.0")
    sys.exit(0)

def send(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()

def messages():
    for line in sys.stdin:
        line = line.strip()
        if line:
            yield json.loads(line)

incoming = messages()
for message in incoming:
    mid, method = message.get("id"), message.get("method")
    if mid is None:
        continue
    params = message.get("params") or {}
    if method == "initialize":
        send({"jsonrpc": "2.0", "id": mid, "result": {"protocolVersion": 1, "agentCapabilities": {},
                                                     "agentInfo": {"name": "sweep", "version": "1"}}})
    elif method == "session/new":
        send({"jsonrpc": "2.0", "id": mid, "result": {"sessionId": "sweep-acp"}})
    elif method == "session/prompt":
        text = json.dumps(params.get("prompt"))
        send({"jsonrpc": "2.0", "method": "session/update", "params": {"sessionId": params.get("sessionId"),
              "update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "ok"}}}})
        reason = "end_turn"
        if "pause" in text:
            time.sleep(1.5)
            send({"jsonrpc": "2.0", "method": "session/update", "params": {"sessionId": params.get("sessionId"),
                  "update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": " done"}}}})
        if "slow" in text:
            reason = "cancelled"
            for other in incoming:
                if other.get("method") == "session/cancel":
                    break
        send({"jsonrpc": "2.0", "id": mid, "result": {"stopReason": reason}})
    else:
        send({"jsonrpc": "2.0", "id": mid, "result": {}})
'''
ACP_RUNTIME = "acp:opencode"
ACP_COMMAND = "opencode"

# A scheduled task due this many minutes after it was made; its owner goes before.
TASK_DELAY_MINUTES = 0.05


class Work:
    """One kind of long work: how it starts, when it runs, and how it ends normally (for warming
    the server up before anything is counted)."""

    def __init__(self, name, text, permission_mode="bypassPermissions", ready="event", quick_text=None, runtime=None):
        self.name, self.text, self.permission_mode = name, text, permission_mode
        self.ready, self.quick_text, self.runtime = ready, quick_text, runtime


WORKS = [
    Work("turn streaming", "say owner 48", ready="delta", quick_text="say warm 2"),
    Work("approval wait", "run echo approved", permission_mode="default", ready="approval",
         quick_text="run echo warm"),
    Work("question wait", "ask", ready="approval", quick_text="ask"),
    Work("command", "run sleep 30", ready="child", quick_text="run sleep 0.1"),
    Work("mcp server", "mcp sweepmcp slow", ready="child", quick_text="mcp sweepmcp echo"),
    Work("export", None, ready="child"),
    Work("external agent", "slow", ready="started", quick_text="hi", runtime=ACP_RUNTIME),
    Work("scheduled task", "say scheduled 2", ready="scheduled"),
]
OWNERS = ["session delete", "user delete", "user disable", "sign-out", "client leaves", "SIGTERM"]


def owners_of(work):
    if work.name == "export":
        return ["client leaves", "user delete", "user disable", "sign-out", "SIGTERM"]
    # An external agent belongs to its session, not to a sign-in: a sign-out ends its turn only.
    if work.name == "external agent":
        return ["session delete", "user delete", "user disable", "SIGTERM"]
    # A task fires whoever is signed in, and a stopped server fires none.
    if work.name == "scheduled task":
        return ["session delete", "user delete", "user disable"]
    return ["session delete", "user delete", "user disable", "sign-out", "SIGTERM"]


# The short form: every kind of work and every owner, with the waits the server is most likely
# to keep (a wait for an answer under a delete and under SIGTERM).
SHORT_CASES = [("turn streaming", "session delete"), ("approval wait", "session delete"),
               ("approval wait", "SIGTERM"), ("question wait", "user disable"),
               ("command", "user delete"), ("command", "SIGTERM"), ("mcp server", "sign-out"),
               ("export", "client leaves"), ("external agent", "user delete"),
               ("scheduled task", "user disable")]


class Case:
    def __init__(self, work, owner):
        self.work, self.owner = work, owner
        self.name = "%s / %s" % (work.name, owner)
        self.threads_before = self.threads_after = 0
        self.children_before = self.children_after = 0
        self.orphans = 0
        self.stopped_in = None      # SIGTERM: seconds the server took to end, None past the limit
        self.session_id = None
        self.user_id = None
        self.user_n = 0
        self.failure = ""
        self.ok = False

    @property
    def threads_text(self):
        if self.owner == "SIGTERM":
            ended = "ended %.1fs" % self.stopped_in if self.stopped_in is not None else "still running"
            return "%d -> %s" % (self.threads_before, ended)
        return "%d -> %d" % (self.threads_before, self.threads_after)


class OwnerBench:
    """A server for the owner cases, a fake model beside it, and what each case set up."""

    def __init__(self, binary, work, fake):
        self.binary, self.work, self.fake = binary, work, fake
        self.server = new_server(binary, work, fake, agent_bin(work))
        self.mcp_script = os.path.join(work, "sweep_mcp.py")
        with open(self.mcp_script, "w") as f:
            f.write(MCP_SCRIPT)
        self.counter = 0
        self.started = set()  # processes the server started for the cases, to end at the close

    def fresh_user(self):
        """(user id, token, number): the user signs in again as "sweepNUMBER" / "Passw0rdNUMBER"."""
        self.counter += 1
        n = 900000 + os.getpid() % 1000 * 100 + self.counter
        uid, token = new_user(self.server, n)
        return uid, token, n

    def register_mcp(self, token):
        status, body = call(self.server.port, "POST", "/api/agent/mcp-servers",
                            {"name": "sweepmcp", "server_type": "stdio", "command": sys.executable,
                             "args": json.dumps([self.mcp_script]), "is_enabled": True}, token)
        if not 200 <= status < 300:
            raise AssertionError("the MCP server was not registered: %s %s" % (status, str(body)[:200]))

    def export_body(self, session_id):
        paragraphs = "\n\n".join("## Part %d\n\n%s" % (i, "Sweep text, long enough to keep the office "
                                                           "program busy for a while. " * 20) for i in range(400))
        return {"title": "sweep", "markdown": paragraphs, "format": "word", "session_id": session_id}

    def start_work(self, work, token, session_id):
        """Starts the work; answers (stream or export thread, whether it runs)."""
        pid = self.server.process.pid
        before = descendants(pid)
        if work.name == "export":
            holder = {}

            def export():
                conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=REQUEST_TIMEOUT)
                holder["conn"] = conn
                try:
                    conn.request("POST", "/api/agent/md2word/export", body=json.dumps(self.export_body(session_id)),
                                 headers={"Content-Type": "application/json", "Authorization": "Bearer " + token,
                                          "Connection": "close", "Host": "127.0.0.1:%d" % self.server.port})
                    holder["status"] = conn.getresponse().status
                except (http.client.HTTPException, OSError) as e:
                    holder["status"] = str(e)
                finally:
                    conn.close()

            thread = threading.Thread(target=export, daemon=True)
            thread.start()
            runs = wait_for(lambda: descendants(pid) - before, 30)
            return (thread, holder), runs
        if work.ready == "scheduled":
            status, body = call(self.server.port, "POST", "/api/agent/sessions/%s/scheduled-tasks" % session_id,
                                {"trigger_message": work.text, "delay_minutes": TASK_DELAY_MINUTES}, token)
            return time.monotonic() + TASK_DELAY_MINUTES * 60, status == 200
        stream = Stream(self.server.port, token, session_id, work.text)
        if work.ready == "delta":
            runs = stream.read_until(lambda e: e.get("type") in ("message_delta", "text_delta") and
                                     "ok" in str(e.get("delta")), 30)
        elif work.ready == "approval":
            runs = stream.read_until(lambda e: e.get("type") == "tool_approval_required", 30)
        elif work.ready == "started":
            runs = stream.read_until(lambda e: e.get("type") == "runtime_started", 30)
        else:
            runs = wait_for(lambda: descendants(pid) - before, 30)
        return stream, runs

    def warm_up(self, works, verbose):
        """Each kind of work once, to its normal end: pools a first run fills are full before
        anything is counted."""
        uid, token, _ = self.fresh_user()
        self.register_mcp(token)
        for work in works:
            began = time.monotonic()
            if work.name == "export":
                if os.path.exists(SOFFICE):
                    status, _ = call(self.server.port, "POST", "/api/agent/md2word/export",
                                     {"title": "warm", "markdown": "# warm\n\ntext", "format": "word"}, token)
                    if verbose:
                        print("  warm-up export: %.1f s, %s" % (time.monotonic() - began, status), flush=True)
                continue
            if work.quick_text is None:
                continue
            sid = new_session(self.server.port, token, "warm " + work.name, work.permission_mode, work.runtime)
            stream = Stream(self.server.port, token, sid, work.quick_text)
            if work.ready == "approval":
                stream.read_until(lambda e: e.get("type") == "tool_approval_required", 30)
                answer = {"approved": True}
                if work.name == "question wait":
                    answer["answers"] = {"colour": "red"}
                call(self.server.port, "POST", "/api/agent/sessions/%s/tool-approval" % sid, answer, token)
            stream.read_all()
            stream.close()
            if verbose:
                print("  warm-up %s: %.1f s, %s" % (work.name, time.monotonic() - began, stream.types()[-3:]),
                      flush=True)
        time.sleep(1)

    def remove_owner(self, case, token, handle):
        port, admin = self.server.port, self.server.token
        if case.owner == "session delete":
            return call(port, "DELETE", "/api/agent/sessions/%s" % case.session_id, token=token)
        if case.owner == "user delete":
            return call(port, "DELETE", "/api/users/%d" % case.user_id, token=admin)
        if case.owner == "user disable":
            return call(port, "PUT", "/api/users/%d" % case.user_id, {"is_active": False}, admin)
        if case.owner == "sign-out":
            return call(port, "POST", "/api/auth/logout", token=token)
        if case.owner == "client leaves":
            thread, holder = handle
            conn = holder.get("conn")
            if conn is not None and conn.sock is not None:
                try:
                    conn.sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            return 200, None
        raise AssertionError("no such owner: " + case.owner)

    def still_generating(self, case, reenable):
        """Whether the user's run is still on, asked as the user (signed in again; a disabled user
        is enabled again first, once the time to stop has passed)."""
        port = self.server.port
        if reenable:
            call(port, "PUT", "/api/users/%d" % case.user_id, {"is_active": True}, self.server.token)
        status, body = call(port, "POST", "/api/auth/login",
                            {"username": "sweep%d" % case.user_n, "password": "Passw0rd%d" % case.user_n})
        if status != 200:
            return False
        token = body["access_token"]
        status, body = call(port, "GET", "/api/agent/sessions/%s/generation-status" % case.session_id, token=token)
        generating = status == 200 and isinstance(body, dict) and bool(body.get("is_generating"))
        status, body = call(port, "GET", "/api/agent/sessions/%s/pending-approval" % case.session_id, token=token)
        return generating or (status == 200 and isinstance(body, dict) and bool(body.get("pending")))

    def run(self, case, verbose):
        """A case on this bench's server (every owner but SIGTERM)."""
        pid = self.server.process.pid
        db_path = database_of(self.server)
        case.user_id, token, case.user_n = self.fresh_user()
        case.session_id = new_session(self.server.port, token, "owner " + case.name, case.work.permission_mode,
                                      case.work.runtime)
        if case.work.name == "mcp server":
            self.register_mcp(token)
        # A wait holds a thread and nothing else, and the I/O loop keeps idle threads for a while:
        # where no other sign of the run is left to ask (its session or user is gone), threads
        # are counted once the idle ones have ended.
        floor = case.work.ready == "approval" and case.owner in ("session delete", "user delete")
        case.threads_before = quiet_threads(pid, still=IDLE_THREAD_SECONDS if floor else 2.0)
        earlier = descendants(pid)
        case.children_before = len(earlier)
        handle, runs = self.start_work(case.work, token, case.session_id)
        mine = descendants(pid) - earlier
        self.started |= mine
        problems = [] if runs else ["the work did not start"]
        # The client leaves (the export's client stays, unless leaving is what is tried).
        if isinstance(handle, Stream):
            handle.close()
        newest = last_message_id(db_path)
        status, body = self.remove_owner(case, token, handle)
        if not 200 <= status < 300:
            problems.append("removing the owner answered %s %s" % (status, str(body)[:120]))
        streams = case.work.name == "turn streaming"
        wait_for(lambda: thread_count(pid) <= case.threads_before and not alive(mine) and
                 (not streams or self.fake.active_streams() == 0), SETTLE_SECONDS)
        case.threads_after = thread_count(pid)
        if floor or case.threads_after > case.threads_before:
            # A thread the run took from the loop may be one that merely waits to end idle.
            time.sleep(max(0.0, SETTLE_SECONDS - 1.0))
            case.threads_after = quiet_threads(pid, still=IDLE_THREAD_SECONDS)
        case.children_after = len(alive(earlier)) + len(alive(mine))
        if case.threads_after > case.threads_before:
            problems.append("threads stay")
        if alive(mine):
            problems.append("its processes run on")
        if streams and self.fake.active_streams():
            problems.append("the model streams on")
        scheduled = case.work.ready == "scheduled"
        if case.owner in ("sign-out", "user disable") and case.work.name != "export" and not scheduled and \
                self.still_generating(case, case.owner == "user disable"):
            problems.append("the run goes on")
        if scheduled:
            # Past the task's time and a tick or two: it has fired by now if it ever does.
            time.sleep(max(0.0, handle - time.monotonic()) + 2.5)
            if case.owner == "user disable" and orphan_rows(db_path, case.session_id, newest):
                problems.append("the task fired for a disabled owner")
        if case.owner in ("session delete", "user delete"):
            # A reply that was not stopped is stored when the model ends it.
            if streams:
                wait_for(lambda: self.fake.active_streams() == 0, 20)
                time.sleep(0.5)
            case.orphans = orphan_rows(db_path, case.session_id, newest if case.owner == "user delete" else None)
        case.failure = ", ".join(problems)
        case.ok = not problems and case.orphans == 0
        if verbose:
            print("  %s: threads %s, children %d -> %d, orphan rows %d (%s)" % (
                case.name, case.threads_text, case.children_before, case.children_after, case.orphans,
                case.failure or "ok"), flush=True)

    def close(self):
        took = stop_server(self.server)
        kill_pids(self.started)
        return took


def quiet_threads(pid, still=2.0, limit=30.0):
    """The server's thread count once it has held still for a while: the I/O loop's idle
    threads end some seconds after their last handler."""
    end = time.monotonic() + limit
    last, since = thread_count(pid), time.monotonic()
    while time.monotonic() < end and time.monotonic() - since < still:
        time.sleep(0.1)
        now = thread_count(pid)
        if now != last:
            last, since = now, time.monotonic()
    return last


def run_sigterm(binary, work_dir, fake, case, verbose):
    """A case on a server of its own, which the case ends."""
    bench = OwnerBench(binary, work_dir, fake)
    server = bench.server
    pid = server.process.pid
    mine = set()
    problems = []
    try:
        case.user_id, token, case.user_n = bench.fresh_user()
        case.session_id = new_session(server.port, token, "owner " + case.name, case.work.permission_mode,
                                      case.work.runtime)
        if case.work.name == "mcp server":
            bench.register_mcp(token)
        case.threads_before = quiet_threads(pid)
        earlier = descendants(pid)
        case.children_before = len(earlier)
        handle, runs = bench.start_work(case.work, token, case.session_id)
        if not runs:
            problems.append("the work did not start")
        if isinstance(handle, Stream):
            handle.close()
        mine = descendants(pid)
        case.stopped_in = stop_within(server.process, SIGTERM_SECONDS)
        if case.stopped_in is None:
            problems.append("the server runs on")
        wait_for(lambda: not alive(mine), SETTLE_SECONDS)
        case.children_after = len(alive(mine))
        if alive(mine):
            problems.append("its processes outlive the server")
    finally:
        if server.process.poll() is None:
            server.process.kill()
            server.process.wait()
        kill_pids(mine)
    case.orphans = orphan_rows(database_of(server), case.session_id)
    case.failure = ", ".join(problems)
    case.ok = not problems and case.orphans == 0
    if verbose:
        print("  %s: threads %s, children %d -> %d (%s)" % (case.name, case.threads_text, case.children_before,
                                                            case.children_after, case.failure or "ok"), flush=True)


def stop_within(process, limit):
    began = time.monotonic()
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=limit)
        return time.monotonic() - began
    except subprocess.TimeoutExpired:
        return None


def owner_cases(short, only):
    cases = []
    for work in WORKS:
        if work.name == "export" and not os.path.exists(SOFFICE):
            continue
        for owner in owners_of(work):
            if short and (work.name, owner) not in SHORT_CASES:
                continue
            case = Case(work, owner)
            if only and not re.search(only, case.name):
                continue
            cases.append(case)
    return cases


def owners(binary, work_dir, fake, short, only, verbose):
    cases = owner_cases(short, only)
    shared = [c for c in cases if c.owner != "SIGTERM"]
    if shared:
        bench = OwnerBench(binary, work_dir, fake)
        try:
            bench.warm_up([w for w in WORKS if any(c.work is w for c in shared)], verbose)
            for case in shared:
                bench.run(case, verbose)
        finally:
            bench.close()
    for case in cases:
        if case.owner == "SIGTERM":
            run_sigterm(binary, work_dir, fake, case, verbose)
    return cases


# ---------------------------------------------------------------------------------------------
# (c) The client leaves while the writer is busy
# ---------------------------------------------------------------------------------------------

# Each kind of work that outlives its request: how it starts, when its client leaves, and what
# it must have stored once it ended (the user's row, the tool's result, the reply or the
# interrupted partial), whatever the client did.
class Leave:
    def __init__(self, name, leave_at, results):
        self.name, self.leave_at, self.results = name, leave_at, results


LEAVES = [
    Leave("built-in turn", "delta", ["user row", "reply"]),
    Leave("built-in turn, tool call", "delta", ["user row", "tool result", "reply"]),
    Leave("approval wait", "approval", ["user row", "tool result", "reply"]),
    Leave("interrupted turn", "delta", ["user row", "interrupted partial"]),
    Leave("group turn", "delta", ["user row", "member's user row", "member's reply", "reply"]),
    Leave("flow message", "delta", ["user row", "reply"]),
    Leave("external agent", "delta", ["user row", "reply"]),
    Leave("export", "child", []),
]
LEAVE_SIZES = [1, 5, 40]
LEAVE_WRITERS = [0, 300]
# The short form: forty built-in turns beside 300 writers, and five of each kind that stores
# through another road (a tool's result after an approval, a group's copy, a flow session, an
# external agent).
SHORT_LEAVES = [("built-in turn", 40, 300), ("approval wait", 5, 300), ("group turn", 5, 300),
                ("flow message", 5, 300), ("external agent", 5, 300)]
SETTLE_LIMIT = 90.0  # seconds the runs get to end once their clients left


class Writers:
    """Other writers: each creates memories one after another until stopped."""

    def __init__(self, server, count):
        self.server, self.count = server, count
        self.stopping = threading.Event()
        self.done = self.server_errors = 0
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self.write, args=(k,), daemon=True) for k in range(count)]

    def write(self, k):
        n = 0
        while not self.stopping.is_set():
            n += 1
            status, _ = call(self.server.port, "POST", "/api/agent/memories",
                             {"content": "writer %d memory %d %s" % (k, n, "x" * 2000)}, self.server.token)
            with self.lock:
                self.done += 1
                self.server_errors += status >= 500

    def __enter__(self):
        for t in self.threads:
            t.start()
        # The line for the writer is long before the first client leaves.
        wait_for(lambda: self.done >= min(self.count, 50), 30)
        return self

    def __exit__(self, *_):
        self.stopping.set()
        for t in self.threads:
            t.join(timeout=REQUEST_TIMEOUT)


class LeaveRow:
    def __init__(self, leave, n, writers):
        self.kind, self.n, self.writers = leave.name, n, writers
        self.expected = self.missing = self.server_errors = 0
        self.note = ""


class LeaveBench:
    """A server for the leaving clients, with a member role for group and flow turns."""

    def __init__(self, binary, work, fake):
        self.server = new_server(binary, work, fake, agent_bin(work))
        self.db = database_of(self.server)
        self.counter = 0
        self.flows = {}
        status, body = call(self.server.port, "POST", "/api/agent/roles",
                            {"name": "Sweeper", "prompt": "You answer."}, self.server.token)
        self.role_id = find_key(body, "role_id") if status == 200 else None
        if not self.role_id:
            raise AssertionError("the member role was not made: %s %s" % (status, str(body)[:200]))

    def fresh(self):
        self.counter += 1
        return self.counter

    def group(self, i):
        status, body = call(self.server.port, "POST", "/api/agent/sessions/group",
                            {"name": "leave group %d" % i, "role_ids": [self.role_id]}, self.server.token)
        sid = find_key(body, "session_id") if status == 200 else None
        if not sid:
            raise AssertionError("the group was not made: %s %s" % (status, str(body)[:200]))
        return str(sid)

    def prepare(self, leave, n):
        """Per unit of work: (session to store into, stream path or None, text, marker)."""
        port, token = self.server.port, self.server.token
        units = []
        for _ in range(n):
            i = self.fresh()
            word = "leave-%d" % i
            if leave.name == "built-in turn":
                units.append((new_session(port, token, word), None, "say %s 12" % word, "Reply %s." % word))
            elif leave.name == "interrupted turn":  # the partial holds what came before the interrupt
                units.append((new_session(port, token, word), None, "say %s 40" % word, "Reply"))
            elif leave.name == "built-in turn, tool call":
                units.append((new_session(port, token, word), None, "run echo %s" % word, "said: %s." % word))
            elif leave.name == "approval wait":
                units.append((new_session(port, token, word, "default"), None, "run echo %s" % word,
                              "said: %s." % word))
            elif leave.name == "group turn":
                units.append((self.group(i), None, "@{Sweeper} say %s 12" % word, "Reply %s." % word))
            elif leave.name == "flow message":
                group = self.group(i)
                units.append((group, "/api/agent/sessions/%s/flow/%s/messages/stream" % (group, self.role_id),
                              "say %s 12" % word, "Reply %s." % word))
            elif leave.name == "external agent":
                units.append((new_session(port, token, word, runtime=ACP_RUNTIME), None, "pause %s" % word,
                              " done"))
            else:
                units.append((None, None, word, None))
        return units

    def start_export(self, word):
        """An export whose client stays until it is told to leave: its connection."""
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=REQUEST_TIMEOUT)
        paragraphs = "\n\n".join("## %s %d\n\n%s" % (word, k, "Sweep text for the office program. " * 20)
                                 for k in range(200))
        try:
            conn.request("POST", "/api/agent/md2word/export",
                         body=json.dumps({"title": word, "markdown": paragraphs, "format": "word"}),
                         headers={"Content-Type": "application/json", "Authorization": "Bearer " + self.server.token,
                                  "Connection": "close", "Host": "127.0.0.1:%d" % self.server.port})
        except (http.client.HTTPException, OSError):
            pass
        return conn

    def leave(self, leave, unit, outcome):
        """Starts one unit, leaves at its moment; outcome gets what the client saw."""
        session_id, path, text, _ = unit
        if leave.name == "export":
            conn = self.start_export(text)
            time.sleep(1.0)
            outcome["left"] = True
            if conn.sock is not None:
                try:
                    conn.sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            conn.close()
            return
        stream = Stream(self.server.port, self.server.token, session_id, text, path=path)
        if leave.leave_at == "approval":
            outcome["left"] = stream.read_until(lambda e: e.get("type") == "tool_approval_required", 60)
            outcome["approval"] = next((e.get("approval_id") for e in stream.events
                                        if e.get("type") == "tool_approval_required"), None)
        else:
            outcome["left"] = stream.read_until(lambda e: str(e.get("type", "")).endswith("_delta"), 60)
        outcome["status"] = stream.status
        stream.close()  # the tab is closed
        if leave.name == "approval wait" and outcome.get("approval"):
            outcome["answered"] = call(self.server.port, "POST", "/api/agent/sessions/%s/tool-approval" % session_id,
                                       {"approved": True, "approval_id": outcome["approval"]},
                                       self.server.token)[0]
        if leave.name == "interrupted turn":
            outcome["answered"] = call(self.server.port, "POST", "/api/agent/sessions/%s/interrupt" % session_id,
                                       token=self.server.token)[0]

    def rows_of(self, session_id):
        """(role, status, content) of a session's messages, oldest first."""
        if not session_id or not self.db:
            return []
        conn = sqlite3.connect("file:%s?mode=ro" % self.db, uri=True, timeout=30)
        try:
            return conn.execute("SELECT role, status, content_json FROM agent_messages WHERE session_id = ? "
                                "ORDER BY id", (session_id,)).fetchall()
        finally:
            conn.close()

    def flow_of(self, group):
        """The member's flow session of a group, once its turn made it."""
        if group not in self.flows:
            status, body = call(self.server.port, "GET",
                                "/api/agent/sessions/%s/flow/%s/messages" % (group, self.role_id),
                                token=self.server.token)
            flow = body.get("session_id") if status == 200 and isinstance(body, dict) else None
            if not flow:
                return None
            self.flows[group] = flow
        return self.flows[group]

    def stored(self, leave, unit):
        """The results the unit stored, by name."""
        session_id, _, text, marker = unit
        word = re.search(r"leave-[0-9]+", text).group(0)
        found = set()

        def check(rows, user_name, reply_name, partial=False):
            if any(role == "user" and word in content for role, _, content in rows):
                found.add(user_name)
            for role, status, content in rows:
                if role != "assistant" or marker not in content:
                    continue
                if partial and status == "interrupted":
                    found.add("interrupted partial")
                if not partial and status == "completed":
                    found.add(reply_name)
                    if '"tool_result"' in content:
                        found.add("tool result")

        if leave.name == "group turn":
            check(self.rows_of(session_id), "user row", "reply")
            check(self.rows_of(self.flow_of(session_id)), "member's user row", "member's reply")
        elif leave.name == "flow message":
            check(self.rows_of(self.flow_of(session_id)), "user row", "reply")
        elif leave.name == "interrupted turn":
            rows = self.rows_of(session_id)
            check(rows, "user row", "reply", partial=True)
        else:
            check(self.rows_of(session_id), "user row", "reply")
        return found

    def run(self, leave, n, writers, verbose):
        row = LeaveRow(leave, n, writers)
        units = self.prepare(leave, n)
        row.expected = len(leave.results) * n
        pid = self.server.process.pid
        before = descendants(pid)
        outcomes = [dict() for _ in units]
        gate = threading.Barrier(len(units))

        def one(k):
            try:
                gate.wait(timeout=60)
            except threading.BrokenBarrierError:
                pass
            self.leave(leave, units[k], outcomes[k])

        threading.stack_size(256 * 1024)
        with Writers(self.server, writers) as crowd_of_writers:
            clients = [threading.Thread(target=one, args=(k,), daemon=True) for k in range(len(units))]
            for t in clients:
                t.start()
            for t in clients:
                t.join(timeout=REQUEST_TIMEOUT)
            # The runs go on beside the writers until each stored all it must (or the limit).
            everything = set(leave.results)
            wait_for(lambda: all(self.stored(leave, u) >= everything for u in units) and
                     (leave.name != "export" or not (descendants(pid) - before)), SETTLE_LIMIT, step=0.5)
        row.server_errors = crowd_of_writers.server_errors
        row.server_errors += sum(1 for o in outcomes if o.get("status", 200) >= 500 or o.get("answered", 200) >= 500)
        for k, unit in enumerate(units):
            missing = [r for r in leave.results if r not in self.stored(leave, unit)]
            row.missing += len(missing)
            if verbose and missing:
                print("  %s #%d: missing %s (client left: %s)" % (leave.name, k, ", ".join(missing),
                                                                  outcomes[k].get("left")), flush=True)
        not_left = sum(1 for o in outcomes if not o.get("left"))
        notes = []
        if not_left:
            notes.append("%d clients saw nothing to leave at" % not_left)
            row.missing += not_left * len(leave.results)
        if leave.name == "export":
            staying = descendants(pid) - before
            row.missing += len(staying)
            notes.append("follows its request: stores nothing%s" % (
                ", %d processes stay" % len(staying) if staying else ", its processes end"))
            kill_pids(staying)
        row.note = "; ".join(notes)
        if verbose:
            print("  %s N=%d writers=%d: %d of %d results missing, %d writes (%d 5xx)" % (
                leave.name, n, writers, row.missing, row.expected, crowd_of_writers.done,
                crowd_of_writers.server_errors), flush=True)
        return row

    def close(self):
        stop_server(self.server)


def leave_cases(short, only):
    cases = []
    for leave in LEAVES:
        if leave.name == "export" and not os.path.exists(SOFFICE):
            continue
        for n in LEAVE_SIZES:
            for writers in LEAVE_WRITERS:
                if short and (leave.name, n, writers) not in SHORT_LEAVES:
                    continue
                if only and not re.search(only, "leave %s N=%d writers=%d" % (leave.name, n, writers)):
                    continue
                cases.append((leave, n, writers))
    return cases


def leaving(binary, work_dir, fake, short, only, verbose):
    cases = leave_cases(short, only)
    if not cases:
        return []
    bench = LeaveBench(binary, work_dir, fake)
    try:
        return [bench.run(leave, n, writers, verbose) for leave, n, writers in cases]
    finally:
        bench.close()


# ---------------------------------------------------------------------------------------------


def print_crowd(rows):
    width = max([len(r.kind) for r in rows] + [4])
    print("%-*s  %4s  %5s  %4s  %14s  %s" % (width, "kind", "N", "lost", "5xx", "error-but-done", "note"))
    for r in rows:
        print("%-*s  %4d  %5d  %4d  %14d  %s" % (width, r.kind, r.n, r.lost, r.server_errors, r.error_done, r.note))
    return sum(r.lost + r.server_errors + r.error_done for r in rows)


def print_leaves(rows):
    width = max([len(r.kind) for r in rows] + [4])
    print("%-*s  %4s  %7s  %8s  %7s  %4s  %s" % (width, "work", "N", "writers", "expected", "missing", "5xx",
                                                 "note"))
    for r in rows:
        print("%-*s  %4d  %7d  %8d  %7d  %4d  %s" % (width, r.kind, r.n, r.writers, r.expected, r.missing,
                                                      r.server_errors, r.note))
    return sum(r.missing + r.server_errors for r in rows)


def print_owners(cases):
    print("%-14s  %-14s  %-20s  %-10s  %11s  %-4s  %s" % ("owner removed", "work", "threads before/after",
                                                          "children", "orphan rows", "", "note"))
    for c in cases:
        print("%-14s  %-14s  %-20s  %-10s  %11d  %-4s  %s" % (
            c.owner, c.work.name, c.threads_text, "%d -> %d" % (c.children_before, c.children_after), c.orphans,
            "pass" if c.ok else "FAIL", c.failure))
    return sum(not c.ok for c in cases)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--fake-model":
        return fake_model_main(float(sys.argv[2]))
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--n", type=int, action="append", help="the crowd's size (repeatable)")
    parser.add_argument("--short", action="store_true", help="N = 50 and one case of each work and owner")
    parser.add_argument("--only", default="", help="a regular expression the parts and cases must match")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    sizes = args.n or ([50] if args.short else [50, 200])
    work_dir = tempfile.mkdtemp(prefix="orv-crowd-")
    fake = FakeModel(FRAME_DELAY)
    findings = 0
    try:
        rows = []
        for n in sizes:
            if args.only and not re.search(args.only, "crowd N=%d" % n):
                continue
            rows += crowd(args.server, work_dir, n, fake, args.verbose)
        if rows:
            print("(a) crowd: streamed turns and creates at once, the fake model streaming a frame per %.2f s"
                  % FRAME_DELAY)
            findings += print_crowd(rows)
            print()
        cases = owners(args.server, work_dir, fake, args.short, args.only, args.verbose)
        if cases:
            print("(b) owners: work whose owner goes away while it runs (threads and children back within %.0f s, a "
                  "thread that ends idle given %.0f s more; SIGTERM ends the server within %.0f s)"
                  % (SETTLE_SECONDS, IDLE_THREAD_SECONDS, SIGTERM_SECONDS))
            findings += print_owners(cases)
            print()
        leaves = leaving(args.server, work_dir, fake, args.short, args.only, args.verbose)
        if leaves:
            print("(c) the client leaves while the writer is busy: N runs at once whose clients leave at their "
                  "first delta (an approval's at its question), beside other writers; the results each must "
                  "store that are missing")
            findings += print_leaves(leaves)
    finally:
        fake.stop()
        shutil.rmtree(work_dir, ignore_errors=True)
    print("findings: %d" % findings)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
