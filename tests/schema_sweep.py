#!/usr/bin/env python3
"""A schema sweep over the API: the real server is asked, as an administrator and as a plain
user, every operation /openapi.json lists that it can reach, and

  - every successful (2xx) JSON answer must match the operation's declared answer schema
    ("answer off schema");
  - every event of a streamed turn must match the declared event schema ("event off schema");
    the turn runs against fake-openai with a tool call, so the tool events appear;
  - a body that does not decode (a trailing byte, a trailing NUL, deep nesting), or that a
    tolerant reader would repair or change (bytes that are no UTF-8 in a text, an unpaired
    surrogate escape, an integer beyond 64 bits), must be refused with a 4xx ("bad body taken");
    so must no body at all where the document marks the body required;
  - each declared member of a body sent with a value of another JSON type, or a required member
    sent as null, must be refused with a 4xx ("wrong type taken");
  - a body without one of its schema's required members must be refused ("required missing");
  - no answer may be a 500 ("server fault"): a mistake of the client is a 4xx, an outside
    service that this sweep points nowhere a 502 or 503.

Records are made first through the create operations (POST on a collection whose records
have a path of their own) with bodies built from the declared schemas, so that the lists and
details that follow have something to show. Prints the findings, one a line, and a last line
"findings: N"; exits non-zero on any finding.

    schema_sweep.py ORVANE_SERVER FAKE_OPENAI [--only REGEX] [--verbose] [--keep]

--verbose prints every request and the operations that never answered with success.
"""
import argparse
import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_process import PASSWORD, decoded, fill, find_key, free_port, port_of, start, stop, write_settings  # noqa: E402

OUTSIDE_SERVICES = ["remote_platform_url", "wechat_pay_base_url", "skill_market_base_url", "qq_token_base_url",
                    "qq_api_base_url", "wecom_bot_ws_url", "wecom_office_base_url", "weixin_ilink_base_url",
                    "weixin_cdn_base_url", "feishu_open_base_url", "lark_open_base_url", "feishu_accounts_base_url",
                    "lark_accounts_base_url", "voice_service_url"]

# Commands of the external agents the server looks for: each is a stand-in that ends at once,
# so a detection finds them (and says so while it checks) but no agent ever runs.
AGENT_COMMANDS = ["omp", "pi-acp", "codex-acp", "kimi", "opencode", "quellor", "hermes", "npx", "grok"]

# Operations this sweep never sends: they end the sweep's own sign-in, stop the server, change
# what the sweep needs unchanged, or leave this machine.
NEVER = re.compile(
    r"^(POST /api/auth/(logout|change-password|password-reset|refresh)"
    r"|.* /api/.*(shutdown|restart|quit|/exit)"
    r"|(PUT|POST|PATCH) /api/auth/(me|profile|password)"
    r"|POST /api/users/\{[^}]*\}/reset-password"
    r"|.* /api/agent/local-mode.*"
    r"|.* /api/agent/lan/.*"
    r"|POST /api/agent/sessions/\{session_id\}/messages/stream"
    r"|POST /api/agent/sessions/\{session_id\}/(messages|compact|interrupt|group/turn).*"
    r"|.* /api/agent/update.*"
    r"|.* /api/agent/mcp.*"
    r"|POST /api/config/\{key\}/test"
    r")$")

# Path parameters that no record made here gives.
PARAMS = {"key": "email_notification", "path": "sweep.txt", "runtime_name": "zede", "slug": "sweep-skill",
          "skill_name": "sweep-skill", "folder": "sweep-skill", "folder_name": "sweep", "node_id": "sweep-node"}

