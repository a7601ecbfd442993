#!/usr/bin/env python3
"""The scaling sweep: for every operation of the server's /openapi.json and every tool the server
offers a model, one request grown along generic shapes at N, 2N, 4N and 8N on a fresh server,
beside a plain request of the same size, and what each step cost the server.

Shapes: members per object, items per array, nesting depth, the length of every text member,
and text made of one token repeated that some reader treats specially (#tag, @name, $formula$,
Markdown and HTML constructs, distinct HTML attributes of one tag, nested tables, cron items,
template rules, path elements, line breaks). Text grows at every text member of the body (each
kept within its declared maxLength, so that the request still reaches its handler), at the
string query parameters, or in the file of an upload. Tools are driven through the fake model
(fake-openai's "call NAME FILE"), their arguments grown the same way.

Each step records the server's CPU (and that of the children it reaped), the growth of its peak
resident memory (VmHWM, reset before the request), the bytes it wrote to its log and the bytes
it answered. A finding is a cost beyond the plain input's that grows more than 2.5x per doubling
of the input, held over two doublings and judged only where it passes a floor (0.5 s of CPU,
32 MB, 128 KB of log) so that noise is no finding; a step past a budget for one request (1 s of CPU,
256 MB, 1 MB of log); a request that times out; or a server that dies. A step that looks like a
finding is measured again and the smaller cost kept.

An operation that runs outside programs (the Word export's converters) pays their start on every
request, whatever it holds: the children's CPU of a tiny plain request of the operation is its
start, shown in the table, and the CPU budget counts the children's CPU beyond it. Their growth
is judged as everything else is.

  scaling_sweep.py --server PATH --fake-model PATH [options]
    --only REGEX        operations ("METHOD /path") and tools ("tool NAME") matching REGEX
    --shapes a,b        only these shapes (default: all)
    --base-bytes N      the size of the first step (32768); steps double it three times
    --part K/N          the K-th of N slices of the operations and tools (split a long run)
    --jobs J            servers at once (2)
    --out FILE          every series as a JSON line (for --table)
    --table FILE...     prints the table of earlier runs' --out files, nothing else
    --rows N            rows of the table beside the findings (40; 0 prints every series)
    --replay FILE       only the series FILE names (a JSON list of {"target", "site", "shape",
                        "base_bytes"}); the exit status is 1 when any is a finding (a series that
                        finds something is run again, alone: only a finding that repeats counts)
Runs in a network namespace of its own where the machine allows one (only loopback), so nothing
a request starts reaches another host. Exit status 1 when a finding was printed.
"""
import argparse
import copy
import json
import os
import re
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server_harness as harness  # noqa: E402

STEPS = 4
RATIO_LIMIT = 2.5
FLOOR = {"cpu": 0.5, "mb": 32.0, "log": 128 * 1024}
BUDGET = {"cpu": 1.0, "mb": 256.0, "log": 1 << 20}
TIMEOUT = 120
START_BYTES = 256  # the tiny plain request that measures an operation's start of outside programs
# Operations left out, with the reason: what they cost is not the request's.
LEFT_OUT = {
    "POST /api/agent/runtimes/detect": "runs the coding agents installed on the machine to ask their versions",
    "POST /api/agent/skills/open-folder": "starts the desktop's file manager",
    "POST /api/agent/knowledge-base/open-folder": "starts the desktop's file manager",
}
QUERY_SHARE = 8  # query parameters grow to an eighth of the body's sizes: an address is short

# --- shapes -------------------------------------------------------------------------------------

# Text made of one token repeated, by shape name.
TOKENS = {
    "tag": "#a ",
    "mention": "@a ",
    "formula": "$x_{i}^2$ ",
    "md-inline": "**a** _b_ `c` [d](e) ",
    "md-block": "# h\n- a\n> q\n\n",
    "md-table": "| a | b |\n|---|---|\n| c | d |\n\n",
    "md-footnote": "x[^1]\n\n[^1]: y\n",
    "md-nesting": "> - ",
    "html": "<p><b>a</b></p>",
    "html-open": "<b>",
    "table-nest": "<table><tr><td>",
    "template-rule": "p{color:red}",
    "path": "a/",
    "lines": "\n",
    "cron": "*,",
}
TEXT_SHAPES = ["text", "html-attrs"] + list(TOKENS)
STRUCTURE_SHAPES = ["members", "items", "depth"]
ALL_SHAPES = STRUCTURE_SHAPES + TEXT_SHAPES


