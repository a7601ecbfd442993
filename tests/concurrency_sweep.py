#!/usr/bin/env python3
"""A concurrency sweep over the API: for every operation that updates or deletes a record, as
/openapi.json lists them, the real server gets, over many rounds,

  - an update and a delete of one record at the same moment: a record whose delete answered
    success must stay deleted ("resurrected" counts the rounds where it is back);
  - two updates of one record at the same moment, each changing a different member: when both
    answered success, both changes must be there ("lost" counts the rounds where one is gone);

and no answer may be a 5xx. An operation is tried the way it behaves one request at a time
first: a member whose change does not show is not counted, and an update whose body replaces
the whole record (the second of two updates in a row drops the first's member) has no members
to lose. Prints one table (operation, rounds, resurrected, lost members, 5xx) and exits
non-zero on any finding.

    concurrency_sweep.py ORVANE_SERVER [--rounds 50] [--only REGEX] [--verbose]

Records that no create operation makes get rounds of their own: two skills enabled on one
session at once (both must stay on), a skill's disable beside another's enable, and settings
groups (two PUTs of one group leave one body whole; a PUT beside a DELETE leaves the group gone or
the body whole).

Records are made through the create operation of their collection (POST on the path without its
last parameter) with a body built from the declared schema, or the one of CREATE_BODIES where a
schema alone does not make a valid record.
"""
import argparse
import http.client
import io
import json
import os
import re
import shutil
import sys
import tempfile
import threading
import time
import urllib.parse
import zipfile

from server_process import PASSWORD, decoded, fill, find_key, free_port, port_of, start, stop, write_settings

# Bodies of creates that a schema does not say enough about; "{n}" becomes a fresh number.
CREATE_BODIES = {
    "/api/users": {"username": "sweep{n}", "password": "Passw0rd{n}", "email": "sweep{n}@example.com",
                   "nickname": "sweep {n}", "is_active": True},
    "/api/roles": {"name": "sweep role {n}", "code": "sweep_role_{n}", "description": "d"},
    "/api/departments": {"name": "sweep dept {n}", "code": "sweep_dept_{n}"},
    "/api/permissions": {"name": "sweep perm {n}", "code": "sweep:perm:{n}", "module": "m", "action": "a"},
    "/api/dictionary/types": {"code": "sweep_type_{n}", "name": "sweep type {n}"},
    "/api/scheduled-tasks": {"name": "sweep task {n}", "code": "sweep_task_{n}", "cron_expression": "0 * * * *",
                             "handler": "noop"},
    "/api/agent/memories": {"content": "sweep memory {n}"},
    "/api/agent/roles": {"name": "sweep role {n}", "prompt": "sweep prompt {n}"},
    "/api/agent/sessions": {"name": "sweep session {n}"},
    "/api/agent/md2word/templates": {"name": "sweep template {n}", "css": "p { margin: 0; }"},
    "/api/agent/mcp-servers": {"name": "sweep-mcp-{n}", "server_type": "stdio", "command": "true"},
    "/api/agent/channels": {"name": "sweep channel {n}", "channel_type": "weixin"},
    "/api/agent/providers": {"name": "sweep provider {n}", "base_url": "http://127.0.0.1:9/v1", "api_key": "k{n}"},
    "/api/agent/recharge/admin/plans": {"name": "sweep plan {n}", "amount_yuan": 1, "quota_amount": 1},
    "/api/agent/scheduled-tasks": {"name": "sweep task {n}", "prompt": "p", "trigger_type": "cron",
                                   "cron_expression": "0 0 1 1 *"},
}

