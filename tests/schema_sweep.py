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
    service that this sweep points nowhere a 502 or 503;
  - every other answer, refusals included, must have a status the operation declares (not only
    through "default"), a media type declared for that status, and a JSON body that matches
    the schema declared for it ("status not declared", "media type not declared", "error off
    schema"); the operations are also asked without a token, and the creates twice;
  - the first events of the streams that never end on their own (session events, LAN events)
    match their declared schemas, and so do the events of a turn waiting for a tool approval,
    of its reconnect stream, and of an external agent's turn (a stand-in agent of this sweep);
  - the platform MCP endpoint, called with the token the stand-in agent is handed, answers
    every request with a reply its schema declares, and refuses what a tolerant reader would
    repair with the JSON-RPC error that fits.

The refusal checks are only as good as the body they change one member of: each operation's
baseline body (the schema's sample, or one of BASELINES with the records it needs) is sent last,
after the refused variants, and must succeed. The operations whose baseline is refused are
counted and printed ("baseline refused"): a plain user on an administrator's route, or an
operation that needs an outside service or a state this sweep does not make.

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
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_process import PASSWORD, decoded, fill, find_key, free_port, port_of, start, stop, write_settings  # noqa: E402

OUTSIDE_SERVICES = ["remote_platform_url", "wechat_pay_base_url", "skill_market_base_url", "qq_token_base_url",
                    "qq_api_base_url", "wecom_bot_ws_url", "wecom_office_base_url", "weixin_ilink_base_url",
                    "weixin_cdn_base_url", "feishu_open_base_url", "lark_open_base_url", "feishu_accounts_base_url",
                    "lark_accounts_base_url", "voice_service_url"]

# Commands of the external agents the server looks for: each is a stand-in that ends at once,
# so a detection finds them (and says so while it checks) but no agent ever runs; but for
# ACP_AGENT, which is a small ACP agent of this sweep (ACP_AGENT_SCRIPT).
AGENT_COMMANDS = ["omp", "pi-acp", "codex-acp", "kimi", "opencode", "quellor", "hermes", "npx", "grok"]
ACP_AGENT = "opencode"

# An ACP agent that keeps what the server hands it when a session starts (the platform MCP
# server and its token) in the file named by its first argument's folder, and ends each turn
# with one line of text.
ACP_AGENT_SCRIPT = r"""
import json, os, sys
if "--version" in sys.argv:
    print("sweep-agent 1.0")
    sys.exit(0)
kept = os.path.join(os.path.dirname(os.path.abspath(__file__)), "acp-session.json")
def send(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()
for line in sys.stdin:
    if not line.strip():
        continue
    message = json.loads(line)
    mid, method, params = message.get("id"), message.get("method"), message.get("params") or {}
    if mid is None or method is None:
        continue
    if method == "initialize":
        send({"jsonrpc": "2.0", "id": mid, "result": {"protocolVersion": 1,
              "agentCapabilities": {"mcpCapabilities": {"http": True}}, "agentInfo": {"name": "sweep", "version": "1"}}})
    elif method in ("session/new", "session/load"):
        with open(kept, "w") as f:
            json.dump(params, f)
        send({"jsonrpc": "2.0", "id": mid, "result": {"sessionId": "sweep-acp"}})
    elif method == "session/prompt":
        send({"jsonrpc": "2.0", "method": "session/update", "params": {"sessionId": params.get("sessionId"),
              "update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "ok"}}}})
        send({"jsonrpc": "2.0", "id": mid, "result": {"stopReason": "end_turn"}})
    else:
        send({"jsonrpc": "2.0", "id": mid, "result": {}})
"""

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


# Baseline bodies that succeed where the schema's sample is refused for a reason of its own (a
# runtime, role or file the server does not know, a date in another form). "{n}" becomes a fresh
# number, "{folder}" a folder of the sweep's own, "{user}" and "{password}" the caller's sign-in,
# and "{NAME}" for any other name an id seen under that name (role_id, group_session_id, ...).
# "params" names path parameters taken from another id than the path's own.
BASELINES = {
    "PATCH /api/agent/memories/{memory_id}": {"body": {"content": "sweep memory {n} changed"}},
    "POST /api/agent/roles/system": {"body": {"name": "sweep system role {n}", "prompt": "p"}},
    "POST /api/agent/knowledge-base/file-create": {"body": {"path": "sweep-{n}.md", "content": "x"}},
    "PUT /api/agent/knowledge-base/file-content": {"body": {"path": "sweep-kb.md", "content": "y {n}"},
                                                   "first": ("POST", "/api/agent/knowledge-base/file-create",
                                                             {"path": "sweep-kb.md", "content": "x"})},
    "POST /api/agent/knowledge-base/file-rename": {"body": {"old_path": "sweep-kb-{n}.md", "new_path": "sweep-kb-{n}-b.md"},
                                                   "first": ("POST", "/api/agent/knowledge-base/file-create",
                                                             {"path": "sweep-kb-{n}.md", "content": "x"})},
    "POST /api/agent/knowledge-base/folders": {"body": {"name": "sweep folder {n}", "path": "{folder}"}},
    "POST /api/agent/sessions/{session_id}/folders": {"body": {"name": "sweep folder {n}", "path": "{folder}"}},
    "POST /api/agent/sessions/group": {"body": {"name": "sweep group {n}", "role_ids": ["{agent_role_id}"]}},
    "PUT /api/agent/sessions/{session_id}/members": {"params": {"session_id": "group_session_id"},
                                                     "body": {"role_ids": ["{agent_role_id}"]}},
    "POST /api/agent/sessions/{session_id}/scheduled-tasks": {"body": {"trigger_message": "sweep {n}",
                                                                       "delay_minutes": 600}},
    "POST /api/agent/sessions/{session_id}/workspace/upload": {"body": {"path": "up-{n}.txt", "content": "aGVsbG8="}},
    "POST /api/agent/sessions/{session_id}/workspace/file-rename": {
        "body": {"old_path": "sweep-{n}.txt", "new_path": "sweep-{n}-b.txt"},
        "first": ("POST", "/api/agent/sessions/{session_id}/workspace/file-create",
                  {"path": "sweep-{n}.txt", "content": "x"})},
    "PUT /api/agent/channels/{channel_id}": {"body": {"name": "sweep channel {n} renamed"}},
    "PUT /api/agent/channels/{channel_id}/allowed-senders": {"body": {"allowed_sender_ids": ["sweep-{n}"]}},
    "PUT /api/agent/runtime-role-preferences": {"body": {"runtime_id": "acp:" + ACP_AGENT, "visible": True}},
    "POST /api/agent/sessions/{session_id}/flow/{role_id}/messages/stream": {
        "params": {"session_id": "group_session_id", "role_id": "agent_role_id"}, "body": {"message": "sweep {n}"}},
    "PUT /api/agent/sessions/{session_id}": {"body": {"name": "sweep session {n} renamed"}},
    "POST /api/auth/login": {"body": {"username": "{user}", "password": "{password}"}},
}

# Operations whose body the generic checks leave alone: the JSON-RPC endpoint answers every body
# in its reply (platform_mcp checks it), a turn's stream is waited for (approval_turn).
OWN_CHECKS = {"POST /api/agent/platform-mcp", "POST /api/agent/sessions/{session_id}/tool-approval"}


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
                if name == ACP_AGENT:
                    f.write("#!%s\n%s" % (sys.executable, ACP_AGENT_SCRIPT))
                else:
                    f.write("#!/bin/sh\nexit 1\n")
            os.chmod(path, 0o755)
        self.acp_session = os.path.join(bin_dir, "acp-session.json")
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
        self.content = {int(s): answer.get("content", {}) for s, answer in op.get("responses", {}).items()
                        if s.isdigit()}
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
        self.baselines = {}  # (who, operation) -> (status, the answer's first bytes)
        self.sign_ins = {}  # who -> (user name, password)
        self.folder = ""  # a folder of the sweep's own, to add as a place
        self.acp_session = ""  # where the stand-in agent keeps what a session hands it
        self.admin = None  # the administrator's client, for the settings a check needs
        self.last_text = b""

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

    def op_named(self, name):
        return next((o for o in operations(self.doc) if o.name == name), None)

    def url(self, op, ids, query=True, override=None):
        values = dict(self.fill_ids(ids, op), **(override or {}))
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
        answer, any other answer against the status, media type and schema declared for it, a
        500 as a finding. Answers (status, body)."""
        self.requests += 1
        if raw is not None:
            status, kind, text = client.raw(op.method, url, raw)
        else:
            status, kind, text = client.raw(op.method, url, None if body is None else json.dumps(body).encode())
        self.last_text = text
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
        elif status >= 300 and status != 599:
            self.check_other_answer(who, op, status, kind, text, value)
        return status, value

    def check_other_answer(self, who, op, status, kind, text, value):
        """A refusal (or a redirect): its status declared, its media type declared for it, its
        JSON body of the declared schema."""
        if status not in op.declared:
            self.find("status not declared", who, op, "%d %s" % (status, text[:80].decode(errors="replace")))
            return
        media = op.content.get(status, {})
        base = kind.split(";")[0].strip().lower()
        if not media:
            return
        if base not in media:
            self.find("media type not declared", who, op, "%d %s, declared %s" % (status, base or "(none)",
                                                                              sorted(media)))
            return
        schema = media.get(base, {}).get("schema")
        if value is not None and schema:
            self.checked += 1
            for e in self.v.errors(value, schema):
                self.find("error off schema", who, op, "%d: %s" % (status, e))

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

    def values(self, ids, who, n):
        """What a BASELINES template may name: ids seen (by path parameter, then by member name),
        the caller's sign-in, a fresh number, the sweep's folder."""
        out = {}
        for key, value in ids.items():
            if isinstance(key, tuple):
                out.setdefault(key[1], value)
        for key, value in ids.items():
            if isinstance(key, str):
                out.setdefault(key.lstrip("?"), value)
        user, password = self.sign_ins.get(who, ("", ""))
        folder = os.path.join(self.folder, who)
        os.makedirs(folder, exist_ok=True)
        out.update(n=n, folder=folder, user=user, password=password,
                   agent_role_id=ids.get(("/api/agent/roles", "role_id")))
        return out

    def baseline(self, op, ids, who, n):
        """The operation's URL and baseline body, after the request the body needs first."""
        entry = BASELINES.get(op.name, {})
        values = self.values(ids, who, n)
        override = {p: values[name] for p, name in entry.get("params", {}).items() if values.get(name) is not None}
        url = self.url(op, ids, override=override)
        if "body" not in entry:
            return url, body_for(self.v, op, n), None
        return url, expand(entry["body"], values), entry.get("first") and expand(list(entry["first"]), values)

    def refuse_bad_bodies(self, client, who, ids, ops):
        """Each operation's refused variants of its baseline body, then the baseline itself, which
        must succeed for the variants to tell anything."""
        for op in ops:
            if not op.takes_json or not self.wanted(op) or op.name in OWN_CHECKS:
                continue
            url, body, first = self.baseline(op, ids, who, self.n())
            if url is None:
                continue
            if first:
                method, path, first_body = first
                self.requests += 1
                client.call(method, path, first_body)
            self.probe(client, who, op, url, body)
            status, _ = self.send(client, who, op, url, body)
            self.baselines[(who, op.name)] = (status, self.last_text[:80].decode(errors="replace"))

    def probe(self, client, who, op, url, body):
        """Bodies that do not decode, and the body with one member of another type, null or
        absent: each must be a 4xx."""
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
            bad.append(("integer of 2^63", json.dumps(dict(body, sweep_big=2 ** 63)).encode()))
        if op.body_required:
            bad.append(("no body", b""))
        for label, raw in bad:
            status, _ = self.send(client, who, op, url, raw=raw)
            if 200 <= status < 300:
                self.find("bad body taken", who, op, "%s answered %d" % (label, status))
        for member in schema.get("required", []):
            without = {k: x for k, x in body.items() if k != member}
            status, _ = self.send(client, who, op, url, without)
            if 200 <= status < 300:
                self.find("required missing", who, op, "without %s answered %d" % (member, status))
        for member, s in properties(self.v, schema).items():
            wrong = wrong_value(self.v, s)
            if wrong is None:
                continue
            status, _ = self.send(client, who, op, url, dict(body, **{member: wrong}))
            if 200 <= status < 300:
                self.find("wrong type taken", who, op, "%s = %s answered %d" % (member, short(wrong), status))
        # null stands for a member not sent, except where the body requires the member.
        for member, s in properties(self.v, schema).items():
            if s.get("readOnly") or takes_null(self.v, s) or member not in schema.get("required", []):
                continue
            status, _ = self.send(client, who, op, url, dict(body, **{member: None}))
            if 200 <= status < 300:
                self.find("wrong type taken", who, op, "%s = null answered %d" % (member, status))

    def refuse_anonymous(self, ids):
        """Every operation without a token, and every create twice: what the refusals answer
        is checked as any answer is."""
        anonymous = Client(self.port)
        for op in self.ops:
            if not self.wanted(op) or op.name in OWN_CHECKS:
                continue
            url = self.url(op, ids)
            if url is not None:
                self.send(anonymous, "anon", op, url, body_for(self.v, op, self.n()) if op.takes_json else None)
        anonymous.close()
    def delete_all(self, client, who, ids):
        for op in sorted(self.ops, key=lambda o: -len(o.params)):
            if op.method != "DELETE" or not self.wanted(op):
                continue
            url = self.url(op, ids)
            if url is not None:
                self.send(client, who, op, url)

    def check_events(self, who, op, answer, wanted=()):
        """The events of a stream read whole: each against the declared event schema, and the
        wanted types among them."""
        self.requests += 1
        status, _, text = answer
        if status != 200:
            self.find("turn not started", who, op, "%d %s" % (status, text[:80].decode(errors="replace")))
            return []
        events = [json.loads(line[5:]) for line in text.decode(errors="replace").splitlines()
                  if line.startswith("data:") and line[5:].strip()]
        types = [e.get("type") for e in events]
        for kind in wanted:
            if kind not in types:
                self.find("turn incomplete", who, op, "no %s event in %s" % (kind, types))
        for event in events:
            self.checked += 1
            for e in self.v.errors(event, op.events):
                self.find("event off schema", who, op, "%s: %s" % (event.get("type"), e))
        return events

    def turn_session(self, client, who, op, config):
        status, _, session = client.call("POST", "/api/agent/sessions",
                                         dict(fill(CREATE_BODIES["/api/agent/sessions"], self.n()), **config))
        if status != 200:
            self.find("turn not started", who, op, "session create answered %d" % status)
            return None
        return "/api/agent/sessions/" + session["session_id"]

    def streamed_turn(self, client, who, ids):
        """A turn with a tool call against fake-openai; every event checked against the
        declared event schema."""
        op = self.op_named("POST /api/agent/sessions/{session_id}/messages/stream")
        if op is None or op.events is None:
            self.find("no event schema", who, Operation(self.doc, "-", "post", {}), "the turn's stream is not declared")
            return
        base = self.turn_session(client, who, op, {})
        if base:
            answer = client.raw("POST", base + "/messages/stream", json.dumps({"message": "run echo sweep-tool"}).encode(),
                                timeout=60)
            client.close()
            self.check_events(who, op, answer, ("tool_call_started", "tool_call_finished", "done"))

    def approval_turn(self, client, who):
        """A turn whose tool call waits for the user's approval: while it waits, the pending
        approval, the refused answers and then the approval; the turn's events, those of a
        reconnect and the first ones of the session and LAN event streams checked too."""
        stream_op = self.op_named("POST /api/agent/sessions/{session_id}/messages/stream")
        approve_op = self.op_named("POST /api/agent/sessions/{session_id}/tool-approval")
        pending_op = self.op_named("GET /api/agent/sessions/{session_id}/pending-approval")
        reconnect_op = self.op_named("GET /api/agent/sessions/{session_id}/reconnect-stream")
        base = self.turn_session(client, who, stream_op, {"config": {"model_id": "fake-model",
                                                                      "permission_mode": "default"}})
        if not base:
            return
        # The LAN's events stream only while the LAN is on.
        self.requests += 2
        lan_on, _, _ = self.admin.call("PUT", "/api/lan/config", {"enabled": True})
        listeners = [EventReader(self.port, client.token, path) for path in ("/api/agent/session-events", "/api/lan/events")]
        turn = Background(lambda: Client(self.port, client.token).raw(
            "POST", base + "/messages/stream", json.dumps({"message": "run echo sweep-approval"}).encode(), timeout=60))
        approval_id = None
        deadline = time.monotonic() + 20
        while approval_id is None and time.monotonic() < deadline:
            status, value = self.send(client, who, pending_op, base + "/pending-approval")
            approval_id = find_key(value, "approval_id") if status == 200 else None
            if approval_id is None:
                time.sleep(0.05)
        if approval_id is None:
            self.find("turn incomplete", who, approve_op, "no approval waited")
        else:
            reconnect = Background(lambda: Client(self.port, client.token).raw("GET", base + "/reconnect-stream", timeout=60))
            url = base + "/tool-approval"
            body = {"approved": True, "approval_id": approval_id}
            self.probe(client, who, approve_op, url, body)
            status, _ = self.send(client, who, approve_op, url, body)
            self.baselines[(who, approve_op.name)] = (status, self.last_text[:80].decode(errors="replace"))
            self.check_events(who, reconnect_op, reconnect.result())
        self.check_events(who, stream_op, turn.result(), ("tool_approval_required", "tool_call_finished", "done"))
        for reader in listeners:
            op = self.op_named("GET " + reader.path)
            events = reader.stop()
            if reader.path == "/api/lan/events" and lan_on == 200 and not events:
                self.find("turn incomplete", who, op, "no first event: %r" % reader.received[:200])
            for event in events:
                self.checked += 1
                for e in self.v.errors(event, op.events):
                    self.find("event off schema", who, op, "%s: %s" % (event.get("type"), e))
        self.admin.call("PUT", "/api/lan/config", {"enabled": False})

    def platform_mcp(self, client, who):
        """An external agent's turn (the sweep's stand-in), then the platform MCP endpoint with
        the token the agent was handed: every reply of its declared schema, and what a tolerant
        reader would repair refused with the JSON-RPC error that fits."""
        stream_op = self.op_named("POST /api/agent/sessions/{session_id}/messages/stream")
        op = self.op_named("POST /api/agent/platform-mcp")
        if os.path.exists(self.acp_session):
            os.remove(self.acp_session)
        base = self.turn_session(client, who, stream_op, {"runtime": "acp:" + ACP_AGENT})
        if not base:
            return
        answer = client.raw("POST", base + "/messages/stream", json.dumps({"message": "hello"}).encode(), timeout=60)
        client.close()
        self.check_events(who, stream_op, answer, ("done",))
        try:
            servers = json.load(open(self.acp_session)).get("mcpServers", [])
        except (OSError, ValueError):
            servers = []
        token = next((h["value"].split(" ", 1)[-1] for srv in servers for h in srv.get("headers", [])
                      if h.get("name", "").lower() == "authorization"), None)
        if not token:
            self.find("no MCP token", who, op, "the agent was handed no platform MCP server")
            return
        mcp = Client(self.port, token)
        call = b'{"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"memory_query","arguments":%s}}'
        cases = [
            ("initialize", b'{"jsonrpc":"2.0","id":1,"method":"initialize","params":{}}', None),
            ("tools/list", b'{"jsonrpc":"2.0","id":"a","method":"tools/list"}', None),
            ("a tool", call % b'{"limit":2}', None),
            ("no JSON", b'{"jsonrpc":', -32700),
            ("bytes that are no UTF-8", call % b'{"query":"a\xffb"}', -32700),
            ("an unpaired surrogate in the params", call % b'{"query":"a\\ud800"}', -32602),
            ("an integer beyond 64 bits in the params", call % b'{"limit":9223372036854775808}', -32602),
            ("an unpaired surrogate in the id", b'{"jsonrpc":"2.0","id":"\\ud800","method":"tools/list"}', -32600),
            ("a name that is no text", b'{"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":7}}', -32602),
            ("arguments that are no object", call % b'"x"', -32602),
        ]
        for label, raw, code in cases:
            status, value = self.send(mcp, who, op, "/api/agent/platform-mcp", raw=raw)
            got = value.get("error", {}).get("code") if isinstance(value, dict) else None
            if status != 200 or got != code:
                self.find("JSON-RPC answer", who, op, "%s: %d %s" % (label, status, self.last_text[:100]))
        mcp.close()

    def refused_baselines(self):
        return sorted((who, name, status, text) for (who, name), (status, text) in self.baselines.items()
                      if not 200 <= status < 300)

    def run_as(self, client, who):
        ids = {}
        self.make_records(client, who, ids)
        self.read_all(client, who, ids)
        if who == "admin":
            self.refuse_anonymous(ids)
            for op, _ in self.collections():
                url = self.url(op, ids)
                if url is not None and self.wanted(op):
                    twice = body_for(self.v, op, self.n())
                    self.send(client, who, op, url, twice)
                    self.send(client, who, op, url, twice)
        self.change_all(client, who, ids, ("PUT", "PATCH"))
        self.read_all(client, who, ids)
        self.change_all(client, who, ids, ("POST",))
        self.streamed_turn(client, who, ids)
        self.approval_turn(client, who)
        self.platform_mcp(client, who)
        # A group session, for the operations that take only one.
        group_body = expand(BASELINES["POST /api/agent/sessions/group"]["body"], self.values(ids, who, self.n()))
        status, _, group = client.call("POST", "/api/agent/sessions/group", group_body)
        if status == 200:
            ids["group_session_id"] = group.get("session_id")
        self.refuse_bad_bodies(client, who, ids, [o for o in self.ops if o.method in ("POST", "PUT", "PATCH")])
        self.delete_all(client, who, ids)


def expand(template, values):
    """The template with "{name}" in its texts replaced by values[name]: a text that is only
    "{name}" becomes the value itself (a number stays a number)."""
    if isinstance(template, str):
        whole = re.fullmatch(r"\{(\w+)\}", template)
        if whole and values.get(whole.group(1)) is not None:
            return values[whole.group(1)]
        return re.sub(r"\{(\w+)\}", lambda m: str(values.get(m.group(1), m.group(0))), template)
    if isinstance(template, dict):
        return {k: expand(x, values) for k, x in template.items()}
    if isinstance(template, (list, tuple)):
        return [expand(x, values) for x in template]
    return template


class Background:
    """A call run on a thread of its own; result() waits for it."""
    def __init__(self, fn):
        self.value = (599, "", b"")
        self.thread = threading.Thread(target=self.run, args=(fn,), daemon=True)
        self.thread.start()

    def run(self, fn):
        self.value = fn()

    def result(self, timeout=60):
        self.thread.join(timeout)
        return self.value


class EventReader:
    """The events of a stream that never ends on its own, read until stop()."""
    def __init__(self, port, token, path):
        self.path = path
        self.received = b""
        self.done = threading.Event()
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n\r\n" % (
            path, port, token)).encode())
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        while not self.done.is_set():
            ready, _, _ = select.select([self.sock], [], [], 0.1)
            if not ready:
                continue
            try:
                piece = self.sock.recv(65536)
            except OSError:
                return
            if not piece:
                return
            self.received += piece

    def stop(self):
        """The events read, each "data:" line's object."""
        self.done.set()
        self.thread.join(5)
        self.sock.close()
        head, _, body = self.received.partition(b"\r\n\r\n")
        if b"chunked" in head.lower():
            body = dechunked(body)
        return [json.loads(line[5:]) for line in body.decode(errors="replace").splitlines()
                if line.startswith("data:") and line[5:].strip()]