# Bodies of creates that a schema does not say enough about; "{n}" becomes a fresh number.
CREATE_BODIES = {
    "/api/users": {"username": "sweep{n}", "password": "Passw0rd{n}", "email": "sweep{n}@example.com",
                   "nickname": "sweep {n}", "is_active": True},
    "/api/roles": {"name": "sweep role {n}", "code": "sweep_role_{n}", "description": "d"},
    "/api/departments": {"name": "sweep dept {n}", "code": "sweep_dept_{n}"},
    "/api/permissions": {"name": "sweep perm {n}", "code": "sweep:perm:{n}", "module": "m", "action": "a"},
    "/api/dictionary/types": {"code": "sweep_type_{n}", "name": "sweep type {n}"},
    "/api/dictionary/items": {"dictionary_type_id": 1, "label": "sweep item {n}", "value": "v{n}"},
    "/api/scheduled-tasks": {"name": "sweep task {n}", "code": "sweep_task_{n}", "cron_expression": "0 * * * *",
                             "handler": "noop"},
    "/api/agent/memories": {"content": "sweep memory {n}"},
    "/api/agent/roles": {"name": "sweep role {n}", "prompt": "sweep prompt {n}"},
    "/api/agent/sessions": {"name": "sweep session {n}",
                            "config": {"model_id": "fake-model", "permission_mode": "bypassPermissions"}},
    "/api/agent/md2word/templates": {"name": "sweep template {n}", "css": "p { margin: 0; }"},
    "/api/agent/mcp-servers": {"name": "sweep-mcp-{n}", "server_type": "stdio", "command": "true"},
    "/api/agent/channels": {"name": "sweep channel {n}", "channel_type": "weixin"},
    "/api/agent/recharge/admin/plans": {"name": "sweep plan {n}", "amount_yuan": 1, "quota_amount": 1},
    "/api/agent/scheduled-tasks": {"name": "sweep task {n}", "prompt": "p", "trigger_type": "cron",
                                   "cron_expression": "0 0 1 1 *"},
}


# ---------------------------------------------------------------------------------------------
# A validator for the part of JSON Schema the document uses.

class Validator:
    def __init__(self, doc):
        self.components = doc.get("components", {}).get("schemas", {})

    def resolve(self, schema):
        seen = 0
        while isinstance(schema, dict) and "$ref" in schema and seen < 50:
            schema = self.components.get(schema["$ref"].rsplit("/", 1)[1], {})
            seen += 1
        return schema if isinstance(schema, dict) else {}

    def errors(self, value, schema, where="$", depth=0):
        """The ways value breaks schema, each "where: what"; at most a few."""
        if depth > 60:
            return []
        schema = self.resolve(schema)
        if not schema:
            return []
        out = []
        if "anyOf" in schema or "oneOf" in schema:
            alternatives = schema.get("anyOf", []) + schema.get("oneOf", [])
            fits = [a for a in alternatives if not self.errors(value, a, where, depth + 1)]
            if not fits:
                out.append("%s: %s matches no alternative (%s)" % (
                    where, short(value), "; ".join(e for a in alternatives for e in self.errors(value, a, where, depth + 1)[:1])))
            elif "oneOf" in schema and len(fits) > 1 and "anyOf" not in schema:
                out.append("%s: %s matches %d alternatives of oneOf" % (where, short(value), len(fits)))
        for part in schema.get("allOf", []):
            out += self.errors(value, part, where, depth + 1)
        if "type" in schema and not type_fits(value, schema["type"], schema.get("nullable", False)):
            return out + ["%s: %s is not %s" % (where, short(value), schema["type"])]
        if value is None and schema.get("nullable"):
            return out
        if "enum" in schema and value not in schema["enum"]:
            out.append("%s: %s is not one of %s" % (where, short(value), schema["enum"]))
        if "const" in schema and value != schema["const"]:
            out.append("%s: %s is not %s" % (where, short(value), short(schema["const"])))
        if isinstance(value, dict):
            props = schema.get("properties", {})
            for name in schema.get("required", []):
                if name not in value:
                    out.append("%s: member %s missing" % (where, name))
            extra = schema.get("additionalProperties", True)
            for name, v in value.items():
                if name in props:
                    out += self.errors(v, props[name], "%s.%s" % (where, name), depth + 1)
                elif extra is False:
                    out.append("%s: member %s not declared" % (where, name))
                elif isinstance(extra, dict):
                    out += self.errors(v, extra, "%s.%s" % (where, name), depth + 1)
        if isinstance(value, list) and "items" in schema:
            for i, v in enumerate(value):
                found = self.errors(v, schema["items"], "%s[%d]" % (where, i), depth + 1)
                if found:
                    out += found
                    break  # one item tells enough
        return out[:5]