def filled(shape, length):
    """A text of about `length` bytes in the shape."""
    if length <= 0:
        return ""
    if shape == "text":
        return "a" * length
    if shape == "plain":
        return ("plain words " * (length // 12 + 1))[:length]
    if shape == "html-attrs":
        out, i = ["<p"], 0
        size = 2
        while size < length - 7:
            name = f" a{i}"
            out.append(name)
            size += len(name)
            i += 1
        return "".join(out) + ">x</p>"
    token = TOKENS[shape]
    text = token * (length // len(token) + 1)
    if shape == "cron":
        return text[: max(1, length - 9)].rstrip(",") + " * * * *"
    return text[:length]


# --- the request a schema describes ---------------------------------------------------------------


class Schemas:
    def __init__(self, document):
        self.components = (document.get("components") or {}).get("schemas") or {}

    def resolve(self, schema, seen=0):
        while isinstance(schema, dict) and "$ref" in schema and seen < 20:
            schema = self.components.get(schema["$ref"].rsplit("/", 1)[-1], {})
            seen += 1
        if isinstance(schema, dict):
            for key in ("oneOf", "anyOf", "allOf"):
                if schema.get(key):
                    merged = dict(schema)
                    del merged[key]
                    for part in schema[key]:
                        part = self.resolve(part, seen + 1)
                        merged.setdefault("type", part.get("type"))
                        if part.get("properties"):
                            merged.setdefault("properties", {}).update(part["properties"])
                        if key != "allOf":
                            break
                    schema = merged
        return schema if isinstance(schema, dict) else {}


def kind(schema):
    t = schema.get("type")
    if isinstance(t, list):
        t = next((x for x in t if x != "null"), "string")
    if not t:
        t = "object" if "properties" in schema else "string" if "enum" not in schema else "enum"
    return t


class Site:
    """Where one shape is grown: the text members (path, maxLength), the free-form objects,
    the arrays (path, an item) of one JSON value."""

    def __init__(self):
        self.texts, self.objects, self.arrays = [], [], []


def sample(schemas, schema, name, fixtures, site, path, depth=0):
    schema = schemas.resolve(schema)
    if name in fixtures:
        return NUMBER_MARKS[name] if kind(schema) in ("integer", "number") else fixtures[name]
    if "enum" in schema and schema["enum"]:
        return schema["enum"][0]
    if "default" in schema and schema["default"] is not None:
        value = copy.deepcopy(schema["default"])
        if kind(schema) == "string" and isinstance(value, str) and depth < 4:
            site.texts.append((path, schema.get("maxLength")))
        return value
    t = kind(schema)
    if t == "string":
        fmt = schema.get("format", "")
        if fmt == "date-time":
            return "2026-01-01T00:00:00Z"
        if fmt == "date":
            return "2026-01-01"
        if depth < 4:
            site.texts.append((path, schema.get("maxLength")))
        return "x"
    if t == "integer":
        return max(int(schema.get("minimum", 1) or 1), 1)
    if t == "number":
        return 1
    if t == "boolean":
        return False
    if t == "array":
        item = sample(schemas, schema.get("items") or {}, "", fixtures, Site(), path + [0], depth + 1)
        site.arrays.append((path, item))
        return [item] if schema.get("minItems") else []
    if t == "object" or t == "enum":
        props = schema.get("properties") or {}
        if not props or depth >= 4:
            site.objects.append(path)
            return {}
        return {key: sample(schemas, sub, key, fixtures, site, path + [key], depth + 1) for key, sub in props.items()}
    return None


def set_at(value, path, new):
    if not path:
        return new
    target = value
    for key in path[:-1]:
        target = target[key]
    target[path[-1]] = new
    return value


def get_at(value, path):
    for key in path:
        value = value[key]
    return value


def share_lengths(caps, total):
    """Splits `total` bytes over text members, each within its cap (None: none)."""
    lengths = [0] * len(caps)
    left, open_ = total, [i for i in range(len(caps))]
    while open_ and left > 0:
        each = max(1, left // len(open_))
        still = []
        for i in open_:
            room = (caps[i] - lengths[i]) if caps[i] else each
            give = min(each, room)
            lengths[i] += give
            left -= give
            if caps[i] is None or lengths[i] < caps[i]:
                still.append(i)
        if len(still) == len(open_) and each == 1:
            break
        open_ = still
    return lengths


def grown_json(base, site, shape, size):
    """The JSON value `base` with `shape` grown to about `size` bytes."""
    value = copy.deepcopy(base)
    holder = site.objects[0] if site.objects else None
    if shape in ("members", "depth"):
        target = holder if holder is not None else []
        obj = get_at(value, target) if isinstance(get_at(value, target), dict) else None
        if obj is None:
            return None
        if shape == "members":
            for i in range(size // 12):
                obj[f"m{i}"] = "v"
        else:
            levels = max(2, size // 512)
            obj["nest"] = json.loads("[" * levels + "]" * levels)
        return value
    if shape == "items":
        if not site.arrays:
            return None
        path, item = site.arrays[0]
        item_bytes = max(2, len(json.dumps(item)) + 1)
        return set_at(value, path, [copy.deepcopy(item) for _ in range(size // item_bytes)])
    texts = site.texts
    if not texts:
        if holder is None or not isinstance(get_at(value, holder), dict):
            return None
        get_at(value, holder)["note"] = filled(shape, size)
        return value
    lengths = share_lengths([cap for _, cap in texts], size)
    for (path, _), length in zip(texts, lengths):
        set_at(value, path, filled(shape, max(length, 1)))
    return value


def plain_json(base, site, size):
    """`base` with its first text member (or a member of its own) holding plain words, so that
    the body is about `size` bytes."""
    value = copy.deepcopy(base)
    if site.texts:
        path, cap = site.texts[0]
        return set_at(value, path, filled("plain", min(size, cap) if cap else size))
    if isinstance(value, dict):
        value["note"] = filled("plain", size)
    return value


# --- the targets: operations and tools ------------------------------------------------------------


class Target:
    """One operation or tool and how to send it a grown input."""

    def __init__(self, name):
        self.name = name
        self.sites = {}  # site name -> function(shape, size) -> sender or None; "plain" too

    def shapes(self, site):
        return ALL_SHAPES if site in ("body", "args") else TEXT_SHAPES

    def sender(self, site, shape, size):
        """The request of one step, or None where the shape does not apply."""
        if shape != "plain" and shape not in self.shapes(site):
            return None
        return self.sites[site](shape, size)


def multipart(fields, files):
    boundary = "----scalingsweep0x7MA4YWxk"
    parts = []
    for name, value in fields.items():
        parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n{value}\r\n'.encode())
    for name, (filename, data) in files.items():
        head = (f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"; filename="{filename}"\r\n'
                "Content-Type: application/octet-stream\r\n\r\n").encode()
        parts.append(head + data.encode() + b"\r\n")
    parts.append(f"--{boundary}--\r\n".encode())
    return f"multipart/form-data; boundary={boundary}", b"".join(parts)


FIXTURES = ["provider_id", "session_id", "message_id", "memory_id", "template_id", "task_id", "server_id", "role_id",
            "user_id"]
# A request is built once for every server: the ids of the records a server made for it are put
# in where these marks stand when it is sent.
MARKS = {name: f"@@{name}@@" for name in FIXTURES}
NUMBER_MARKS = {name: f"@@#{name}@@" for name in FIXTURES}  # where the schema wants a number


def bind(server, data, in_url=False):
    """data (str or bytes) with the server's record ids in place of the marks."""
    raw = isinstance(data, bytes)
    text = data.decode("latin-1") if raw else data
    if "@@" in text or "%40%40" in text:
        for name, mark in MARKS.items():
            value = server.fixtures.get(name, 1)
            if in_url:
                text = text.replace(urllib.parse.quote(mark, safe=""), urllib.parse.quote(str(value), safe=""))
                text = text.replace(urllib.parse.quote_plus(mark), urllib.parse.quote(str(value), safe=""))
                text = text.replace(mark, urllib.parse.quote(str(value), safe=""))
            else:
                number = int(value) if str(value).isdigit() else value
                text = text.replace(json.dumps(NUMBER_MARKS[name]), json.dumps(number))
                text = text.replace(json.dumps(mark), json.dumps(str(value))).replace(mark, str(value))
    return text.encode("latin-1") if raw else text


def operation_targets(document, fixtures=MARKS):
    schemas = Schemas(document)
    targets = []
    for path, item in sorted(document.get("paths", {}).items()):
        for method, op in sorted(item.items()):
            if method not in ("get", "post", "put", "patch", "delete"):
                continue
            targets.append(operation_target(schemas, path, method.upper(), op, fixtures))
    return targets


def operation_target(schemas, path, method, op, fixtures):
    target = Target(f"{method} {path}")
    params = op.get("parameters") or []
    filled_path = re.sub(r"\{([^}]+)\}", lambda m: urllib.parse.quote(str(fixtures.get(m.group(1), "1")), safe=""), path)
    query = {}
    query_texts = []
    for p in params:
        if p.get("in") != "query":
            continue
        schema = p.get("schema") or {}
        name = p["name"]
        if name in fixtures:
            query[name] = str(fixtures[name])
        elif kind(schema) == "integer" or kind(schema) == "number":
            query[name] = "1"
        elif kind(schema) == "boolean":
            query[name] = "false"
        else:
            query[name] = "x" if p.get("required") else ""
            query_texts.append(name)
    answers = op.get("responses") or {}
    streams = any("text/event-stream" in (r.get("content") or {}) for r in answers.values() if isinstance(r, dict))
    idle = 3 if streams else None

    def address(q):
        q = {k: v for k, v in q.items() if v != ""}
        return filled_path + ("?" + urllib.parse.urlencode(q) if q else "")

    def send(body=None, content_type="application/json", q=None):
        url = address(query if q is None else q)
        if isinstance(body, str):
            body = body.encode()
        return lambda server: server.request(method, bind(server, url, True), None if body is None else bind(server, body),
                                             content_type, timeout=TIMEOUT, idle_timeout=idle)

    content = ((op.get("requestBody") or {}).get("content")) or {}
    if "application/json" in content:
        site = Site()
        schema = content["application/json"].get("schema") or {}
        base = sample(schemas, schema, "", fixtures, site, [])
        if not isinstance(base, (dict, list)):
            base = {}
        if isinstance(base, dict) and not site.objects:
            site.objects.append([])

        def body(shape, size, base=base, site=site):
            value = plain_json(base, site, size) if shape == "plain" else grown_json(base, site, shape, size)
            return None if value is None else send(json.dumps(value))

        target.sites["body"] = body
    elif any(t.startswith("multipart/") for t in content):
        schema = schemas.resolve(next(v for t, v in content.items() if t.startswith("multipart/")).get("schema") or {})
        props = schema.get("properties") or {"file": {"format": "binary"}}
        files = [k for k, v in props.items() if schemas.resolve(v).get("format") == "binary"
                 or kind(schemas.resolve(v)) == "array"] or ["file"]
        fields = {k: (fixtures.get(k) or "x") for k in props if k not in files}
        # A file the route reads as JSON (a chat export) carries the text as a message.
        as_json = "JSON" in json.dumps(props.get(files[0], {}))

        def upload(shape, size, fields=fields, files=files, as_json=as_json):
            text = filled("plain" if shape == "plain" else shape, size)
            if as_json:
                text = json.dumps({"messages": [{"localType": 1, "senderUsername": "a", "content": text}]})
            content_type, data = multipart(fields, {files[0]: ("bench.json" if as_json else "bench.md", text)})
            return send(data, content_type)

        target.sites["file"] = upload
    elif content:
        raw_type = next(iter(content))

        def raw(shape, size, raw_type=raw_type):
            text = filled("plain" if shape == "plain" else shape, size)
            return send(("text=" + urllib.parse.quote(text)) if "urlencoded" in raw_type else text, raw_type)

        target.sites["file"] = raw
    elif method in ("POST", "PUT", "PATCH"):
        target.sites["body"] = lambda shape, size: (send(json.dumps({"note": filled("plain", size)}))
                                                    if shape == "plain" else
                                                    send(json.dumps(grown_json({}, Site(), shape, size)))
                                                    if shape in ("members", "depth") else
                                                    send(json.dumps({"note": filled(shape, size)}))
                                                    if shape in TEXT_SHAPES else None)
    if query_texts:
        def in_query(shape, size):
            size = max(64, size // QUERY_SHARE)
            q = dict(query)
            if shape == "plain":
                q[query_texts[0]] = filled("plain", size)
            else:
                each = max(1, size // len(query_texts))
                for name in query_texts:
                    q[name] = filled(shape, each)
            return send(q=q, body=None)

        target.sites["query"] = in_query
    path_params = re.findall(r"\{([^}]+)\}", path)
    if not target.sites and path_params:
        # Nothing but the address to grow: its last path parameter.
        def in_path(shape, size, name=path_params[-1]):
            text = filled("plain" if shape == "plain" else shape, max(64, size // QUERY_SHARE))
            url = path.replace("{" + name + "}", urllib.parse.quote(text, safe=""))
            url = re.sub(r"\{([^}]+)\}", lambda m: urllib.parse.quote(str(fixtures.get(m.group(1), "1")), safe=""), url)
            return lambda server: server.request(method, bind(server, url, True), timeout=TIMEOUT, idle_timeout=idle)

        target.sites["path"] = in_path
    return target


def tool_targets(tools, scratch, fixtures=MARKS):
    schemas = Schemas({})
    targets = []
    for tool in tools:
        fn = tool.get("function") or {}
        name = fn.get("name")
        if not name:
            continue
        target = Target(f"tool {name}")
        site = Site()
        base = sample(schemas, fn.get("parameters") or {}, "", fixtures, site, [])
        if not isinstance(base, dict):
            base = {}
        if not site.objects:
            site.objects.append([])

        def args(shape, size, base=base, site=site, name=name):
            value = plain_json(base, site, size) if shape == "plain" else grown_json(base, site, shape, size)
            if value is None:
                return None
            return call_tool(name, value, scratch)

        target.sites["args"] = args
        targets.append(target)
    return targets


def call_tool(name, arguments, scratch):
    def send(server):
        fd, file = tempfile.mkstemp(dir=scratch, suffix=".json")
        with os.fdopen(fd, "w") as f:
            f.write(bind(server, json.dumps(arguments)))
        session = server.tool_session
        try:
            # A tool that waits for the user (a question, an approval) holds the stream silent.
            return server.post_json(f"/api/agent/sessions/{session}/messages/stream",
                                    {"message": f"call {name} {file}"}, timeout=TIMEOUT, idle_timeout=5)
        finally:
            os.unlink(file)
    return send


# --- fixtures: records whose ids path parameters name -----------------------------------------------


def pick(answer, *names):
    body = answer.json() or {}
    for scope in (body, body.get("data") if isinstance(body.get("data"), dict) else {}):
        for n in names:
            if isinstance(scope, dict) and scope.get(n) not in (None, ""):
                return scope[n]
    return None


def make_fixtures(server, fake):
    f = {}
    harness.add_model(server, fake)
    providers = server.request("GET", "/api/agent/providers").json()
    if isinstance(providers, list) and providers:
        f["provider_id"] = providers[0].get("id")
    f["session_id"] = harness.new_session(server)
    server.post_json(f"/api/agent/sessions/{f['session_id']}/messages/stream", {"message": "hello"}, timeout=30)
    messages = server.request("GET", f"/api/agent/sessions/{f['session_id']}/messages").json()
    rows = messages if isinstance(messages, list) else (messages or {}).get("messages") or (messages or {}).get("items") or []
    if rows and isinstance(rows[-1], dict):
        f["message_id"] = rows[-1].get("message_id") or rows[-1].get("id")
    f["memory_id"] = pick(server.post_json("/api/agent/memories", {"content": "fixture"}), "id", "memory_id")
    f["template_id"] = pick(server.post_json("/api/agent/md2word/templates", {"name": "fixture", "css": "p{}"}),
                            "id", "template_id")
    f["task_id"] = pick(server.post_json(f"/api/agent/sessions/{f['session_id']}/scheduled-tasks",
                                         {"trigger_message": "x", "cron_expression": "0 0 1 1 *"}), "id", "task_id")
    f["server_id"] = pick(server.post_json("/api/agent/mcp-servers", {"name": "fixture", "server_type": "stdio",
                                                                      "command": "true"}), "id", "server_id")
    f["role_id"] = pick(server.post_json("/api/agent/roles", {"name": "fixture", "description": "x"}), "id", "role_id")
    me = server.request("GET", "/api/auth/me").json() or {}
    f["user_id"] = me.get("id") or (me.get("user") or {}).get("id") or 1
    server.post_json(f"/api/agent/sessions/{f['session_id']}/workspace/file-create", {"path": "a.md", "content": "a"})
    return {k: v for k, v in f.items() if v not in (None, "")}


# --- one series: a target's site and shape at four sizes on a fresh server ------------------------


class Series:
    def __init__(self, target, site, shape, sizes):
        self.target, self.site, self.shape, self.sizes = target, site, shape, sizes
        self.steps, self.plain, self.statuses = [], [], []
        self.notes = []
        self.start_cpu = 0.0  # the children's CPU of the operation's tiny plain request

    def findings(self):
        return judge([vars(c) for c in self.steps], self.notes, [vars(c) for c in self.plain], self.start_cpu)

    def row(self):
        return {"target": self.target, "site": self.site, "shape": self.shape, "sizes": self.sizes,
                "statuses": self.statuses, "steps": [vars(c) for c in self.steps],
                "plain": [vars(c) for c in self.plain], "start_cpu": self.start_cpu, "notes": self.notes,
                "findings": self.findings()}


def budgeted_cpu(cost, start_cpu):
    """The CPU a step is judged by against the budget: the server's own and its children's beyond
    the start of the outside programs the operation runs for every request."""
    return cost["cpu"] + max(0.0, cost["child_cpu"] - start_cpu)


def judge(steps, notes, plain=(), start_cpu=0.0):
    """The findings of a series' steps (dicts of harness.Cost's fields), beside the plain input's
    cost at each size."""
    found = list(notes)

    def values(costs):
        return {"cpu": [c["cpu"] + c["child_cpu"] for c in costs], "mb": [c["peak_mb"] for c in costs],
                "log": [c["log_bytes"] for c in costs]}

    mine, base = values(steps), values(plain)
    budgeted = dict(mine, cpu=[budgeted_cpu(c, start_cpu) for c in steps])
    two = RATIO_LIMIT ** 2
    for metric, v in mine.items():
        if budgeted[metric] and max(budgeted[metric]) > BUDGET[metric]:
            found.append(f"{metric} past budget")
        # What the shape costs beyond a plain input of its size, growing past the limit over two
        # doublings: one noisy step is no finding.
        extra = [max(0.0, x - (base[metric][i] if i < len(base[metric]) else 0)) for i, x in enumerate(v)]
        for i in range(2, len(extra)):
            if extra[i] > FLOOR[metric] and extra[i] > two * max(extra[i - 2], FLOOR[metric] / two / 2):
                found.append(f"{metric} x{(extra[i] / max(extra[i - 2], 1e-9)) ** 0.5:.1f} per doubling to step {i + 1}")
                break
    return found


def suspect(steps, cost, start_cpu):
    """Whether a step's cost would make a finding."""
    if (budgeted_cpu(vars(cost), start_cpu) > BUDGET["cpu"] or cost.peak_mb > BUDGET["mb"]
            or cost.log_bytes > BUDGET["log"]):
        return True
    if not steps:
        return False
    last = steps[-1]
    return any(now > FLOOR[m] and now > RATIO_LIMIT * max(before, FLOOR[m] / RATIO_LIMIT / 2)
               for m, now, before in (("cpu", cost.total_cpu, last.total_cpu), ("mb", cost.peak_mb, last.peak_mb),
                                      ("log", cost.log_bytes, last.log_bytes)))


def measure_start(server, build, target):
    """The children's CPU of the operation's tiny plain request, the least of two: what starting
    its outside programs costs whatever the request holds."""
    send = build("plain", START_BYTES)
    costs = []
    for _ in range(2):
        if not send or not server.alive():
            break
        if target.name.startswith("tool "):
            server.tool_session = harness.new_session(server)
        costs.append(server.measure(lambda: send(server))[1].child_cpu)
    return min(costs, default=0.0)


def run_series(target, site, shapes, program, fake, base_bytes, scratch):
    """Every shape of one site of a target, on one fresh server; the plain input at each size."""
    out = []
    sizes = [base_bytes << i for i in range(STEPS)]
    server = harness.Server(program)
    try:
        server.start()
        server.fixtures = make_fixtures(server, fake)
        def build(shape, size):
            return target.sender(site, shape, size)
        plain = []
        for size in sizes:
            send = build("plain", size)
            if target.name.startswith("tool "):
                server.tool_session = harness.new_session(server)
            plain.append(server.measure(lambda: send(server))[1] if send and server.alive() else harness.Cost())
        start_cpu = measure_start(server, build, target) if any(p.child_cpu > 0.05 for p in plain) else 0.0
        for shape in shapes:
            series = Series(target.name, site, shape, sizes)
            series.start_cpu = start_cpu
            for size in sizes:
                send = build(shape, size)
                if send is None:
                    break
                if not server.alive():
                    series.notes.append("the server died")
                    break
                if target.name.startswith("tool "):
                    server.tool_session = harness.new_session(server)  # each call in a history of its own
                answer, cost = server.measure(lambda: send(server))
                if suspect(series.steps, cost, start_cpu) and server.alive():
                    # Once more: a finding holds only when the step costs as much again.
                    answer, again = server.measure(lambda: send(server))
                    cost = min(cost, again, key=lambda c: c.total_cpu)
                series.steps.append(cost)
                series.statuses.append(answer.status)
                if answer.timed_out and answer.seconds >= TIMEOUT:
                    series.notes.append(f"no answer in {TIMEOUT} s")
                    break
                if not server.alive():
                    series.notes.append("the server died")
                    break
            if series.steps:
                series.plain = plain
                out.append(series)
            if not server.alive():
                server.stop()
                server = harness.Server(program)
                server.start()
                server.fixtures = make_fixtures(server, fake)
    except RuntimeError as e:
        s = Series(target.name, site, "start", sizes)
        s.notes.append(str(e).splitlines()[0][:120])
        out.append(s)
    finally:
        server.stop()
    return out


# --- the table ----------------------------------------------------------------------------------


def ratio_text(values):
    out = []
    for a, b in zip(values, values[1:]):
        out.append("-" if max(a, b) < 0.02 else f"{b / a:.1f}" if a > 0 else "new")
    return "/".join(out)


def print_table(rows, limit):
    def largest(r):
        return max([s["cpu"] + s["child_cpu"] for s in r["steps"]] or [0])

    for r in rows:
        r["findings"] = judge(r["steps"], r.get("notes", []), r["plain"], r.get("start_cpu", 0.0))
    chosen = [r for r in rows if r["findings"]]
    rest = sorted((r for r in rows if not r["findings"]), key=largest, reverse=True)
    chosen += rest if limit == 0 else rest[:limit]
    print(f"scaling sweep: {len(rows)} series; sizes double from the first step; CPU ratios per doubling;"
          " the largest step's cost beside a plain input of its size")
    head = (f"{'operation or tool':<58} {'site:shape':<20} {'KB 8N':>6} {'status':>7} {'CPU ratios':>14}"
            f" {'CPU s':>7} {'start s':>7} {'peak MB':>8} {'log KB':>7} {'ans KB':>7} | {'plain s':>7} {'MB':>6}  finding")
    print(head)
    print("-" * len(head))
    for r in chosen:
        steps = r["steps"]
        cpu = [s["cpu"] + s["child_cpu"] for s in steps]
        big = max(range(len(steps)), key=lambda i: cpu[i]) if steps else 0
        s = steps[big] if steps else {"cpu": 0, "child_cpu": 0, "peak_mb": 0, "log_bytes": 0, "answer_bytes": 0}
        p = r["plain"][big] if len(r["plain"]) > big else {"cpu": 0, "child_cpu": 0, "peak_mb": 0}
        statuses = sorted(set(r["statuses"]))
        print(f"{r['target'][:58]:<58} {(r['site'] + ':' + r['shape'])[:20]:<20} {r['sizes'][-1] // 1024:>6}"
              f" {','.join(map(str, statuses))[:7]:>7} {ratio_text(cpu):>14} {cpu[big] if cpu else 0:>7.2f}"
              f" {r.get('start_cpu', 0.0):>7.2f}"
              f" {s['peak_mb']:>8.1f} {s['log_bytes'] / 1024:>7.1f} {s['answer_bytes'] / 1024:>7.1f} |"
              f" {p['cpu'] + p['child_cpu']:>7.2f} {p['peak_mb']:>6.1f}  {'; '.join(r['findings'])}")
    found = sum(1 for r in rows if r["findings"])
    print(f"{found} finding(s)")
    return found


# --- main -----------------------------------------------------------------------------------------


def discover(program, fake_program):
    """The operations of /openapi.json and the tools a session offers the model."""
    fake = harness.FakeModel(fake_program)
    try:
        with harness.Server(program) as server:
            document = server.request("GET", "/openapi.json").json() or {}
            fixtures = make_fixtures(server, fake)
            tools = fake.tools()
    finally:
        fake.stop()
    return document, tools, fixtures


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--server")
    ap.add_argument("--fake-model")
    ap.add_argument("--only", default="")
    ap.add_argument("--shapes", default="")
    ap.add_argument("--base-bytes", type=int, default=32768)
    ap.add_argument("--part", default="1/1")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--out")
    ap.add_argument("--table", nargs="*")
    ap.add_argument("--rows", type=int, default=40)
    ap.add_argument("--replay")
    args = ap.parse_args()

    if args.table:
        rows = []
        for name in args.table:
            with open(name) as f:
                rows += [json.loads(line) for line in f if line.strip()]
        return 1 if print_table(rows, args.rows) else 0
    if not args.server or not args.fake_model:
        ap.error("--server and --fake-model are needed")
    harness.in_private_network([sys.executable] + sys.argv)

    document, tools, fixtures = discover(args.server, args.fake_model)
    scratch = tempfile.mkdtemp(prefix="orv-sweep-")
    targets = operation_targets(document) + tool_targets(tools, scratch)
    wanted_shapes = [s for s in args.shapes.split(",") if s]
    plan = []  # (target, site, shapes, base bytes)
    if args.replay:
        with open(args.replay) as f:
            cases = json.load(f)
        by_name = {t.name: t for t in targets}
        for case in cases:
            t = by_name.get(case["target"])
            if t is None or case["site"] not in t.sites:
                print(f"replay: {case['target']} has no {case['site']} (the route or tool is gone?)")
                return 1
            plan.append((t, case["site"], [case["shape"]], case.get("base_bytes", args.base_bytes)))
    else:
        only = re.compile(args.only) if args.only else None
        chosen = [t for t in targets if (not only or only.search(t.name)) and t.name not in LEFT_OUT]
        for name, why in LEFT_OUT.items():
            print(f"left out: {name}: {why}")
        k, n = (int(x) for x in args.part.split("/"))
        chosen = chosen[k - 1::n]
        for t in chosen:
            for site in t.sites:
                shapes = [s for s in t.shapes(site) if not wanted_shapes or s in wanted_shapes]
                if shapes:
                    plan.append((t, site, shapes, args.base_bytes))
    print(f"scaling sweep: {len(plan)} target sites, {len(tools)} tools offered to the model", flush=True)

    fake = harness.FakeModel(args.fake_model)
    rows, lock = [], threading.Lock()
    out = open(args.out, "a") if args.out else None
    todo = list(plan)

    def worker():
        while True:
            with lock:
                if not todo:
                    return
                target, site, shapes, base = todo.pop(0)
            begin = time.time()
            done = run_series(target, site, shapes, args.server, fake, base, scratch)
            with lock:
                for s in done:
                    row = s.row()
                    rows.append(row)
                    if out:
                        out.write(json.dumps(row) + "\n")
                        out.flush()
                flag = sum(1 for s in done if s.findings())
                print(f"  {target.name} [{site}] {len(done)} series, {flag} finding(s), {time.time() - begin:.0f} s",
                      file=sys.stderr, flush=True)

    threads = [threading.Thread(target=worker) for _ in range(max(1, args.jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if args.replay:
        # On a busy machine (the suite runs beside other tests) one run of a series can cost more
        # than its input makes it: a replayed finding holds only when a second run, alone, finds it too.
        found = {(r["target"], r["site"], r["shape"]) for r in rows if r["findings"]}
        again = [p for p in plan if (p[0].name, p[1], p[2][0]) in found]
        if again:
            print(f"replay: {len(again)} series found something; run again, alone", file=sys.stderr, flush=True)
            rows[:] = [r for r in rows if (r["target"], r["site"], r["shape"]) not in found]
            todo.extend(again)
            worker()
    fake.stop()
    if out:
        out.close()
    return 1 if print_table(rows, 0 if args.replay else args.rows) else 0


if __name__ == "__main__":
    sys.exit(main())