# Members of an update whose values are not free texts: the values sent in turn.
MEMBER_VALUES = {
    "PATCH /api/agent/memories/{memory_id}": {"status": ["confirmed", "pending"]},
    "PUT /api/agent/sessions/{session_id}": {"is_pinned": [True, False]},
    "PUT /api/agent/providers/{provider_id}": {"base_url": ["http://127.0.0.1:9/a", "http://127.0.0.1:9/b"]},
    "PUT /api/roles/{role_id}": {"is_active": [False, True]},
    "PUT /api/agent/recharge/admin/plans/{plan_id}": {"quota_amount": [2.5, 3.5], "enabled": [False, True]},
}

# Members an update sends: short texts whose change shows in the record. Others are left alone.
TEXT_MEMBER = re.compile(r"^(name|title|description|content|prompt|css|label|nickname|remark|system_prompt|"
                         r"color|value|code|module|action|extra_data|avatar_url|real_name|phone|voice_id)$")


OUTSIDE_SERVICES = ["remote_platform_url", "wechat_pay_base_url", "skill_market_base_url", "qq_token_base_url",
                    "qq_api_base_url", "wecom_bot_ws_url", "wecom_office_base_url", "weixin_ilink_base_url",
                    "weixin_cdn_base_url", "feishu_open_base_url", "lark_open_base_url", "feishu_accounts_base_url",
                    "lark_accounts_base_url"]


class Server:
    def __init__(self, binary, work):
        self.binary = binary
        self.data = os.path.join(work, "data")
        self.port = free_port()
        # Every outside service points at a closed loopback port: nothing made here reaches out.
        nowhere = "".join("%s = %s://127.0.0.1:9\n" % (key, "ws" if key.endswith("ws_url") else "http")
                          for key in OUTSIDE_SERVICES)
        write_settings(self.data, self.port, nowhere)
        self.log_path = os.path.join(work, "server.log")
        self.process = None
        self.token = ""

    def start(self):
        self.process = start(self.binary, self.data, self.log_path)
        self.port = port_of(self.data)
        status, body = Client(self).call("POST", "/api/auth/login", {"username": "admin", "password": PASSWORD})
        if status != 200:
            raise AssertionError("sign-in failed: %s %s" % (status, body))
        self.token = body["access_token"]

    def stop(self):
        stop(self.process)


class Client:
    """One kept-alive connection, so that two clients' requests leave at the same moment."""

    def __init__(self, server):
        self.server = server
        self.conn = None

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        headers = {"Host": "127.0.0.1:%d" % self.server.port}
        if data is not None:
            headers["Content-Type"] = "application/json"
        if self.server.token:
            headers["Authorization"] = "Bearer " + self.server.token
        for attempt in range(2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=60)
            try:
                self.conn.request(method, path, body=data, headers=headers)
                r = self.conn.getresponse()
                text = r.read().decode(errors="replace")
                if r.getheader("Connection", "").lower() == "close":
                    self.close()
                break
            except (http.client.HTTPException, OSError):
                self.close()
                if attempt == 1:
                    raise
        return r.status, decoded(text)

    def upload(self, path, field, file_name, data):
        """A multipart POST of one file."""
        boundary = "sweep-%d" % time.monotonic_ns()
        body = ("--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n" % (boundary, field, file_name)).encode()
        body += data + ("\r\n--%s--\r\n" % boundary).encode()
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=60)
        try:
            conn.request("POST", path, body=body, headers={
                "Content-Type": "multipart/form-data; boundary=" + boundary,
                "Authorization": "Bearer " + self.server.token})
            r = conn.getresponse()
            text = r.read().decode(errors="replace")
        finally:
            conn.close()
        return r.status, decoded(text)

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


