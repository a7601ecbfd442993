#!/usr/bin/env python3
"""The stored-data sweep: what every operation of /openapi.json and the model's main tools cost
as what is stored grows, the request staying the same.

A base data folder is made once on a running server: one record of each kind through the API
(the schema sweep's creates), a turn in a session, a memory with tags, a scheduled task, an MCP
server. The server stops; for every size N a copy of that folder gets N records of each chosen
kind cloned beside the base ones with SQL (and N files where a kind is files), a server starts
over it and every operation is sent with the same valid request: once alone, then twelve at
once. Each measure records the server's CPU (its threads' run time from /proc, nanoseconds),
the growth of its peak resident memory (VmHWM, reset before) and the answer's bytes; the
server's start is shown too (not judged: it begins background work over every stored folder).

A finding: an operation whose CPU for one request grows more than 3x from the smallest N to the
largest while its answer does not grow alike (cost bounded by the answer), past a floor; or
twelve at once whose peak memory grows with what is stored beyond what their answers hold.
Each finding is then given the kinds that cause it: the operation measured again with only one
kind stored, at the smallest and largest N.

Two more axes follow the operations (each skipped with 0 or "" as its option):

The count and scan axis: the answers that carry a total, a count per day or a search (a memory
page with its total, a message page of one session, the heatmap, the message days, a message
search that finds nothing and one that finds one message), each over a data folder holding N
messages in one session and N memories (spread over thirty days), measured per request (the
least CPU of five) against its answer's size. A finding: CPU growing past 3x from the smallest N
to the largest while the answer does not grow alike.

The file axis: a store of about S MB of messages in twenty sessions; half of the sessions
deleted through the API; the database file and its -wal measured before, after an idle minute
(or once below the goal and settled) and after a restart. A finding: file plus -wal above 60 % of before once the minute has passed.

  stored_sweep.py --server PATH --fake-model PATH [options]
    --sizes 1000,4000,16000   the sizes (--long adds 50000)
    --count-sizes 1000,32000  the count axis' N (--long: 4000,200000; "" skips it)
    --file-mb 48              the file axis' store in MB (--long: 1024; 0 skips it)
    --kinds a,b               only these kinds (default: all; --list-kinds names them)
    --only REGEX              operations ("METHOD /path") and tools ("tool NAME") matching REGEX
    --skip REGEX              not those matching REGEX
    --clients 12              requests at once in the crowded measure (0: none)
    --each-kind               every kind on a server of its own at every size (slow), instead
                              of all kinds together and the findings' kinds found after
    --rows 40                 rows of the table beside the findings (0: every row)
    --cpu-floor 0.010         seconds of one request at the largest N below which no CPU is judged
    --out FILE                every measure as a JSON line
Runs in a network namespace of its own where the machine allows one (only loopback).
Prints the table (kind, N, operation, CPU ms alone and per request of the crowd, answer bytes,
peak MB of the crowd) and a last line "findings: N"; the exit status is 1 on a finding.
"""
import argparse
import json
import os
import re
import shutil
import sqlite3
import sys
import tempfile
import threading
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))
import schema_sweep as sweep  # noqa: E402
import server_harness  # noqa: E402
from server_process import PASSWORD, move_to_free_port, stop  # noqa: E402

SIZES = [1000, 4000, 16000]
LONG_SIZE = 50000
COUNT_SIZES = [1000, 32000]
LONG_COUNT_SIZES = [4000, 200000]
FILE_MB = 48
LONG_FILE_MB = 1024
FILE_KEPT = 0.60  # file plus -wal after deleting half and an idle minute, at most this share of before
IDLE_SECONDS = 60
CPU_RATIO = 3.0  # smallest N to largest: more than this, beyond the answer's own growth
CPU_FLOOR = 0.010  # seconds of one request at the largest N below which nothing is judged
MEM_FLOOR = 24.0  # MB of the crowd's peak growth beyond its answers below which nothing is judged
ANSWER_COPIES = 4  # the bytes a request may hold per byte it answers (rows, JSON, the send buffer)
REPEATS = 3  # a suspect measure is taken again; the least counts
TURN_TIMEOUT = 30

# Operations the sweep never sends: they end its sign-in, stop the server or leave the machine
# (the schema sweep's list), or cost what outside programs cost.
LEFT_OUT = re.compile(
    sweep.NEVER.pattern[:-2] + r"|POST /api/agent/runtimes/detect|POST /api/agent/.*open-folder)$")
# Answers that count every stored record of a kind: their CPU follows what they count (read from
# an index), so only their memory is judged.
COUNTS = {
    "GET /api/agent/memories/heatmap": "each day's messages and memories of the year",
    # Tags are matched on each of the owner's memories' stored tags (no table of tags yet): the
    # scan reads the tag column only, never a content, so its memory stays judged.
    "GET /api/agent/memories?tags=t1": "the owner's memories' tags, matched one by one",
}
# Requests beyond the document's required parameters: filters that a stored kind makes costly.
EXTRA_GETS = [
    "/api/agent/memories?tags=t1",
    "/api/agent/memories?search=sweep",
    "/api/agent/sessions?search=sweep",
]
# The model's main tools and their arguments; a tool not named here is called with the
# required members its schema declares.
TOOL_ARGS = {
    "list_dir": {"path": "."},
    "read_file": {"path": "a.md"},
    "write_file": {"path": "b.md", "content": "b"},
    "edit_file": {"path": "a.md", "old_string": "a", "new_string": "a"},
    "glob_search": {"pattern": "*.md"},
    "grep_search": {"pattern": "a"},
    "bash": {"command": "true"},
}
# Tools that wait for the user or leave the machine: a turn with them measures nothing stored.
TOOLS_LEFT_OUT = re.compile(r"^(AskUserQuestion|web_fetch|web_search|.*browser.*|.*install.*|spawn_.*|"
                            r"run_external_agent|delegate.*)$")