def dechunked(body):
    """The data of a chunked body, as far as whole chunks go."""
    out = b""
    while body:
        size_line, sep, rest = body.partition(b"\r\n")
        if not sep:
            break
        size = int(size_line.split(b";")[0] or b"0", 16)
        if size == 0 or len(rest) < size:
            break
        out += rest[:size]
        body = rest[size + 2:]
    return out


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
        sweep.sign_ins = {"admin": ("admin", PASSWORD), "user": ("plainsweep", "Passw0rdPlain")}
        sweep.folder = os.path.join(work, "sweep-folder")
        os.makedirs(sweep.folder)
        sweep.acp_session = server.acp_session
        sweep.admin = admin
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
    refused = sweep.refused_baselines()
    print("baseline bodies: %d answered with success, %d refused (%d of them a plain user's on an administrator's "
          "operation)" % (len(sweep.baselines) - len(refused), len(refused),
                          sum(1 for who, _, status, _ in refused if who == "user" and status == 403)))
    for who, name, status, text in refused:
        if not (who == "user" and status == 403):
            print("baseline refused   %-5s %s: %d %s" % (who, name, status, text))
    if args.verbose:
        for op in sweep.ops:
            if not any(op.name in ops for ops in sweep.answered.values()):
                print("never answered with success:", op.name)
    print("findings: %d" % len(sweep.findings))
    return 1 if sweep.findings else 0


if __name__ == "__main__":
    sys.exit(main())