def together(calls):
    """Runs the calls (each a function of a Client) at one moment on their own connections;
    answers their results in order."""
    results = [None] * len(calls)
    start = threading.Barrier(len(calls))

    def run(i, client):
        start.wait()
        try:
            results[i] = calls[i][1](client)
        except (http.client.HTTPException, OSError) as e:
            results[i] = (599, str(e))

    threads = [threading.Thread(target=run, args=(i, client)) for i, (client, _) in enumerate(calls)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def resolve(doc, schema, depth=0):
    while isinstance(schema, dict) and "$ref" in schema and depth < 20:
        schema = doc["components"]["schemas"][schema["$ref"].rsplit("/", 1)[1]]
        depth += 1
    return schema if isinstance(schema, dict) else {}


def body_schema(doc, op):
    content = op.get("requestBody", {}).get("content", {})
    schema = content.get("application/json", {}).get("schema")
    return resolve(doc, schema) if schema else None


def properties(doc, schema):
    props = {}
    for part in schema.get("allOf", []):
        props.update(properties(doc, resolve(doc, part)))
    for name, s in schema.get("properties", {}).items():
        props[name] = resolve(doc, s)
    return props


def schema_type(s):
    t = s.get("type")
    if isinstance(t, list):
        t = next((x for x in t if x != "null"), None)
    if t is None and "anyOf" in s:
        for alt in s["anyOf"]:
            if alt.get("type") not in (None, "null"):
                return schema_type(alt)
    return t


def sample(name, s, n):
    t = schema_type(s)
    if "enum" in s and s["enum"]:
        return s["enum"][0]
    if t == "string":
        if "url" in name:
            return "http://127.0.0.1:9/sweep%d" % n
        if "email" in name:
            return "sweep%d@example.com" % n
        if "password" in name:
            return "Passw0rd%d" % n
        return "sweep %s %d" % (name, n)
    if t == "integer":
        return 1
    if t == "number":
        return 1
    if t == "boolean":
        return True
    if t == "array":
        return []
    if t == "object":
        return {}
    return None


class Collection:
    """The records below one path, such as /api/agent/memories/{memory_id}."""

    def __init__(self, doc, path, param):
        self.doc = doc
        self.path = path
        self.param = param
        self.base = path[: path.rindex("/{")]
        self.ops = doc["paths"].get(path, {})
        self.create = doc["paths"].get(self.base, {}).get("post")
        self.counter = 0
        self.lock = threading.Lock()

    def next_n(self):
        with self.lock:
            self.counter += 1
            return self.counter

    def create_body(self):
        n = self.next_n() * 1000 + os.getpid() % 1000
        if self.base in CREATE_BODIES:
            return fill(CREATE_BODIES[self.base], n)
        schema = body_schema(self.doc, self.create) or {}
        props = properties(self.doc, schema)
        required = set(schema.get("required", []))
        body = {}
        for name, s in props.items():
            if name in required or TEXT_MEMBER.match(name):
                v = sample(name, s, n)
                if v is not None:
                    body[name] = v
        return body

    def make(self, client):
        """A new record: its id, or (None, why)."""
        status, body = client.call("POST", self.base, self.create_body())
        if not 200 <= status < 300:
            return None, "create answered %s %s" % (status, str(body)[:120])
        rid = find_key(body, self.param)
        if rid is None:
            rid = find_key(body, "id")
        if rid is None:
            return None, "create answered no id"
        return str(rid), ""

    def url(self, rid, suffix=""):
        return self.path.replace("{%s}" % self.param, urllib.parse.quote(rid, safe="")) + suffix

    def read(self, client, rid):
        """The record's JSON text, or None when it is gone."""
        if "get" in self.ops:
            status, body = client.call("GET", self.url(rid))
            if status in (404, 400, 410) or (200 <= status < 300 and body is None):
                return None
            return json.dumps(body, ensure_ascii=False)
        status, body = client.call("GET", self.base)
        for item in listed(body):
            if str(item.get(self.param, item.get("id"))) == rid or str(item.get("id")) == rid:
                return json.dumps(item, ensure_ascii=False)
        return None


def listed(body):
    if isinstance(body, list):
        return [x for x in body if isinstance(x, dict)]
    if isinstance(body, dict):
        for key in ("items", "list", "data", "records", "rows", "sessions", "memories", "roles", "templates"):
            if key in body:
                found = listed(body[key])
                if found:
                    return found
    return []


class Finding:
    def __init__(self, name):
        self.name = name
        self.rounds = 0
        self.resurrected = 0
        self.lost = 0
        self.server_errors = 0
        self.note = ""


def update_members(doc, op):
    schema = body_schema(doc, op)
    if schema is None:
        return []
    return [name for name, s in properties(doc, schema).items()
            if TEXT_MEMBER.match(name) and schema_type(s) == "string"]


def shows(client, coll, rid, token):
    text = coll.read(client, rid)
    return text is not None and token in text


def member_value(coll, method, member, n):
    """The value an update sends for member in round n: a fresh text, or one of the member's
    values of MEMBER_VALUES in turn."""
    values = MEMBER_VALUES.get("%s %s" % (method, coll.path), {}).get(member)
    return values[n % len(values)] if values else "sweep-%s-%d" % (member, n)


def shown(text, member, value):
    """Whether a record's JSON text holds the member's value."""
    if text is None:
        return False
    if isinstance(value, str) and value.startswith("sweep-"):
        return value in text
    return '"%s": %s' % (member, json.dumps(value, ensure_ascii=False)) in text


def members_of(coll, method):
    listed_members = update_members(coll.doc, coll.ops[method.lower()])
    extra = [m for m in MEMBER_VALUES.get("%s %s" % (method, coll.path), {}) if m not in listed_members]
    return listed_members + extra


def probe_members(client, coll, method, members, n):
    """Two members whose changes show one request at a time and whose updates keep each other's
    change, or (None, why)."""
    rid, why = coll.make(client)
    if rid is None:
        return None, why

    def sets(member, round_n):
        value = member_value(coll, method, member, round_n)
        status, _ = client.call(method, coll.url(rid), {member: value})
        return value if 200 <= status < 300 and shown(coll.read(client, rid), member, value) else None

    working = [m for m in members if sets(m, n + 1) is not None]
    if len(working) < 2:
        return None, "fewer than two members change one at a time"
    for i, a in enumerate(working):
        for b in working[i + 1:]:
            va = sets(a, n + 2)
            if va is None or sets(b, n + 2) is None or not shown(coll.read(client, rid), a, va):
                continue
            vb = member_value(coll, method, b, n + 2)
            if sets(a, n + 3) is not None and shown(coll.read(client, rid), b, vb):
                return (a, b), ""
    return None, "an update of one member changes the others (the body replaces the record)"


def update_body(doc, op, token):
    """A body of one text member for an update, else one built from its schema."""
    members = update_members(doc, op)
    if members:
        return {members[0]: token}
    schema = body_schema(doc, op)
    if schema is None:
        return None
    props = properties(doc, schema)
    return {name: sample(name, s, 1) for name, s in props.items() if sample(name, s, 1) is not None}


def sweep_update_delete(server, coll, method, suffix, finding, rounds, verbose):
    clients = [Client(server), Client(server)]
    op = coll.doc["paths"][coll.path + suffix][method.lower()]
    for i in range(rounds):
        rid, why = coll.make(clients[0])
        if rid is None:
            finding.note = why
            return
        body = update_body(coll.doc, op, "sweep-race-%d" % i)
        (us, ub), (ds, db_) = together([
            (clients[0], lambda c: c.call(method, coll.url(rid, suffix), body)),
            (clients[1], lambda c: c.call("DELETE", coll.url(rid))),
        ])
        finding.rounds += 1
        finding.server_errors += (us >= 500) + (ds >= 500)
        if verbose and (us >= 500 or ds >= 500):
            print("  %s: round %d: update %s %s, delete %s %s" % (finding.name, i, us, str(ub)[:160], ds, str(db_)[:160]))
        if 200 <= ds < 300 and coll.read(clients[0], rid) is not None:
            finding.resurrected += 1
            if verbose:
                print("  %s: round %d: delete %s, update %s %s, record back" % (finding.name, i, ds, us, str(ub)[:80]))
    for c in clients:
        c.close()


def sweep_two_members(server, coll, method, finding, rounds, verbose):
    clients = [Client(server), Client(server)]
    members, why = probe_members(clients[0], coll, method, members_of(coll, method), 100000)
    if members is None:
        finding.note = why
        return
    a, b = members
    rid, why = coll.make(clients[0])
    if rid is None:
        finding.note = why
        return
    for i in range(rounds):
        va, vb = member_value(coll, method, a, i + 1), member_value(coll, method, b, i + 1)
        (sa, ba), (sb, bb) = together([
            (clients[0], lambda c: c.call(method, coll.url(rid), {a: va})),
            (clients[1], lambda c: c.call(method, coll.url(rid), {b: vb})),
        ])
        finding.rounds += 1
        finding.server_errors += (sa >= 500) + (sb >= 500)
        if verbose and (sa >= 500 or sb >= 500):
            print("  %s: round %d: %s %s %s, %s %s %s" % (finding.name, i, a, sa, str(ba)[:160], b, sb, str(bb)[:160]))
        if 200 <= sa < 300 and 200 <= sb < 300:
            text = coll.read(clients[0], rid)
            if not shown(text, a, va) or not shown(text, b, vb):
                finding.lost += 1
                if verbose:
                    print("  %s: round %d: %s or %s lost" % (finding.name, i, a, b))
    finding.note = "%s against %s" % (a, b)
    for c in clients:
        c.close()


# POST actions one segment below a record that change only the record (none that reach out,
# start a turn or make other records).
RECORD_ACTIONS = {"enable", "disable", "toggle", "remark", "roles", "permissions"}


def sub_updates(doc, path):
    """(suffix, method) of the updates of a part of the record at path: PUT or PATCH one segment
    below it, and the POST actions of RECORD_ACTIONS."""
    out = []
    for other, ops in sorted(doc["paths"].items()):
        if not other.startswith(path + "/") or "/" in other[len(path) + 1:] or "{" in other[len(path):]:
            continue
        suffix = other[len(path):]
        for method in ("put", "patch"):
            if method in ops:
                out.append((suffix, method))
        if "post" in ops and suffix[1:] in RECORD_ACTIONS:
            out.append((suffix, "post"))
    return out


# Records that no create route makes, swept by their own rounds below: the skills a session has
# on (a set in the session's config that enable and disable change) and the settings groups
# (stored by key with PUT, dropped with DELETE).
SKILLS = "/api/agent/skills"
SKILL_ENABLE = SKILLS + "/enable/{session_id}/{skill_name}"
SKILL_DISABLE = SKILLS + "/disable/{session_id}/{skill_name}"
SETTINGS_GROUP = "/api/config/{key}"
SWEPT_WITHOUT_CREATE = {SKILL_DISABLE, SETTINGS_GROUP}


def skill_archive(name):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as z:
        z.writestr(name + "/SKILL.md", "---\nname: %s\ndescription: sweep\n---\nNothing to do.\n" % name)
    return buffer.getvalue()


def install_skills(client, names):
    """The skills installed through the upload route, or why not."""
    for name in names:
        status, body = client.upload(SKILLS + "/global/upload", "file", name + ".zip", skill_archive(name))
        if status != 200:
            return "installing a skill answered %s %s" % (status, str(body)[:120])
    return ""


def skills_on(client, sid):
    """The skills the session has on, or None when the list cannot be read."""
    status, body = client.call("GET", SKILLS + "/workspace/" + sid)
    if status != 200 or not isinstance(body, dict):
        return None
    return {item.get("folder") for item in body.get("skills", [])}


def skill_url(template, sid, name):
    return template.replace("{session_id}", sid).replace("{skill_name}", name)


def sweep_skill_sets(server, doc, rounds, verbose):
    """Two enables of two skills at once keep both; a disable of one beside an enable of another
    keeps both changes."""
    clients = [Client(server), Client(server)]
    both = Finding("POST %s | POST (another skill)" % SKILL_ENABLE)
    beside = Finding("DELETE %s | POST enable (another skill)" % SKILL_DISABLE)
    a, b = "sweep-skill-a-%d" % os.getpid(), "sweep-skill-b-%d" % os.getpid()
    why = install_skills(clients[0], (a, b))
    sessions = Collection(doc, "/api/agent/sessions/{session_id}", "session_id")
    for i in range(rounds if not why else 0):
        sid, why = sessions.make(clients[0])
        if sid is None:
            break
        (sa, ba), (sb, bb) = together([
            (clients[0], lambda c: c.call("POST", skill_url(SKILL_ENABLE, sid, a))),
            (clients[1], lambda c: c.call("POST", skill_url(SKILL_ENABLE, sid, b))),
        ])
        both.rounds += 1
        both.server_errors += (sa >= 500) + (sb >= 500)
        on = skills_on(clients[0], sid)
        if 200 <= sa < 300 and 200 <= sb < 300 and (on is None or not {a, b} <= on):
            both.lost += 1
            if verbose:
                print("  %s: round %d: on afterwards %s" % (both.name, i, sorted(on or [])))
        # a is on: its disable and b's enable leave only b on.
        clients[0].call("DELETE", skill_url(SKILL_DISABLE, sid, b))
        (sd, bd), (se, be) = together([
            (clients[0], lambda c: c.call("DELETE", skill_url(SKILL_DISABLE, sid, a))),
            (clients[1], lambda c: c.call("POST", skill_url(SKILL_ENABLE, sid, b))),
        ])
        beside.rounds += 1
        beside.server_errors += (sd >= 500) + (se >= 500)
        on = skills_on(clients[0], sid)
        if 200 <= sd < 300 and (on is None or a in on):
            beside.resurrected += 1
        if 200 <= se < 300 and (on is None or b not in on):
            beside.lost += 1
        if verbose and (sd >= 500 or se >= 500 or on is None or a in on or b not in on):
            print("  %s: round %d: disable %s, enable %s, on afterwards %s" % (beside.name, i, sd, se, sorted(on or [])))
    both.note = why or "both skills on after both answered"
    beside.note = why or "the disabled one off, the enabled one on"
    for c in clients:
        c.close()
    return [both, beside]


def group_value(client, key):
    status, body = client.call("GET", "/api/config/values/" + key)
    return body if status == 200 else None


def sweep_settings_groups(server, rounds, verbose):
    """A settings group is replaced whole: two PUTs at once leave one of the two bodies whole, a
    PUT beside a DELETE leaves the group gone or the PUT's body whole."""
    clients = [Client(server), Client(server)]
    key = "sweep_group_%d" % os.getpid()
    url = SETTINGS_GROUP.replace("{key}", key)
    two = Finding("PUT %s | PUT" % SETTINGS_GROUP)
    gone = Finding("PUT %s | DELETE" % SETTINGS_GROUP)
    for i in range(rounds):
        first = {"title": "sweep-first-%d" % i, "first": i}
        second = {"title": "sweep-second-%d" % i, "second": i}
        (s1, _), (s2, _) = together([
            (clients[0], lambda c: c.call("PUT", url, {"value": first})),
            (clients[1], lambda c: c.call("PUT", url, {"value": second})),
        ])
        two.rounds += 1
        two.server_errors += (s1 >= 500) + (s2 >= 500)
        stored = group_value(clients[0], key)
        if 200 <= s1 < 300 and 200 <= s2 < 300 and stored not in (first, second):
            two.lost += 1
            if verbose:
                print("  %s: round %d: stored %s" % (two.name, i, stored))
        (sp, _), (sd, _) = together([
            (clients[0], lambda c: c.call("PUT", url, {"value": first})),
            (clients[1], lambda c: c.call("DELETE", url)),
        ])
        gone.rounds += 1
        gone.server_errors += (sp >= 500) + (sd >= 500)
        stored = group_value(clients[0], key)
        if stored not in ({}, first):
            gone.lost += 1
            if verbose:
                print("  %s: round %d: put %s, delete %s, stored %s" % (gone.name, i, sp, sd, stored))
    two.note = "one body whole"
    gone.note = "gone, or the body whole"
    for c in clients:
        c.close()
    return [two, gone]


def sweep_without_create(server, doc, only, rounds, verbose):
    findings = []
    paths = doc["paths"]
    if SKILL_ENABLE in paths and SKILL_DISABLE in paths and re.search(only, SKILL_DISABLE):
        findings += sweep_skill_sets(server, doc, rounds, verbose)
    if SETTINGS_GROUP in paths and re.search(only, SETTINGS_GROUP):
        findings += sweep_settings_groups(server, rounds, verbose)
    return findings


def collections(doc, only):
    """Record paths (ending in a parameter) that an update or a delete names."""
    out = []
    for path, ops in sorted(doc["paths"].items()):
        m = re.search(r"/\{([^}/]+)\}$", path)
        if not m or not any(k in ops for k in ("put", "patch", "delete")):
            continue
        if only and not re.search(only, path):
            continue
        out.append(Collection(doc, path, m.group(1)))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--rounds", type=int, default=50)
    parser.add_argument("--only", default="", help="a regular expression the paths must match")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="orv-sweep-")
    server = Server(args.server, work)
    findings = []
    skipped = []
    try:
        server.start()
        client = Client(server)
        status, doc = client.call("GET", "/openapi.json")
        if status != 200:
            raise AssertionError("GET /openapi.json answered %s" % status)
        for coll in collections(doc, args.only):
            if coll.create is None and coll.path in SWEPT_WITHOUT_CREATE:
                continue
            if coll.create is None:
                skipped.append((coll.path, "no create operation: the record is not one a client makes"))
                continue
            for method in ("put", "patch"):
                if method not in coll.ops:
                    continue
                name = "%s %s" % (method.upper(), coll.path)
                if "delete" in coll.ops:
                    f = Finding(name + " | DELETE")
                    sweep_update_delete(server, coll, method.upper(), "", f, args.rounds, args.verbose)
                    findings.append(f)
                f = Finding(name + " | " + method.upper())
                sweep_two_members(server, coll, method.upper(), f, args.rounds, args.verbose)
                findings.append(f)
                if args.verbose:
                    print("%s done" % name, flush=True)
            if "delete" not in coll.ops:
                continue
            # Updates of a part of the record (a toggle, a list it holds) against its delete.
            for suffix, method in sub_updates(doc, coll.path):
                f = Finding("%s %s%s | DELETE" % (method.upper(), coll.path, suffix))
                sweep_update_delete(server, coll, method.upper(), suffix, f, args.rounds, args.verbose)
                findings.append(f)
        findings += sweep_without_create(server, doc, args.only, args.rounds, args.verbose)
        client.close()
    finally:
        server.stop()
        errors = [l for l in open(server.log_path, errors="replace") if "panic" in l.lower()] \
            if os.path.exists(server.log_path) else []
        shutil.rmtree(work, ignore_errors=True)

    width = max([len(f.name) for f in findings] + [9])
    print("%-*s  %6s  %11s  %12s  %3s  %s" % (width, "operation", "rounds", "resurrected", "lost members", "5xx", "note"))
    bad = 0
    for f in findings:
        print("%-*s  %6d  %11d  %12d  %3d  %s" % (width, f.name, f.rounds, f.resurrected, f.lost, f.server_errors,
                                                  f.note))
        bad += f.resurrected + f.lost + f.server_errors
    for path, why in skipped:
        print("%-*s  %s" % (width, path, why))
    bad += len(errors)
    print("findings: %d" % bad)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