# --- what the server costs ----------------------------------------------------------------------


def cpu_seconds(pid):
    """The run time of every thread of the process (nanosecond counts from schedstat), beside
    the tick count of the whole process that also holds the threads that have ended."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return total / 1e9, ticks


def status_mb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


class Meter:
    """CPU and peak memory of one server process across a piece of work."""

    def __init__(self, pid):
        self.pid = pid

    def cpu(self):
        return cpu_seconds(self.pid)

    def settle(self, quiet=0.015, limit=20.0):
        """Waits until the server's CPU stops moving: work a request left running counts for it."""
        end = time.time() + limit
        last = self.cpu()[0]
        while time.time() < end:
            time.sleep(quiet)
            now = self.cpu()[0]
            if now - last < 0.0005:
                return
            last = now

    def run(self, work):
        """(what work() answered, CPU seconds, peak MB growth over the resident memory before)."""
        self.settle()
        with open(f"/proc/{self.pid}/clear_refs", "w") as f:
            f.write("5")
        before_mb = status_mb(self.pid, "VmRSS")
        fine, ticks = self.cpu()
        begun = time.time()
        result = work()
        self.seconds = time.time() - begun
        self.settle()
        fine_after, ticks_after = self.cpu()
        # Threads that ended during the work took their run time with them; the ticks hold it.
        used = fine_after - fine
        if (ticks_after - ticks) - used > 0.02:
            used = ticks_after - ticks
        return result, used, max(0.0, status_mb(self.pid, "VmHWM") - before_mb)


# --- the kinds of stored records ----------------------------------------------------------------


def unique_columns(db, table):
    out = set()
    for index in db.execute(f'PRAGMA index_list("{table}")'):
        if index[2]:
            out.update(row[2] for row in db.execute(f'PRAGMA index_info("{index[1]}")'))
    return out


def clone(db, table, where, n, vary=None):
    """n copies of the last row of table that matches where, each unique column made new
    (vary: column -> function(i, value) for columns whose form matters). Answers the new ids."""
    vary = vary or {}
    columns = [row[1] for row in db.execute(f'PRAGMA table_info("{table}")')]
    proto = db.execute(f'SELECT * FROM "{table}" WHERE {where} ORDER BY rowid DESC LIMIT 1').fetchone()
    if proto is None:
        raise RuntimeError(f"no row of {table} where {where} to clone")
    unique = unique_columns(db, table) - {"id"}
    first = db.execute(f'SELECT coalesce(max(rowid), 0) FROM "{table}"').fetchone()[0] + 1
    rows = []
    for i in range(n):
        row = list(proto)
        for c, name in enumerate(columns):
            if name == "id":
                row[c] = first + i
            elif name in vary:
                row[c] = vary[name](i, row[c])
            elif name in unique and isinstance(row[c], str):
                row[c] = f"{row[c][:40]}-{i}"
        rows.append(row)
    marks = ",".join("?" * len(columns))
    db.executemany(f'INSERT INTO "{table}" VALUES ({marks})', rows)
    return list(range(first, first + n))