def type_fits(value, declared, nullable=False):
    kinds = declared if isinstance(declared, list) else [declared]
    if value is None and nullable:
        return True
    for kind in kinds:
        if kind == "null" and value is None:
            return True
        if kind == "boolean" and isinstance(value, bool):
            return True
        if kind == "integer" and not isinstance(value, bool) and (
                isinstance(value, int) or (isinstance(value, float) and value.is_integer())):
            return True
        if kind == "number" and not isinstance(value, bool) and isinstance(value, (int, float)):
            return True
        if kind == "string" and isinstance(value, str):
            return True
        if kind == "array" and isinstance(value, list):
            return True
        if kind == "object" and isinstance(value, dict):
            return True
    return False


def short(value):
    text = json.dumps(value, ensure_ascii=False)
    return text if len(text) <= 60 else text[:57] + "..."


# ---------------------------------------------------------------------------------------------
# The server, a client, and the document's operations.

class Server:
    def __init__(self, binary, work, fake_port):
        self.binary = binary
        self.work = work
        self.data = os.path.join(work, "data")
        nowhere = "".join("%s = %s://127.0.0.1:9\n" % (key, "ws" if key.endswith("ws_url") else "http")
                          for key in OUTSIDE_SERVICES)
        write_settings(self.data, free_port(), nowhere)
        self.log_path = os.path.join(work, "server.log")
        self.process = None
        self.port = 0
        self.fake_port = fake_port

    def start(self):
        bin_dir = os.path.join(self.work, "bin")
        os.makedirs(bin_dir, exist_ok=True)
        for name in AGENT_COMMANDS:
            path = os.path.join(bin_dir, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\nexit 1\n")
            os.chmod(path, 0o755)
        saved = os.environ.get("PATH", "")
        os.environ["PATH"] = bin_dir + os.pathsep + saved
        try:
            self.process = start(self.binary, self.data, self.log_path)
        finally:
            os.environ["PATH"] = saved
        self.port = port_of(self.data)

    def stop(self):
        stop(self.process)


class Client:
    def __init__(self, port, token=""):
        self.port = port
        self.token = token
        self.conn = None

    def raw(self, method, path, data=None, content_type="application/json", timeout=30):
        headers = {"Host": "127.0.0.1:%d" % self.port}
        if data is not None:
            headers["Content-Type"] = content_type
        if self.token:
            headers["Authorization"] = "Bearer " + self.token
        for attempt in range(2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
            try:
                self.conn.request(method, path, body=data, headers=headers)
                r = self.conn.getresponse()
                text = r.read()
                if r.getheader("Connection", "").lower() == "close":
                    self.close()
                return r.status, r.getheader("Content-Type", ""), text
            except (http.client.HTTPException, OSError):
                self.close()
                if attempt == 1:
                    return 599, "", b""
        return 599, "", b""

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        status, kind, text = self.raw(method, path, data)
        return status, kind, decoded(text)

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


class Operation:
    def __init__(self, doc, path, method, op):
        self.path = path
        self.method = method.upper()
        self.op = op
        self.name = "%s %s" % (self.method, path)
        self.params = re.findall(r"\{([^}]+)\}", path)
        content = op.get("requestBody", {}).get("content", {})
        self.body = content.get("application/json", {}).get("schema")
        self.takes_json = "application/json" in content
        self.body_required = op.get("requestBody", {}).get("required", False)
        self.answers = {}
        self.events = None
        for status, answer in op.get("responses", {}).items():
            media = answer.get("content", {})
            if "application/json" in media and status.startswith("2"):
                self.answers[int(status)] = media["application/json"].get("schema")
            if "text/event-stream" in media:
                self.events = media["text/event-stream"].get("schema")
        self.declared = {int(s) for s in op.get("responses", {}) if s.isdigit()}
        self.queries = [p for p in op.get("parameters", []) if p.get("in") == "query"]


def operations(doc):
    out = []
    for path, item in doc.get("paths", {}).items():
        for method, op in item.items():
            if method in ("get", "post", "put", "patch", "delete"):
                out.append(Operation(doc, path, method, op))
    return out


# ---------------------------------------------------------------------------------------------
# Bodies built from schemas.

def sample(v, name, schema, n, depth=0):
    schema = v.resolve(schema)
    if depth > 4:
        return None
    for key in ("anyOf", "oneOf"):
        if key in schema:
            for alt in schema[key]:
                alt = v.resolve(alt)
                if alt.get("type") != "null":
                    return sample(v, name, alt, n, depth + 1)
            return None
    if "enum" in schema and schema["enum"]:
        return schema["enum"][0]
    if "examples" in schema and schema["examples"]:
        return schema["examples"][0]
    kind = schema.get("type")
    if isinstance(kind, list):
        kind = next((k for k in kind if k != "null"), None)
    if kind == "string":
        if "url" in name:
            return "http://127.0.0.1:9/sweep%d" % n
        if "email" in name:
            return "sweep%d@example.com" % n
        if "password" in name:
            return "Passw0rd%d" % n
        if schema.get("format") == "date-time":
            return "2030-01-02T03:04:05Z"
        if "cron" in name:
            return "0 0 1 1 *"
        limit = schema.get("maxLength", 40)
        return ("sweep %s %d" % (name, n))[:max(1, limit)]
    if kind == "integer":
        return 1
    if kind == "number":
        return 1
    if kind == "boolean":
        return False
    if kind == "array":
        return []
    if kind == "object":
        out = {}
        for member in schema.get("required", []):
            s = schema.get("properties", {}).get(member, {})
            value = sample(v, member, s, n, depth + 1)
            if value is not None:
                out[member] = value
        return out
    return None


def body_for(v, op, n):
    """A body for the operation: the table's for a create it names, else one of every required
    member and every text member of the declared schema."""
    if op.method == "POST" and op.path in CREATE_BODIES:
        return fill(CREATE_BODIES[op.path], n)
    schema = v.resolve(op.body) if op.body else {}
    body = {}
    for name, s in properties(v, schema).items():
        value = sample(v, name, s, n)
        if value is not None and (name in schema.get("required", []) or isinstance(value, str)):
            body[name] = value
    return body


def properties(v, schema):
    schema = v.resolve(schema)
    props = {}
    for part in schema.get("allOf", []):
        props.update(properties(v, part))
    props.update(schema.get("properties", {}))
    return props


def wrong_value(v, schema):
    """A value of another JSON type than the member's (None when the member takes any)."""
    schema = v.resolve(schema)
    kinds = set()
    for alt in schema.get("anyOf", []) + schema.get("oneOf", []) + [schema]:
        alt = v.resolve(alt)
        kind = alt.get("type")
        if isinstance(kind, list):
            kinds.update(kind)
        elif kind:
            kinds.add(kind)
        elif alt is not schema and not alt.get("type") and "$ref" not in alt and alt:
            return None
    if not kinds:
        return None
    if "number" in kinds:
        kinds.add("integer")
    for candidate, kind in ((7, "integer"), ("seven", "string"), ([[["deep"]]], "array"), ({"x": 1}, "object"),
                            (True, "boolean")):
        if kind not in kinds:
            return candidate
    return None


def takes_null(v, schema):
    """Whether the member's schema takes null: a free one, or one naming null among its types."""
    schema = v.resolve(schema)
    alternatives = schema.get("anyOf", []) + schema.get("oneOf", [])
    if alternatives:
        return any(takes_null(v, alt) for alt in alternatives)
    kind = schema.get("type")
    if kind is None:
        return "enum" not in schema or None in schema["enum"]
    return kind == "null" or (isinstance(kind, list) and "null" in kind)


def text_member(v, schema, body):
    """The name of a text member of the body the schema declares, or None."""
    for name, s in properties(v, schema).items():
        if isinstance(body.get(name), str):
            return name
    return None


MARK = "sweep-mark-7f3a"

# ---------------------------------------------------------------------------------------------
# The sweep.

class Sweep:
    def __init__(self, doc, port, verbose, only):
        self.doc = doc
        self.v = Validator(doc)
        self.port = port
        self.verbose = verbose
        self.only = re.compile(only) if only else None
        self.ops = [op for op in operations(doc) if not NEVER.match(op.name)]
        self.findings = []
        self.seen = set()
        self.counter = 0
        self.requests = 0
        self.checked = 0
        self.answered = {}  # who -> the operations that answered 2xx

    def n(self):
        self.counter += 1
        return self.counter * 1000 + os.getpid() % 1000

    def find(self, kind, who, op, what):
        key = (kind, op.name, what[:80])
        if key in self.seen:
            return
        self.seen.add(key)
        self.findings.append("%-18s %-5s %s: %s" % (kind, who, op.name, what))

    def wanted(self, op):
        return self.only is None or self.only.search(op.name)

    def url(self, op, ids, query=True):
        values = self.fill_ids(ids, op)
        path = op.path
        for p in op.params:
            if p not in values:
                return None
            path = path.replace("{%s}" % p, urllib.parse.quote(str(values[p]), safe=""))
        if query:
            pairs = []
            for q in op.queries:
                if q.get("required"):
                    s = self.v.resolve(q.get("schema", {}))
                    value = sample(self.v, q["name"], s, 1)
                    pairs.append((q["name"], "" if value is None else str(value).lower()
                                  if isinstance(value, bool) else str(value)))
            if pairs:
                path += "?" + urllib.parse.urlencode(pairs)
        return path

    def send(self, client, who, op, url, body=None, raw=None):
        """Sends the request and checks what comes back: a 2xx JSON body against the declared
        answer, a 5xx that the operation does not declare as a finding. Answers (status, body)."""
        self.requests += 1
        if raw is not None:
            status, kind, text = client.raw(op.method, url, raw)
        else:
            status, kind, text = client.raw(op.method, url, None if body is None else json.dumps(body).encode())
        value = None
        if "json" in kind and text:
            try:
                value = json.loads(text)
            except ValueError:
                self.find("answer not JSON", who, op, "%d %s" % (status, text[:60]))
        if self.verbose:
            print("%s %s %s -> %d %s" % (who, op.method, url, status, text[:100]), flush=True)
        if status == 500:
            self.find("server fault", who, op, "%d %s" % (status, text[:100].decode(errors="replace")))
        if 200 <= status < 300:
            self.answered.setdefault(who, set()).add(op.name)
        if 200 <= status < 300 and value is not None and status in op.answers and op.answers[status]:
            self.checked += 1
            for e in self.v.errors(value, op.answers[status]):
                self.find("answer off schema", who, op, e)
        return status, value

    def harvest(self, ids, value, depth=0):
        """Path parameters found in an answer: every member named like one (session_id, ...)."""
        if depth > 6:
            return
        if isinstance(value, dict):
            for k, x in value.items():
                if k.endswith("_id") or k.endswith("_code") or k in ("name", "code", "id"):
                    if isinstance(x, (str, int)) and not isinstance(x, bool) and str(x) and k not in ids:
                        ids.setdefault("?" + k, x)
                self.harvest(ids, x, depth + 1)
        elif isinstance(value, list):
            for x in value[:3]:
                self.harvest(ids, x, depth + 1)

    def fill_ids(self, ids, op):
        """The operation's path parameters: the record made through the collection the path
        lies below (the longest such), else a value of that name seen in an answer, else one of
        PARAMS."""
        values = {}
        for p in op.params:
            below = [k for k in ids if isinstance(k, tuple) and k[1] == p and op.path.startswith(k[0] + "/{" + p + "}")]
            if below:
                values[p] = ids[max(below, key=lambda k: len(k[0]))]
            elif ("?" + p) in ids:
                values[p] = ids["?" + p]
            elif p in PARAMS:
                values[p] = PARAMS[p]
        return values

    def collections(self):
        """Creates: POST on a path whose records have a path of their own below it."""
        paths = self.doc["paths"]
        out = []
        for op in self.ops:
            if op.method != "POST" or not op.takes_json:
                continue
            below = [p for p in paths if p.startswith(op.path + "/{") and p.count("/") == op.path.count("/") + 1]
            if below:
                param = re.match(r"\{([^}]+)\}", below[0][len(op.path) + 1:]).group(1)
                out.append((op, param))
        return out

    def make_records(self, client, who, ids):
        # Parents first: a path with fewer parameters makes the ids the deeper ones need.
        for op, param in sorted(self.collections(), key=lambda c: len(c[0].params)):
            if not self.wanted(op):
                continue
            url = self.url(op, ids)
            if url is None:
                continue
            status, value = self.send(client, who, op, url, body_for(self.v, op, self.n()))
            if 200 <= status < 300 and value is not None:
                rid = find_key(value, param)
                if rid is None:
                    rid = find_key(value, "id")
                if rid is not None:
                    ids.setdefault((op.path, param), rid)
                if op.path == "/api/dictionary/types" and isinstance(value, dict):
                    ids.setdefault("?type_code", value.get("code"))
                self.harvest(ids, value)

    def read_all(self, client, who, ids):
        for op in self.ops:
            if op.method != "GET" or op.events is not None or not self.wanted(op):
                continue
            url = self.url(op, ids)
            if url is None:
                continue
            status, value = self.send(client, who, op, url)
            if 200 <= status < 300:
                self.harvest(ids, value)

    def change_all(self, client, who, ids, methods):
        for op in self.ops:
            if op.method not in methods or not self.wanted(op):
                continue
            if op.method == "POST" and op.path in [c.path for c, _ in self.collections()]:
                continue
            url = self.url(op, ids)
            if url is None:
                continue
            body = body_for(self.v, op, self.n()) if op.takes_json else None
            status, value = self.send(client, who, op, url, body)
            if 200 <= status < 300:
                self.harvest(ids, value)

    def refuse_bad_bodies(self, client, who, ids, ops):
        """Bodies that do not decode, and members of another type: each must be a 4xx."""
        for op in ops:
            if not op.takes_json or not self.wanted(op):
                continue
            url = self.url(op, ids)
            if url is None:
                continue
            body = body_for(self.v, op, self.n())
            text = json.dumps(body).encode()
            schema = self.v.resolve(op.body) if op.body else {}
            bad = [("trailing byte", text + b"x"), ("trailing NUL", text + b"\0"),
                   ("5000-deep nesting", b"[" * 5000 + b"]" * 5000)]
            # What a tolerant reader would repair or change, in a declared text member, else in one
            # the schema does not name. A free-form body is an outside sender's, read as it comes.
            if not schema.get("x-free-form"):
                member = text_member(self.v, schema, body) or "sweep_text"
                marked = json.dumps(dict(body, **{member: MARK})).encode()
                bad.append(("a byte that is no UTF-8 in %s" % member, marked.replace(MARK.encode(), b"a\xffb")))
                bad.append(("an unpaired surrogate in %s" % member, marked.replace(MARK.encode(), b"\\ud800")))
                bad.append(("integer beyond 64 bits", json.dumps(dict(body, sweep_big=10 ** 23)).encode()))
            if op.body_required:
                bad.append(("no body", b""))
            for label, raw in bad:
                status, _ = self.send(client, who, op, url, raw=raw)
                if 200 <= status < 300:
                    self.find("bad body taken", who, op, "%s answered %d" % (label, status))
            for member in schema.get("required", []):
                without = {k: x for k, x in body_for(self.v, op, self.n()).items() if k != member}
                status, _ = self.send(client, who, op, url, without)
                if 200 <= status < 300:
                    self.find("required missing", who, op, "without %s answered %d" % (member, status))
            for member, s in properties(self.v, schema).items():
                wrong = wrong_value(self.v, s)
                if wrong is None:
                    continue
                status, _ = self.send(client, who, op, url, dict(body_for(self.v, op, self.n()), **{member: wrong}))
                if 200 <= status < 300:
                    self.find("wrong type taken", who, op, "%s = %s answered %d" % (member, short(wrong), status))
            # null stands for a member not sent, except where the body requires the member.
            for member, s in properties(self.v, schema).items():
                if s.get("readOnly") or takes_null(self.v, s) or member not in schema.get("required", []):
                    continue
                status, _ = self.send(client, who, op, url, dict(body_for(self.v, op, self.n()), **{member: None}))
                if 200 <= status < 300:
                    self.find("wrong type taken", who, op, "%s = null answered %d" % (member, status))

    def delete_all(self, client, who, ids):
        for op in sorted(self.ops, key=lambda o: -len(o.params)):
            if op.method != "DELETE" or not self.wanted(op):
                continue
            url = self.url(op, ids)
            if url is not None:
                self.send(client, who, op, url)

    def streamed_turn(self, client, who, ids):
        """A turn with a tool call against fake-openai; every event checked against the
        declared event schema."""
        op = next((o for o in operations(self.doc) if o.name == "POST /api/agent/sessions/{session_id}/messages/stream"),
                  None)
        if op is None or op.events is None:
            self.find("no event schema", who, Operation(self.doc, "-", "post", {}), "the turn's stream is not declared")
            return
        status, _, session = client.call("POST", "/api/agent/sessions", fill(CREATE_BODIES["/api/agent/sessions"],
                                                                              self.n()))
        if status != 200:
            self.find("turn not started", who, op, "session create answered %d" % status)
            return
        url = op.path.replace("{session_id}", session["session_id"])
        status, kind, text = client.raw("POST", url, json.dumps({"message": "run echo sweep-tool"}).encode(),
                                        timeout=60)
        client.close()
        self.requests += 1
        events = [json.loads(line[5:]) for line in text.decode(errors="replace").splitlines()
                  if line.startswith("data:") and line[5:].strip()]
        types = [e.get("type") for e in events]
        for wanted in ("tool_call_started", "tool_call_finished", "done"):
            if wanted not in types:
                self.find("turn incomplete", who, op, "no %s event in %s" % (wanted, types))
        for event in events:
            self.checked += 1
            for e in self.v.errors(event, op.events):
                self.find("event off schema", who, op, "%s: %s" % (event.get("type"), e))

    def run_as(self, client, who):
        ids = {}
        self.make_records(client, who, ids)
        self.read_all(client, who, ids)
        self.change_all(client, who, ids, ("PUT", "PATCH"))
        self.read_all(client, who, ids)
        self.change_all(client, who, ids, ("POST",))
        self.streamed_turn(client, who, ids)
        self.refuse_bad_bodies(client, who, ids, [o for o in self.ops if o.method in ("POST", "PUT", "PATCH")])
        self.delete_all(client, who, ids)


def start_fake_openai(binary, work):
    out_path = os.path.join(work, "fake.out")
    out = open(out_path, "w")
    process = subprocess.Popen([binary, "--port", "0"], stdout=out, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        m = re.search(r"http://127\.0\.0\.1:(\d+)/v1", open(out_path).read())
        if m:
            return process, int(m.group(1))
        time.sleep(0.05)
    process.kill()
    raise AssertionError("fake-openai did not start")


def sign_in(port, username, password):
    status, _, body = Client(port).call("POST", "/api/auth/login", {"username": username, "password": password})
    if status != 200:
        raise AssertionError("sign-in of %s failed: %s %s" % (username, status, body))
    return body["access_token"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("fake_openai")
    parser.add_argument("--only")
    parser.add_argument("--verbose", action="store_true")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="schema-sweep-")
    fake, fake_port = start_fake_openai(args.fake_openai, work)
    server = Server(args.server, work, fake_port)
    began = time.monotonic()
    try:
        server.start()
        admin = Client(server.port, sign_in(server.port, "admin", PASSWORD))
        status, _, doc = admin.call("GET", "/openapi.json")
        if status != 200:
            raise AssertionError("no API document: %s" % status)
        status, _, _ = admin.call("POST", "/api/agent/providers", {
            "name": "Fake endpoint", "base_url": "http://127.0.0.1:%d/v1" % fake_port, "api_key": "sk-fake",
            "provider_type": "openai-compatible", "is_default": True, "is_enabled": True,
            "models": [{"name": "Fake model", "model_id": "fake-model", "is_default": True}]})
        if status != 200:
            raise AssertionError("the provider was not made: %s" % status)
        status, _, _ = admin.call("POST", "/api/users", {"username": "plainsweep", "password": "Passw0rdPlain",
                                                         "email": "plain@example.com", "is_active": True})
        if status != 200:
            raise AssertionError("the plain user was not made: %s" % status)
        plain = Client(server.port, sign_in(server.port, "plainsweep", "Passw0rdPlain"))

        sweep = Sweep(doc, server.port, args.verbose, args.only)
        sweep.run_as(admin, "admin")
        sweep.run_as(plain, "user")
        if server.process.poll() is not None:
            sweep.findings.append("the server ended during the sweep")
    finally:
        server.stop()
        fake.kill()
        fake.wait()
        if args.keep:
            print("work folder:", work)
        else:
            shutil.rmtree(work, ignore_errors=True)

    for line in sorted(sweep.findings):
        print(line)
    print("%d operations, %d requests, %d answers and events checked, %.1f s" % (
        len(sweep.ops), sweep.requests, sweep.checked, time.monotonic() - began))
    print("operations answered with success: %s" % ", ".join(
        "%d as %s" % (len(ops), who) for who, ops in sorted(sweep.answered.items())))
    if args.verbose:
        for op in sweep.ops:
            if not any(op.name in ops for ops in sweep.answered.values()):
                print("never answered with success:", op.name)
    print("findings: %d" % len(sweep.findings))
    return 1 if sweep.findings else 0


if __name__ == "__main__":
    sys.exit(main())