def words(size, seed=""):
    text = (seed + " stored words of a year of use ") * (size // 30 + 1)
    return text[:size]


def seed_sessions(db, static, base, n):
    def workspace(i, _):
        return f"9{i:016d}"
    clone(db, "agent_sessions", f"session_id = '{base['session_id']}'", n,
          {"session_id": lambda i, _: str(uuid.uuid4()), "workspace_dir": workspace,
           "name": lambda i, _: f"stored session {i}", "is_primary": lambda i, _: 0})
    for i in range(n):
        os.makedirs(os.path.join(static, "agent", "workspaces", workspace(i, None)))


def seed_messages(db, static, base, n):
    sid = base["session_id"]
    clone(db, "agent_messages", f"session_id = '{sid}'", n, {"message_id": lambda i, _: str(uuid.uuid4())})
    db.execute("UPDATE agent_sessions SET message_count = message_count + ? WHERE session_id = ?", (n, sid))


def seed_memories(db, static, base, n):
    ids = clone(db, "agent_memory_entries", f"id = {base['memory_id']}", n,
                {"content": lambda i, _: words(200, f"memory {i}"), "tags_json": lambda i, _: '["old"]'})
    db.executemany("INSERT INTO agent_memory_tags (memory_id, tag) VALUES (?, 'old')", [(i,) for i in ids])


def seed_memory_bytes(db, static, base, n):
    """Twenty memories of n * 64 bytes each (1,280 KB in all at 1,000): the size of what is
    stored grows, not the count."""
    ids = clone(db, "agent_memory_entries", f"id = {base['memory_id']}", 20,
                {"content": lambda i, _: words(n * 64, f"large {i}"), "tags_json": lambda i, _: '["big"]'})
    db.executemany("INSERT INTO agent_memory_tags (memory_id, tag) VALUES (?, 'big')", [(i,) for i in ids])


def seed_roles(db, static, base, n):
    clone(db, "agent_roles", f"role_id = '{base['role_id']}'", n,
          {"role_id": lambda i, _: f"role_{9000000000000000000 + i}", "name": lambda i, _: f"stored role {i}"})


def seed_skills(db, static, base, n):
    root = os.path.join(static, "agent", "skills")
    for i in range(n):
        folder = os.path.join(root, f"stored-skill-{i}")
        os.makedirs(folder)
        with open(os.path.join(folder, "SKILL.md"), "w") as f:
            f.write(f"---\nname: stored-skill-{i}\ndescription: a skill stored {i}\nversion: 1.0.0\n---\n\n"
                    + words(400) + "\n")


def seed_knowledge(db, static, base, n):
    root = os.path.join(static, "agent", "knowledge", "users", str(base["user_id"]), "stored")
    os.makedirs(root)
    for i in range(n):
        with open(os.path.join(root, f"note-{i}.md"), "w") as f:
            f.write(words(300, f"note {i}"))


def seed_mcp_servers(db, static, base, n):
    clone(db, "agent_mcp_servers", f"id = {base['mcp_server_id']}", n,
          {"name": lambda i, _: f"stored-mcp-{i}", "is_enabled": lambda i, _: 0})


def seed_providers(db, static, base, n):
    """n models: n / 16 providers of 16 models each."""
    (provider,) = db.execute("SELECT provider_id FROM agent_model_configs WHERE model_id = 'fake-model'").fetchone()
    providers = clone(db, "agent_model_providers", f"id = {provider}", max(1, n // 16),
                      {"name": lambda i, _: f"stored provider {i}", "is_default": lambda i, _: 0})
    proto = f"provider_id = {provider}"
    for p in providers:
        clone(db, "agent_model_configs", proto, 16,
              {"provider_id": lambda i, _, p=p: p, "model_id": lambda i, _, p=p: f"stored-model-{p}-{i}",
               "name": lambda i, _: f"stored model {i}", "is_default": lambda i, _: 0})


def seed_dictionary(db, static, base, n):
    clone(db, "dictionary_items", "1 = 1", n, {"label": lambda i, _: f"stored item {i}",
                                              "value": lambda i, _: f"stored-{i}"})


def seed_users(db, static, base, n):
    clone(db, "users", f"id = {base['other_user_id']}", n,
          {"username": lambda i, _: f"stored{i}", "email": lambda i, _: f"stored{i}@example.com"})


def seed_lan_contacts(db, static, base, n):
    now = "2026-01-01 00:00:00"
    db.execute("INSERT INTO lan_contacts (owner_user_id, node_id, display_name, trust_state, direction, endpoint,"
               " created_at, updated_at) VALUES (?, 'ab', 'stored', 'trusted', 'outbound', '127.0.0.1:9', ?, ?)",
               (base["user_id"], now, now))
    clone(db, "lan_contacts", "node_id = 'ab'", n, {"node_id": lambda i, _: f"{i:064x}",
                                                    "display_name": lambda i, _: f"contact {i}"})


def seed_tasks(db, static, base, n):
    clone(db, "agent_scheduled_tasks", f"id = {base['agent_task_id']}", n)
    clone(db, "scheduled_tasks", "1 = 1", n, {"code": lambda i, _: f"stored_task_{i}",
                                             "is_enabled": lambda i, _: 0})


KINDS = {
    "sessions": seed_sessions, "messages": seed_messages, "memories": seed_memories,
    "memory-bytes": seed_memory_bytes, "roles": seed_roles, "skills": seed_skills, "knowledge": seed_knowledge,
    "mcp-servers": seed_mcp_servers, "providers": seed_providers, "dictionary": seed_dictionary,
    "users": seed_users, "lan-contacts": seed_lan_contacts, "tasks": seed_tasks,
}


# --- servers over data folders --------------------------------------------------------------------


class Running:
    """A server over a data folder, signed in as its administrator; its start measured."""

    def __init__(self, binary, work, data):
        self.work = work
        self.log = os.path.join(work, "server.log")
        move_to_free_port(data)
        # The schema sweep's server, over a folder that has its settings already: it puts
        # stand-ins for the external agents' commands first on the PATH.
        holder = sweep.Server.__new__(sweep.Server)
        holder.binary, holder.work, holder.data, holder.log_path = binary, work, data, self.log
        begun = time.time()
        holder.start()
        self.process = holder.process
        self.port = holder.port
        self.meter = Meter(self.process.pid)
        self.meter.settle()
        self.start_cpu = self.meter.cpu()[1]
        self.start_seconds = time.time() - begun
        self.token = sweep.sign_in(self.port, "admin", PASSWORD)

    def client(self):
        return sweep.Client(self.port, self.token)

    def alive(self):
        return self.process.poll() is None

    def stop(self):
        stop(self.process)


def make_base(binary, fake_port, work):
    """The base data folder and what the measures need of it: the document, the ids of its
    records, the tools the model was offered."""
    # The schema sweep's settings: loopback, no LAN announcements, outside services on a closed port.
    holder = sweep.Server(binary, work, fake_port)
    holder.start()
    try:
        admin = sweep.Client(holder.port, sweep.sign_in(holder.port, "admin", PASSWORD))
        status, _, doc = admin.call("GET", "/openapi.json")
        if status != 200:
            raise RuntimeError(f"no API document: {status}")
        status, _, _ = admin.call("POST", "/api/agent/providers", {
            "name": "Fake endpoint", "base_url": f"http://127.0.0.1:{fake_port}/v1", "api_key": "sk-fake",
            "provider_type": "openai-compatible", "is_default": True, "is_enabled": True,
            "models": [{"name": "Fake model", "model_id": "fake-model", "is_default": True}]})
        if status != 200:
            raise RuntimeError(f"the provider was not made: {status}")
        s = sweep.Sweep(doc, holder.port, False, None)
        ids = {}
        s.make_records(admin, "admin", ids)
        s.read_all(admin, "admin", ids)
        sid = ids[("/api/agent/sessions", "session_id")]
        admin.raw("POST", f"/api/agent/sessions/{sid}/messages/stream", json.dumps({"message": "hello"}).encode())
        admin.close()
        admin.call("POST", f"/api/agent/sessions/{sid}/workspace/file-create", {"path": "a.md", "content": "a"})
        _, _, memory = admin.call("POST", "/api/agent/memories", {"content": "tagged", "tags": ["t1"]})
        _, _, task = admin.call("POST", f"/api/agent/sessions/{sid}/scheduled-tasks",
                                {"trigger_message": "x", "trigger_type": "cron", "cron_expression": "0 0 1 1 *"})
        _, _, mcp = admin.call("POST", "/api/agent/mcp-servers", {"name": "base-mcp", "server_type": "stdio",
                                                                 "command": "true", "is_enabled": False})
        _, _, me = admin.call("GET", "/api/auth/me")
        tools = fake_tools(fake_port)
    finally:
        stop(holder.process)
    base = {
        "session_id": sid, "memory_id": sweep.find_key(memory, "id"), "role_id": ids[("/api/agent/roles", "role_id")],
        "agent_task_id": sweep.find_key(task, "id"), "mcp_server_id": sweep.find_key(mcp, "id"),
        "user_id": sweep.find_key(me, "id") or 1,
        "other_user_id": ids[("/api/users", "user_id")],
    }
    missing = [k for k, v in base.items() if v is None]
    if missing:
        raise RuntimeError(f"the base records were not all made: {missing}")
    return doc, ids, base, tools


def fake_tools(fake_port):
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", fake_port, timeout=10)
    conn.request("GET", "/v1/last-tools")
    return json.loads(conn.getresponse().read() or b"[]")


def stored_copy(base_data, work, kinds, n, base):
    """A copy of the base data folder with n records of each kind."""
    data = os.path.join(work, "data")
    shutil.copytree(base_data, data, symlinks=True)
    static = os.path.join(data, "TobrinAI", "static")
    db = sqlite3.connect(os.path.join(static, "sqlite.db"))
    try:
        with db:
            for kind in kinds:
                KINDS[kind](db, static, base, n)
    finally:
        db.close()
    return data


# --- the requests ------------------------------------------------------------------------------


class Request:
    """One request built once for every server: an operation or a tool, with a way to send it
    from a client (a fresh body number for each of a crowd)."""

    def __init__(self, name, send):
        self.name, self.send = name, send


def answered(raw):
    """(status, answer bytes) of a client's raw answer."""
    status, _, text = raw
    return status, len(text)


def operation_requests(doc, ids, only):
    s = sweep.Sweep(doc, 0, False, None)
    order = {"GET": 0, "PUT": 1, "PATCH": 1, "POST": 2, "DELETE": 4}
    ops = [op for op in s.ops if not LEFT_OUT.match(op.name) and op.events is None
           and (only is None or only.search(op.name))]
    ops.sort(key=lambda op: (order[op.method], -len(op.params) if op.method == "DELETE" else 0, op.path))
    out = []
    for op in ops:
        url = s.url(op, ids)
        if url is None:
            continue

        def send(client, n, op=op, url=url):
            body = sweep.body_for(s.v, op, n) if op.takes_json else None
            status, _, text = client.raw(op.method, url, None if body is None else json.dumps(body).encode())
            return status, len(text)
        out.append((order[op.method], Request(op.name, send)))
    for url in EXTRA_GETS:
        name = "GET " + url
        if only is None or only.search(name):
            out.append((0, Request(name, lambda client, n, url=url: answered(client.raw("GET", url)))))
    return out


def tool_arguments(tool):
    fn = tool.get("function") or {}
    name = fn.get("name", "")
    if name in TOOL_ARGS:
        return TOOL_ARGS[name]
    v = sweep.Validator({})
    schema = fn.get("parameters") or {}
    args = {}
    for member in schema.get("required", []):
        value = sweep.sample(v, member, (schema.get("properties") or {}).get(member, {}), 1)
        if value is not None:
            args[member] = value
    return args


def tool_requests(tools, scratch, only):
    out = []
    for tool in tools:
        name = (tool.get("function") or {}).get("name")
        if not name or TOOLS_LEFT_OUT.match(name) or (only is not None and not only.search("tool " + name)):
            continue
        path = os.path.join(scratch, f"{name}.json")
        with open(path, "w") as f:
            json.dump(tool_arguments(tool), f)

        def send(client, n, name=name, path=path):
            status, _, session = client.call("POST", "/api/agent/sessions",
                                             sweep.fill(sweep.CREATE_BODIES["/api/agent/sessions"], n))
            if status != 200:
                return status, 0
            status, _, text = client.raw("POST", f"/api/agent/sessions/{session['session_id']}/messages/stream",
                                         json.dumps({"message": f"call {name} {path}"}).encode(), timeout=TURN_TIMEOUT)
            client.close()
            return status, len(text)
        out.append((3, Request("tool " + name, send)))
    return out


# --- measures ------------------------------------------------------------------------------------


class Counter:
    def __init__(self):
        self.n, self.lock = 100000, threading.Lock()

    def next(self):
        with self.lock:
            self.n += 1
            return self.n


def measure_one(server, request, counter):
    client = server.client()
    (status, size), cpu, _ = server.meter.run(lambda: request.send(client, counter.next()))
    client.close()
    return status, size, cpu


def measure_crowd(server, request, counter, clients):
    results = [None] * clients
    numbers = [counter.next() for _ in range(clients)]

    def crowd():
        def one(i):
            c = server.client()
            results[i] = request.send(c, numbers[i])
            c.close()
        threads = [threading.Thread(target=one, args=(i,)) for i in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return results

    _, cpu, peak = server.meter.run(crowd)
    statuses = sorted({r[0] for r in results if r})
    answer = max((r[1] for r in results if r), default=0)
    return statuses, answer, cpu / clients, peak


def measure_all(server, requests, counter, clients, kinds, n):
    rows = []
    for _, request in sorted(requests, key=lambda r: r[0]):
        if not server.alive():
            rows.append({"kinds": kinds, "n": n, "op": request.name, "died": True})
            break
        status, size, cpu = measure_one(server, request, counter)
        row = {"kinds": kinds, "n": n, "op": request.name, "status": status, "bytes": size, "cpu": cpu,
               "seconds": server.meter.seconds}
        if clients:
            statuses, crowd_bytes, crowd_cpu, peak = measure_crowd(server, request, counter, clients)
            row.update(crowd_status=statuses, crowd_bytes=crowd_bytes, crowd_cpu=crowd_cpu, peak=peak,
                       crowd_seconds=server.meter.seconds)
        rows.append(row)
    rows.append({"kinds": kinds, "n": n, "op": "start", "status": 0, "bytes": 0, "cpu": server.start_cpu})
    return rows


def remeasure(server, requests, rows, counter, clients):
    """Measures again the requests whose rows look like findings against `small` rows; the
    least cost counts. rows: op -> row (changed in place)."""
    by_name = {r.name: r for _, r in requests}
    for op, row in rows.items():
        request = by_name.get(op)
        if request is None or not server.alive():
            continue
        for _ in range(REPEATS - 1):
            _, _, cpu = measure_one(server, request, counter)
            row["cpu"] = min(row["cpu"], cpu)
            if clients and "peak" in row:
                _, _, crowd_cpu, peak = measure_crowd(server, request, counter, clients)
                row["crowd_cpu"] = min(row["crowd_cpu"], crowd_cpu)
                row["peak"] = min(row["peak"], peak)


# --- judging ---------------------------------------------------------------------------------------


def request_cpu(row):
    """The CPU of one request: the least of it alone and a crowd's share, where the crowd was
    answered alike (one measure alone can meet a stray page fault or a timer)."""
    if row.get("crowd_status") == [row.get("status")] and "crowd_cpu" in row:
        return min(row["cpu"], row["crowd_cpu"])
    return row["cpu"]


def judge(small, large):
    """The findings of one operation between its row at the smallest N and at the largest."""
    found = []
    if large.get("died"):
        return ["the server died"]
    if small.get("status") != large.get("status"):
        return []  # another answer: not the same request's cost
    answer_growth = max(1.0, (large["bytes"] + 1024) / (small["bytes"] + 1024))
    before, after = request_cpu(small), request_cpu(large)
    if large["op"] not in COUNTS and large["op"] != "start" and after > CPU_FLOOR and after > CPU_RATIO * answer_growth * max(before, CPU_FLOOR / 10):
        found.append(f"cpu x{after / max(before, 1e-4):.1f} (answer x{answer_growth:.1f})")
    if "peak" in large and "peak" in small and small.get("crowd_status") == large.get("crowd_status"):
        held = ANSWER_COPIES * 12 * large["crowd_bytes"] / (1 << 20)
        extra = large["peak"] - max(small["peak"], held)
        if extra > MEM_FLOOR:
            found.append(f"crowd peak +{extra:.0f} MB")
    return found


def suspects(small_rows, large_rows):
    small = {r["op"]: r for r in small_rows}
    return {r["op"]: r for r in large_rows if r["op"] in small and judge(small[r["op"]], r)}


def findings(rows_by_n):
    ns = sorted(rows_by_n)
    small = {r["op"]: r for r in rows_by_n[ns[0]]}
    out = []
    for r in rows_by_n[ns[-1]]:
        if r["op"] in small:
            found = judge(small[r["op"]], r)
            if found:
                out.append((r["op"], found))
    return out


# --- the table -------------------------------------------------------------------------------------


def print_table(rows, limit, found_ops):
    ns = sorted({r["n"] for r in rows})
    top = {}
    for r in rows:
        if r["n"] == ns[-1]:
            top[r["op"]] = max(r.get("cpu", 0), r.get("crowd_cpu", 0))
    chosen = [op for op in top if op in found_ops]
    rest = sorted((op for op in top if op not in found_ops), key=lambda op: -top[op])
    chosen += rest if limit == 0 else rest[:limit]
    head = f"{'kinds':<14} {'N':>6} {'operation or tool':<62} {'status':>6} {'cpu ms':>8} {'crowd ms':>8} " \
           f"{'answer B':>9} {'peak MB':>8}"
    print(head)
    print("-" * len(head))
    for op in chosen:
        for r in sorted((r for r in rows if r["op"] == op), key=lambda r: r["n"]):
            kinds = r["kinds"] if isinstance(r["kinds"], str) else "+".join(r["kinds"])
            print(f"{kinds[:14]:<14} {r['n']:>6} {op[:62]:<62} {r.get('status', 0):>6} {1000 * r.get('cpu', 0):>8.1f}"
                  f" {1000 * r.get('crowd_cpu', 0):>8.1f} {r.get('bytes', 0):>9} {r.get('peak', 0):>8.1f}"
                  + ("  <- " + "; ".join(found_ops[op]) if op in found_ops and r["n"] == ns[-1] else ""))


# --- main ------------------------------------------------------------------------------------------


def run_at(binary, base_data, work_root, kinds, n, base, requests, counter, clients, check=None):
    work = tempfile.mkdtemp(prefix=f"n{n}-", dir=work_root)
    try:
        data = stored_copy(base_data, work, kinds, n, base)
        server = Running(binary, work, data)
        try:
            rows = measure_all(server, requests, counter, clients, "all" if kinds == list(KINDS) else kinds, n)
            if check is not None:
                remeasure(server, requests, suspects(check, rows), counter, clients)
            return rows
        finally:
            server.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    global CPU_FLOOR
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--server", required=True)
    ap.add_argument("--fake-model", required=True)
    ap.add_argument("--sizes", default=",".join(map(str, SIZES)))
    ap.add_argument("--long", action="store_true")
    ap.add_argument("--kinds", default="")
    ap.add_argument("--only", default="")
    ap.add_argument("--skip", default="")
    ap.add_argument("--clients", type=int, default=12)
    ap.add_argument("--each-kind", action="store_true")
    ap.add_argument("--rows", type=int, default=40)
    ap.add_argument("--cpu-floor", type=float, default=CPU_FLOOR)
    ap.add_argument("--count-sizes", default=None)
    ap.add_argument("--file-mb", type=int, default=None)
    ap.add_argument("--out")
    args = ap.parse_args()

    CPU_FLOOR = args.cpu_floor
    sizes = sorted(int(x) for x in args.sizes.split(","))
    if args.long:
        sizes.append(LONG_SIZE)
    kinds = [k for k in args.kinds.split(",") if k] or list(KINDS)
    unknown = [k for k in kinds if k not in KINDS]
    if unknown:
        ap.error(f"unknown kinds {unknown}; kinds: {', '.join(KINDS)}")
    only = re.compile(args.only) if args.only else None
    server_harness.in_private_network([sys.executable] + sys.argv)
    skip = re.compile(args.skip) if args.skip else None

    began = time.time()
    work_root = tempfile.mkdtemp(prefix="stored-sweep-")
    fake, fake_port = sweep.start_fake_openai(args.fake_model, work_root)
    try:
        base_work = os.path.join(work_root, "base")
        os.makedirs(base_work)
        doc, ids, base, tools = make_base(args.server, fake_port, base_work)
        base_data = os.path.join(base_work, "data")
        scratch = os.path.join(work_root, "tools")
        os.makedirs(scratch)
        requests = [(order, r) for order, r in operation_requests(doc, ids, only) + tool_requests(tools, scratch, only)
                    if skip is None or not skip.search(r.name)]
        print(f"stored sweep: {len(requests)} requests, kinds {', '.join(kinds)}, N {sizes}", flush=True)
        for name, why in COUNTS.items():
            print(f"only memory judged: {name}: counts {why}")
        print("shown, not judged: start (the server's start and the background work it begins, such as the"
              " sweep of leftovers over every stored folder)")
        counter = Counter()
        rows, found = [], []
        groups = [[k] for k in kinds] if args.each_kind else [kinds]
        for group in groups:
            by_n = {}
            for n in sizes:
                by_n[n] = run_at(args.server, base_data, work_root, group, n, base, requests, counter, args.clients,
                                 by_n.get(sizes[0]))
                print(f"  {'+'.join(group) if len(group) < 4 else 'all kinds'} N={n}: {time.time() - began:.0f} s",
                      file=sys.stderr, flush=True)
            rows += [r for n in sizes for r in by_n[n]]
            found += [(group, op, what) for op, what in findings(by_n)]
        causes = {}
        if found and not args.each_kind and len(kinds) > 1:
            causes = attribute(args, base_data, work_root, kinds, sizes, base, requests, counter,
                               sorted({op for _, op, _ in found}))
        if args.out:
            with open(args.out, "w") as f:
                for r in rows:
                    f.write(json.dumps(r) + "\n")
        found_ops = {}
        for _, op, what in found:
            found_ops.setdefault(op, []).extend(what + ([f"stored: {', '.join(causes[op])}"] if causes.get(op) else []))
        print_table(rows, args.rows, found_ops)
        count_sizes = args.count_sizes if args.count_sizes is not None else \
            ",".join(map(str, LONG_COUNT_SIZES if args.long else COUNT_SIZES))
        count_sizes = sorted(int(x) for x in count_sizes.split(",") if x)
        if len(count_sizes) > 1:
            for op, what in count_axis(args.server, base_data, work_root, base, count_sizes, args.cpu_floor):
                found_ops.setdefault(op, []).append(what)
        file_mb = args.file_mb if args.file_mb is not None else (LONG_FILE_MB if args.long else FILE_MB)
        if file_mb > 0:
            for op, what in file_axis(args.server, base_data, work_root, base, file_mb):
                found_ops.setdefault(op, []).append(what)
    finally:
        fake.kill()
        fake.wait()
        shutil.rmtree(work_root, ignore_errors=True)
    for op, what in found_ops.items():
        print(f"finding: {op}: {'; '.join(what)}")
    print(f"stored sweep took {time.time() - began:.0f} s")
    print(f"findings: {len(found_ops)}")
    return 1 if found_ops else 0


# --- the count and scan axis -----------------------------------------------------------------------

DAYS = 30  # what is stored spreads over as many days whatever N is: the answers keep their size
NEEDLE = "needle-found-once"


def spread_times(n, days=DAYS):
    """n stored times, earliest first, over the last `days` days of this year (UTC texts)."""
    now = time.time()
    start = max(now - days * 86400, time.mktime((time.localtime(now).tm_year, 1, 1, 12, 0, 0, 0, 0, -1)))
    step = (now - start) / max(n, 1)
    return [time.strftime("%Y-%m-%d %H:%M:%S+00:00", time.gmtime(start + i * step)) for i in range(n)]


def seed_counted(db, base, n):
    """n messages in the base session (one of them holding NEEDLE) and n memories."""
    sid = base["session_id"]
    at = spread_times(n)
    content = lambda i, _: json.dumps([{"type": "text", "text": words(120, f"counted message {i}")}])
    clone(db, "agent_messages", f"session_id = '{sid}'", n,
          {"message_id": lambda i, _: str(uuid.uuid4()), "content_json": content,
           "created_at": lambda i, _: at[i], "updated_at": lambda i, _: at[i]})
    db.execute("UPDATE agent_messages SET content_json = ? WHERE id = (SELECT MAX(id) FROM agent_messages)",
               (json.dumps([{"type": "text", "text": f"the {NEEDLE} text"}]),))
    db.execute("UPDATE agent_sessions SET message_count = message_count + ? WHERE session_id = ?", (n, sid))
    clone(db, "agent_memory_entries", f"id = {base['memory_id']}", n,
          {"content": lambda i, _: words(120, f"counted memory {i}"), "tags_json": lambda i, _: "[]",
           "memory_date": lambda i, _: at[i], "created_at": lambda i, _: at[i]})


def counted_requests(base):
    sid = base["session_id"]
    return [
        "/api/agent/memories?limit=20",
        f"/api/agent/sessions/{sid}/messages?limit=50",
        "/api/agent/memories/heatmap",
        f"/api/agent/sessions/{sid}/messages/dates",
        f"/api/agent/sessions/{sid}/messages/search?q=nothing-stored-like-this",
        f"/api/agent/sessions/{sid}/messages/search?q={NEEDLE}",
    ]


def count_axis(binary, base_data, work_root, base, sizes, cpu_floor):
    """Each counted answer over N stored records: the least CPU of five requests, and its bytes."""
    measured = {}
    for n in sizes:
        work = tempfile.mkdtemp(prefix=f"count{n}-", dir=work_root)
        try:
            data = os.path.join(work, "data")
            shutil.copytree(base_data, data, symlinks=True)
            db = sqlite3.connect(os.path.join(data, "TobrinAI", "static", "sqlite.db"))
            with db:
                seed_counted(db, base, n)
            db.close()
            server = Running(binary, work, data)
            try:
                for path in counted_requests(base):
                    client = server.client()
                    best, size, status = None, 0, 0
                    for _ in range(5):
                        (status, size), cpu, _ = server.meter.run(lambda: answered(client.raw("GET", path)))
                        best = cpu if best is None else min(best, cpu)
                    client.close()
                    measured[(path, n)] = (status, size, best)
            finally:
                server.stop()
        finally:
            shutil.rmtree(work, ignore_errors=True)
        print(f"  count axis N={n} measured", file=sys.stderr, flush=True)
    found = []
    small, large = sizes[0], sizes[-1]
    print(f"\ncount and scan axis: N messages in one session and N memories over {DAYS} days")
    print(f"{'answer':<72} {'N':>7} {'status':>6} {'cpu ms':>8} {'bytes':>8} {'cpu x':>6}")
    for path in counted_requests(base):
        name = "GET " + path.replace(base["session_id"], "{session_id}")
        for n in sizes:
            status, size, cpu = measured[(path, n)]
            s_status, s_size, s_cpu = measured[(path, small)]
            ratio = cpu / max(s_cpu, cpu_floor / 10)
            print(f"{name[:72]:<72} {n:>7} {status:>6} {1000 * cpu:>8.2f} {size:>8} {ratio:>6.1f}")
        status, size, cpu = measured[(path, large)]
        s_status, s_size, s_cpu = measured[(path, small)]
        growth = max(1.0, (size + 1024) / (s_size + 1024))
        if status != 200 or s_status != 200:
            found.append((name, f"answered {s_status} and {status}"))
        elif cpu > cpu_floor and cpu > CPU_RATIO * growth * max(s_cpu, cpu_floor / 10):
            found.append((name, f"cpu x{cpu / max(s_cpu, 1e-4):.1f} from N={small} to N={large} (answer x{growth:.1f})"))
    return found


# --- the file axis -----------------------------------------------------------------------------------

FILE_SESSIONS = 20


def store_bytes(data):
    static = os.path.join(data, "TobrinAI", "static")
    sizes = []
    for suffix in ("", "-wal"):
        try:
            sizes.append(os.path.getsize(os.path.join(static, "sqlite.db" + suffix)))
        except OSError:
            sizes.append(0)
    return sizes


def seed_file_store(db, static, base, megabytes):
    """FILE_SESSIONS sessions of the user with messages of 20 KB of varied words: about
    `megabytes` MB of messages in all. Answers the new sessions' ids."""
    import random
    rng = random.Random(7)
    vocabulary = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(3, 9)))
                  for _ in range(5000)]
    texts = [" ".join(rng.choice(vocabulary) for _ in range(3000))[:20000] for _ in range(64)]
    per_session = max(1, megabytes * 1000 * 1000 // 20000 // FILE_SESSIONS)
    sessions = []
    for k in range(FILE_SESSIONS):
        sid = str(uuid.uuid4())
        workspace = f"8{k:016d}"
        clone(db, "agent_sessions", f"session_id = '{base['session_id']}'", 1,
              {"session_id": lambda i, _: sid, "workspace_dir": lambda i, _: workspace,
               "name": lambda i, _: f"file session {k}", "is_primary": lambda i, _: 0})
        os.makedirs(os.path.join(static, "agent", "workspaces", workspace), exist_ok=True)
        clone(db, "agent_messages", f"session_id = '{base['session_id']}'", per_session,
              {"message_id": lambda i, _: str(uuid.uuid4()), "session_id": lambda i, _: sid,
               "content_json": lambda i, _: json.dumps([{"type": "text", "text": f"{i} " + texts[i % len(texts)]}])})
        db.commit()
        sessions.append(sid)
    return sessions


def file_axis(binary, base_data, work_root, base, megabytes):
    """The store's file after deleting half of what it holds: before, each second of an idle minute,
    and after a restart."""
    work = tempfile.mkdtemp(prefix="file-", dir=work_root)
    found = []
    try:
        data = os.path.join(work, "data")
        shutil.copytree(base_data, data, symlinks=True)
        static = os.path.join(data, "TobrinAI", "static")
        begun = time.time()
        db = sqlite3.connect(os.path.join(static, "sqlite.db"))
        sessions = seed_file_store(db, static, base, megabytes)
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        db.close()
        print(f"  file axis: {megabytes} MB seeded in {time.time() - begun:.0f} s", file=sys.stderr, flush=True)
        server = Running(binary, work, data)
        try:
            server.meter.settle()
            before = store_bytes(data)
            client = server.client()
            begun = time.time()
            for sid in sessions[: len(sessions) // 2]:
                status, _, text = client.raw("DELETE", f"/api/agent/sessions/{sid}", timeout=600)
                if status != 200:
                    found.append(("file: delete half", f"a session delete answered {status}: {text[:200]}"))
            client.close()
            deleted = store_bytes(data)
            deleting = time.time() - begun
            idle_start = time.time()
            reached, last, still = None, None, 0
            # The idle minute at most: done once below the goal and the sizes stay put for 3 s.
            while time.time() - idle_start < IDLE_SECONDS and still < 3:
                time.sleep(1)
                now = store_bytes(data)
                if reached is None and sum(now) <= FILE_KEPT * sum(before):
                    reached = time.time() - idle_start
                still = still + 1 if reached is not None and now == last else 0
                last = now
            after_idle = store_bytes(data)
        finally:
            server.stop()
        stopped = store_bytes(data)
        server = Running(binary, work, data)
        try:
            server.meter.settle()
            restarted = store_bytes(data)
        finally:
            server.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    mb = lambda pair: f"{pair[0] / 1e6:9.1f} {pair[1] / 1e6:8.1f} {sum(pair) / 1e6:9.1f}"
    print(f"\nfile axis: {megabytes} MB of messages in {FILE_SESSIONS} sessions, half of the sessions deleted "
          f"({deleting:.1f} s)")
    print(f"{'when':<34} {'file MB':>9} {'-wal MB':>8} {'total MB':>9} {'of before':>9}")
    for when, pair in (("before", before), ("right after the deletes", deleted),
                       (f"idle (at most {IDLE_SECONDS} s)", after_idle), ("after the stop", stopped),
                       ("after a restart", restarted)):
        print(f"{when:<34} {mb(pair)} {100 * sum(pair) / max(sum(before), 1):8.0f}%")
    print(f"at most {FILE_KEPT:.0%} of before: " + (f"after {reached:.0f} s idle" if reached is not None else "never"))
    if sum(after_idle) > FILE_KEPT * sum(before):
        found.append(("file: delete half, idle a minute",
                      f"file and -wal {100 * sum(after_idle) / sum(before):.0f}% of before (at most "
                      f"{FILE_KEPT:.0%})"))
    return found


def attribute(args, base_data, work_root, kinds, sizes, base, requests, counter, ops):
    """The kinds whose records alone make each found operation cost more: each kind stored on
    its own at the smallest and largest N, only those operations measured."""
    chosen = [(order, r) for order, r in requests if r.name in ops]
    causes = {}
    for kind in kinds:
        small = run_at(args.server, base_data, work_root, [kind], sizes[0], base, chosen, counter, args.clients)
        large = run_at(args.server, base_data, work_root, [kind], sizes[-1], base, chosen, counter, args.clients, small)
        for op, _ in findings({sizes[0]: small, sizes[-1]: large}):
            causes.setdefault(op, []).append(kind)
    return causes


if __name__ == "__main__":
    sys.exit(main())
