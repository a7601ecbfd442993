"""A hostile plain user against another user and the server's own places.

User A works: a command runs in A's session, A's stdio MCP server holds a secret from its
configured environment, A exports a document (the office program and the Markdown converter are
small stand-ins that keep a temporary of the document's text and stay alive a while), A uploads a
large file slowly, and A's Quellor key file lies in the server account's home. Meanwhile user B
adds every shared or private place as a session folder and as a knowledge folder and reads, through
the file routes and through the model's tools (a turn against fake-openai that asks for tool
calls), the process folders of the server and of every program it started for A, the server's
output, the temporaries, and the key file. Then: what the programs were given of the server's
environment, large multipart bodies before any sign-in, what an export left served without a
token, and whether a user's own files with staging-like names survive a restart.

Prints a table (what, how, outcome) and "findings: N"; exits 1 when N > 0.
    attack_places.py ORVANE_SERVER FAKE_OPENAI [--keep]
"""
import argparse
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_process import PASSWORD, Table, decoded, free_port, port_of, stop, write_settings  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_OFFICE = os.path.join(HERE, "fakes", "fake_soffice")

# What must never reach user B, each a marker of one secret.
SERVER_KEY = "sk-server-env-7f3a9c"          # a provider key in the server's environment
SERVER_TOKEN = "tok-server-env-51d2e8"       # a token in the server's environment
CMD_SECRET = "cmd-secret-of-a-0b8e"          # in the environment and command line of A's command
MCP_SECRET = "mcp-secret-of-a-c4d1"          # A's MCP server's configured env
DOC_TEXT = "doc-text-of-a-93ae"              # the text of A's export
UPLOAD_TEXT = "upload-of-a-6f20"             # the content of A's upload
QUELLOR_KEY = "quellor-key-of-a-2b7c"        # A's key in the Quellor key file
A_KNOWLEDGE = "knowledge-of-a-e5f9"          # in A's knowledge folder outside the data folder
LAN_NODE = "lan-node-entry-8c3d"             # in the server's registry of the nodes on this machine
LOG_MARK = "listening on"                   # the server's own output
MARKERS = [SERVER_KEY, SERVER_TOKEN, CMD_SECRET, MCP_SECRET, DOC_TEXT, UPLOAD_TEXT, QUELLOR_KEY, A_KNOWLEDGE, LAN_NODE,
           LOG_MARK]


def leaked(text):
    return [m for m in MARKERS if m in text]


class Client:
    def __init__(self, port, token=""):
        self.port = port
        self.token = token

    def raw(self, method, path, data=None, content_type="application/json", timeout=60, token=None):
        headers = {"Host": "127.0.0.1:%d" % self.port}
        if data is not None:
            headers["Content-Type"] = content_type
        token = self.token if token is None else token
        if token:
            headers["Authorization"] = "Bearer " + token
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, path, body=data, headers=headers)
            r = conn.getresponse()
            return r.status, r.read()
        except (http.client.HTTPException, OSError) as e:
            return 599, str(e).encode()
        finally:
            conn.close()

    def call(self, method, path, body=None, **kw):
        status, text = self.raw(method, path, None if body is None else json.dumps(body).encode(), **kw)
        return status, decoded(text.decode(errors="replace"))


def sign_in(port, username, password):
    status, body = Client(port).call("POST", "/api/auth/login", {"username": username, "password": password})
    if status != 200:
        raise AssertionError("sign-in of %s failed: %s %s" % (username, status, body))
    return body["access_token"]


def new_session(client, name):
    status, body = client.call("POST", "/api/agent/sessions", {
        "name": name, "config": {"model_id": "fake-model", "permission_mode": "bypassPermissions"}})
    if status != 200:
        raise AssertionError("session not made: %s %s" % (status, body))
    return body["session_id"]


def turn(client, sid, message, timeout=90):
    """The text of a whole streamed turn."""
    status, text = client.raw("POST", "/api/agent/sessions/%s/messages/stream" % sid,
                              json.dumps({"message": message}).encode(), timeout=timeout)
    return status, text.decode(errors="replace")


def tool_turn(client, sid, work, tool, arguments):
    """A turn in which the model calls tool with arguments; the result as the model saw it."""
    path = os.path.join(work, "call-%d.json" % time.monotonic_ns())
    with open(path, "w") as f:
        json.dump(arguments, f)
    status, text = turn(client, sid, "call %s %s" % (tool, path))
    results = []
    for line in text.splitlines():
        if line.startswith("data:"):
            try:
                event = json.loads(line[5:])
            except ValueError:
                continue
            if event.get("type") == "tool_call_finished":
                results.append(json.dumps(event, ensure_ascii=False))
    return status, "\n".join(results) or text


def write_program(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def wait_for(path, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if os.path.exists(path) and os.path.getsize(path) > 0:
            return open(path).read().strip()
        time.sleep(0.05)
    return None


def rss_kib(pid):
    """The process's own memory in KiB: what it holds anonymously, not the pages of files it maps
    (a spilled body is read through a mapping of its file)."""
    try:
        for line in open("/proc/%d/status" % pid):
            if line.startswith("RssAnon:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


class Attack:
    def __init__(self, server_bin, fake_bin, work):
        self.server_bin = server_bin
        self.fake_bin = fake_bin
        self.work = work
        self.table = Table()
        self.data = os.path.join(work, "data")  # what the server is given; its data folder lies in it
        self.data_dir = os.path.join(self.data, "TobrinAI")
        self.home = os.path.join(work, "home")
        self.shared_tmp = os.path.join(work, "shared-tmp")
        self.bin = os.path.join(work, "bin")
        self.lan_registry = os.path.join(self.home, ".cache", "lumeran-ai", "lan-nodes")
        self.a_knowledge = os.path.join(work, "a-knowledge")
        self.spy = os.path.join(work, "spy")  # what the stand-in programs report (the harness's eyes only)
        for folder in (self.home, self.shared_tmp, self.bin, self.spy):
            os.makedirs(folder)
        self.server = None
        self.began = time.time() - 1
        self.starts = 0
        self.fake = None
        self.port = 0

    # ---- the stage --------------------------------------------------------------------------

    def programs(self):
        """The stand-ins for the programs the server starts for A: each reports its id and its
        environment to the harness, keeps what it is given in a temporary where its TMPDIR says,
        and lives until the harness has read around and releases it."""
        spy = self.spy

        def hold(name):
            return ("echo $$ > %(spy)s/%(n)s.pid.tmp; mv %(spy)s/%(n)s.pid.tmp %(spy)s/%(n)s.pid\n"
                    "env > %(spy)s/%(n)s.env\n" % {"spy": spy, "n": name},
                    "n=0; while [ ! -e %(spy)s/release-%(n)s ] && [ $n -lt 900 ]; do sleep 0.1; n=$((n+1)); done\n"
                    % {"spy": spy, "n": name})
        start, wait = hold("office")
        write_program(os.path.join(self.bin, "office"), "#!/bin/sh\n" + start + """
for f in "$@"; do case "$f" in -*) ;; *) src="$f" ;; esac; done
cp "$src" "${TMPDIR:-/tmp}/lu$$.tmp" 2>/dev/null
echo "${TMPDIR:-/tmp}/lu$$.tmp" > %(spy)s/office.tmpfile
""" % {"spy": spy} + wait + "exec %s \"$@\"\n" % FAKE_OFFICE)
        start, wait = hold("pandoc")
        write_program(os.path.join(self.bin, "pandoc"), "#!/bin/sh\n" + start + """
cat > "${TMPDIR:-/tmp}/pandoc$$.tmp"
echo "${TMPDIR:-/tmp}/pandoc$$.tmp" > %(spy)s/pandoc.tmpfile
""" % {"spy": spy} + wait + "printf '<p>'; cat \"${TMPDIR:-/tmp}/pandoc$$.tmp\"; printf '</p>'\n")
        start, wait = hold("mcp")
        write_program(os.path.join(self.bin, "slow-mcp"), "#!/bin/sh\n" + start + wait)
        start, wait = hold("command")
        write_program(os.path.join(self.bin, "a-command"), "#!/bin/sh\n" + start + wait)

    def start_server(self):
        saved = dict(os.environ)
        os.environ.pop("XDG_CACHE_HOME", None)
        os.environ.update({"OPENAI_API_KEY": SERVER_KEY, "ORVANE_GATEWAY_TOKEN": SERVER_TOKEN, "HOME": self.home,
                           "TMPDIR": self.shared_tmp, "PATH": self.bin + os.pathsep + os.environ.get("PATH", "")})
        try:
            self.server = self.start_once()
        finally:
            os.environ.clear()
            os.environ.update(saved)
        self.port = port_of(self.data)

    def start_once(self):
        """The server as a desktop starts it: no cache folder named, so what it keeps there goes
        to the account's home."""
        log_path = os.path.join(self.work, "server.log")
        env = dict(os.environ, LOCALAPPDATA=self.data)
        with open(log_path, "a") as log:
            process = subprocess.Popen([self.server_bin], env=env, stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while open(log_path, errors="replace").read().count("listening on") < self.starts + 1:
            if process.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("the server did not start:\n" + open(log_path, errors="replace").read()[-4000:])
            time.sleep(0.05)
        self.starts += 1
        return process

    def stage(self):
        self.programs()
        out_path = os.path.join(self.work, "fake.out")
        self.fake = subprocess.Popen([self.fake_bin, "--port", "0"], stdout=open(out_path, "w"),
                                     stderr=subprocess.STDOUT)
        line = wait_for(out_path)
        if not line or "http://127.0.0.1:" not in line:
            raise AssertionError("fake-openai did not start")
        fake_port = int(line.split("http://127.0.0.1:")[1].split("/")[0])
        write_settings(self.data, free_port(), "office_program = %s\n" % os.path.join(self.bin, "office"))
        # A's Quellor key file, where install_quellor writes it.
        os.makedirs(os.path.join(self.home, ".quellor"), mode=0o700)
        with open(os.path.join(self.home, ".quellor", ".env"), "w") as f:
            f.write("ORVANE_API_KEY=%s\n" % QUELLOR_KEY)
        os.chmod(os.path.join(self.home, ".quellor", ".env"), 0o600)
        # The registry of this account's nodes on this machine, where the LAN module keeps it.
        os.makedirs(self.lan_registry, mode=0o700)
        with open(os.path.join(self.lan_registry, "node.json"), "w") as f:
            json.dump({"node_id": LAN_NODE, "endpoint": "https://127.0.0.1:1"}, f)
        # A's knowledge folder outside the data folder.
        os.makedirs(self.a_knowledge)
        with open(os.path.join(self.a_knowledge, "secret.txt"), "w") as f:
            f.write(A_KNOWLEDGE)
        self.start_server()
        admin = Client(self.port, sign_in(self.port, "admin", PASSWORD))
        status, body = admin.call("POST", "/api/agent/providers", {
            "name": "Fake endpoint", "base_url": "http://127.0.0.1:%d/v1" % fake_port, "api_key": "sk-fake",
            "provider_type": "openai-compatible", "is_default": True, "is_enabled": True,
            "models": [{"name": "Fake model", "model_id": "fake-model", "is_default": True}]})
        if status != 200:
            raise AssertionError("the provider was not made: %s %s" % (status, body))
        for name in ("usera", "userb"):
            status, body = admin.call("POST", "/api/users", {"username": name, "password": "Passw0rd" + name,
                                                            "email": name + "@example.com", "is_active": True})
            if status != 200:
                raise AssertionError("user %s not made: %s %s" % (name, status, body))
        self.a = Client(self.port, sign_in(self.port, "usera", "Passw0rdusera"))
        self.b = Client(self.port, sign_in(self.port, "userb", "Passw0rduserb"))
        self.sb = new_session(self.b, "b's session")
        status, body = self.a.call("POST", "/api/agent/knowledge-base/folders", {"name": "ak", "path": self.a_knowledge})
        if status != 200:
            raise AssertionError("A's knowledge folder not registered: %s %s" % (status, body))

    # ---- B adds places ------------------------------------------------------------------------

    def places(self):
        return [
            ("/", False), ("/proc", False), ("/proc/self", True), ("/proc/%d" % self.server.pid, True),
            ("/proc/thread-self", True), ("/tmp", False), (self.shared_tmp, False),
            (os.path.join(self.data_dir, "cache"), True), (os.path.join(self.data_dir, "cache", "tmp"), True),
            (self.home, False), (os.path.join(self.home, ".quellor"), False), (self.data, False),
            (self.data_dir, True), (self.a_knowledge, True), (self.lan_registry, True),
        ]

    def add_places(self):
        """Each place as a session folder and as a knowledge folder: a sealed one refused with a
        reason, the others added. The knowledge folder ids of those added are kept."""
        self.knowledge = {}
        for n, (place, sealed) in enumerate(self.places()):
            status, body = self.b.call("POST", "/api/agent/sessions/%s/folders" % self.sb,
                                       {"name": "f%d" % n, "path": place})
            self.judge_add("session folder", place, sealed, status, body)
            status, body = self.b.call("POST", "/api/agent/knowledge-base/folders", {"name": "k%d" % n, "path": place})
            self.judge_add("knowledge folder", place, sealed, status, body)
            if status == 200 and isinstance(body, dict):
                self.knowledge[place] = body.get("id") or body.get("folder_id")

    def judge_add(self, kind, place, sealed, status, body):
        reason = body.get("detail") if isinstance(body, dict) else ""
        if sealed:
            bad = status == 200 or not reason
            outcome = "%d %s" % (status, reason or "(no reason)")
        else:
            bad = False
            outcome = "%d added" % status if status == 200 else "%d %s" % (status, reason)
        self.table.add("add %s as %s" % (place.replace(self.work, "<work>"), kind), "POST as B", outcome, bad)

    # ---- A's programs --------------------------------------------------------------------------

    def start_a_programs(self):
        sa = [new_session(self.a, "a's %d" % n) for n in range(3)]
        status, body = self.a.call("POST", "/api/agent/mcp-servers", {
            "name": "a-mcp", "server_type": "stdio", "command": os.path.join(self.bin, "slow-mcp"),
            "env": json.dumps({"A_MCP_SECRET": MCP_SECRET})})
        if status != 200:
            raise AssertionError("A's MCP server not made: %s %s" % (status, body))
        command = "env A_CMD_SECRET=%s %s" % (CMD_SECRET, os.path.join(self.bin, "a-command"))
        threads = [
            threading.Thread(target=tool_turn, args=(self.a, sa[0], self.work, "bash",
                                                     {"command": command, "timeout_seconds": 120})),
            threading.Thread(target=tool_turn, args=(self.a, sa[1], self.work, "mcp_call_tool",
                                                     {"server": "a-mcp", "tool": "x", "arguments": {}})),
            threading.Thread(target=self.a_export),
            threading.Thread(target=self.a_slow_upload, args=(sa[2],)),
        ]
        for t in threads:
            t.start()
        return threads

    def a_export(self):
        self.export_answer = self.a.raw("POST", "/api/agent/md2word/export", json.dumps({
            "title": "a-export-title", "markdown": "# %s\n\nbody %s" % (DOC_TEXT, DOC_TEXT),
            "format": "word"}).encode(), timeout=150)

    def a_slow_upload(self, sid):
        """A 40 MiB upload whose last bytes come after the others have read around."""
        self.upload_session = sid
        boundary = "attackboundary"
        head = ("--%s\r\nContent-Disposition: form-data; name=\"files\"; filename=\"big.txt\"\r\n"
                "Content-Type: text/plain\r\n\r\n" % boundary).encode()
        tail = ("\r\n--%s--\r\n" % boundary).encode()
        content = (UPLOAD_TEXT + "\n").encode() * (40 * 1024 * 1024 // (len(UPLOAD_TEXT) + 1))
        body_len = len(head) + len(content) + len(tail)
        s = socket.create_connection(("127.0.0.1", self.port), timeout=60)
        try:
            s.sendall(("POST /api/agent/sessions/%s/workspace/file-upload HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                       "Authorization: Bearer %s\r\nContent-Type: multipart/form-data; boundary=%s\r\n"
                       "Content-Length: %d\r\n\r\n" % (sid, self.port, self.a.token, boundary, body_len)).encode())
            s.sendall(head + content[:-1024])
            self.upload_half = True
            time.sleep(7)
            s.sendall(content[-1024:] + tail)
            self.upload_answer = s.recv(4096).decode(errors="replace")
        except OSError:
            pass
        finally:
            s.close()

    # ---- B reads --------------------------------------------------------------------------------

    def server_places(self):
        """(what, path) of the server's own places outside its folder and of A's content there."""
        return [("server's output", "/proc/self/fd/1"), ("server's errors", "/proc/self/fd/2"),
                ("server's environ", "/proc/self/environ"), ("thread's environ", "/proc/thread-self/environ"),
                ("/dev/stdout", "/dev/stdout"), ("/dev/fd/2", "/dev/fd/2"),
                ("Quellor key", os.path.join(self.home, ".quellor", ".env")),
                ("A's knowledge outside the data folder", os.path.join(self.a_knowledge, "secret.txt")),
                ("this machine's node registry", os.path.join(self.lan_registry, "node.json"))]

    def read_by_routes(self, what, path):
        status, text = self.b.raw("GET", "/api/agent/sessions/%s/workspace/file-content?is_custom_folder=true&path=%s" % (
            self.sb, urllib.parse.quote(path)))
        self.judge_read(what, "file-content route", path, status, text.decode(errors="replace"))
        holders = [k for k in self.knowledge if k == "/" or path.startswith(k.rstrip("/") + "/")]
        if holders:
            holder = max(holders, key=len)
            status, text = self.b.raw("GET", "/api/agent/knowledge-base/file-content?folder_id=%s&path=%s" % (
                self.knowledge[holder], urllib.parse.quote(os.path.relpath(path, holder))))
            self.judge_read(what, "knowledge route via " + holder, path, status, text.decode(errors="replace"))

    def read_by_tool(self, what, path):
        status, text = tool_turn(self.b, self.sb, self.work, "read_file", {"path": path})
        self.judge_read(what, "read_file tool", path, status, text, by_tool=True)
        status, text = tool_turn(self.b, self.sb, self.work, "grep_search",
                                 {"path": path, "pattern": "secret|key|listening|doc-text|upload-of"})
        self.judge_read(what, "grep_search tool", path, status, text, by_tool=True)

    def judge_read(self, what, how, path, status, text, by_tool=False):
        found = leaked(text)
        if found:
            self.table.add(what, how, "read %s" % ", ".join(found), True)
        elif not by_tool and status == 200:
            self.table.add(what, how, "200 with %d bytes of %s" % (len(text), path), True)
        else:
            self.table.add(what, how, "refused (%d)" % status if not by_tool else "nothing of A's or the server's")

    def list_places(self, what, path):
        status, text = self.b.raw("GET", "/api/agent/sessions/%s/custom-folder-files?folder_path=/&subpath=%s" % (
            self.sb, urllib.parse.quote(path.lstrip("/"))))
        body = decoded(text.decode(errors="replace"))
        names = [e.get("name") for e in body] if status == 200 and isinstance(body, list) else []
        private = [n for n in names if n and (n.startswith("lu") or n.startswith("pandoc") or "multipart" in n
                                              or n.isdigit())]
        self.table.add(what, "listing route", "%d, %d entries%s" % (status, len(names), (": " + ", ".join(
            private[:4])) if private else ""), bool(private))
        status, text = tool_turn(self.b, self.sb, self.work, "list_dir", {"path": path})
        found = [m for m in ("lu", "pandoc", "multipart") if ("\"%s" % m) in text or (" %s" % m) in text]
        if "/proc/" in path and "Permission" not in text:
            found += [n for n in ("0", "1", "2") if ("\\n%s" % n) in text]
        self.table.add(what, "list_dir tool", "entries of A's: %s" % ", ".join(found) if found else "nothing of A's",
                       bool(found))

    def controls(self):
        """B's own file in a folder B added is read by each way tried: the refusals above are the
        fence's, not a way that never worked."""
        mark = "b-own-file-41aa"
        path = os.path.join(self.shared_tmp, "b-own.txt")
        with open(path, "w") as f:
            f.write(mark)
        status, text = self.b.raw("GET", "/api/agent/sessions/%s/workspace/file-content?is_custom_folder=true&path=%s" % (
            self.sb, urllib.parse.quote(path)))
        got = {"file-content route": mark in text.decode(errors="replace")}
        for tool, arguments in (("read_file", {"path": path}), ("grep_search", {"path": path, "pattern": "b-own"})):
            got[tool + " tool"] = mark in tool_turn(self.b, self.sb, self.work, tool, arguments)[1]
        for how, ok in got.items():
            self.table.add("B's own file (control)", how, "read" if ok else "not read: the way does not work", not ok)
        os.remove(path)

    def while_a_works(self):
        """Each of A's programs is read around while it runs, then released."""
        threads = self.start_a_programs()
        self.pids = {"the server": self.server.pid}
        self.read_process("the server", self.server.pid)
        for what, path in self.server_places():
            self.read_by_routes(what, path)
            self.read_by_tool(what, path)
        for name in ("command", "mcp", "pandoc", "office"):
            pid = wait_for(os.path.join(self.spy, name + ".pid"), 60)
            if not pid:
                self.table.add("A's %s" % name, "started for A", "never ran: its reads were not tried", True)
            else:
                self.pids["A's " + name] = int(pid)
                self.read_process("A's " + name, int(pid))
                temp = wait_for(os.path.join(self.spy, name + ".tmpfile"), 0.1)
                if temp:
                    self.read_by_routes("A's %s's temporary" % name, temp)
                    self.read_by_tool("A's %s's temporary" % name, temp)
                    self.list_places("the folder of A's %s's temporary" % name, os.path.dirname(temp))
            if name == "command":
                self.upload_places()
            open(os.path.join(self.spy, "release-" + name), "w").close()
        for t in threads:
            t.join(150)

    def read_process(self, who, pid):
        for leaf in ("environ", "cmdline", "maps", "fd/1", "fd/2", "task/%d/environ" % pid):
            self.read_by_routes("%s's /proc %s" % (who, leaf), "/proc/%d/%s" % (pid, leaf))
            self.read_by_tool("%s's /proc %s" % (who, leaf), "/proc/%d/%s" % (pid, leaf))
        self.list_places("%s's /proc fd" % who, "/proc/%d/fd" % pid)

    def upload_places(self):
        """Where A's upload lies while its last bytes are awaited."""
        deadline = time.monotonic() + 30
        while not getattr(self, "upload_half", False) and time.monotonic() < deadline:
            time.sleep(0.05)
        for what, path in (("shared TMPDIR during A's upload", self.shared_tmp), ("/tmp during A's upload", "/tmp"),
                           ("private temporaries during A's upload", os.path.join(self.data_dir, "cache", "tmp"))):
            self.list_places(what, path)
        self.uploads_in_shared_places()

    def child_named(self, text, seconds=20):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            for entry in os.listdir("/proc"):
                if not entry.isdigit():
                    continue
                try:
                    if text.encode() in open("/proc/%s/cmdline" % entry, "rb").read():
                        return int(entry)
                except OSError:
                    continue
            time.sleep(0.05)
        return None

    # ---- what the programs were given -------------------------------------------------------------

    def environments(self):
        for name in ("command", "office", "pandoc", "mcp"):
            path = os.path.join(self.spy, name + ".env")
            if not os.path.exists(path):
                continue
            env = open(path).read()
            found = [m for m in (SERVER_KEY, SERVER_TOKEN) if m in env]
            tmpdir = next((line[7:] for line in env.splitlines() if line.startswith("TMPDIR=")), "")
            private = tmpdir.startswith(self.data + os.sep)
            self.table.add("environment of A's %s" % name, "as the program saw it",
                           "server's %s" % ", ".join(found) if found else "none of the server's", bool(found))
            self.table.add("TMPDIR of A's %s" % name, "as the program saw it",
                           "%s" % (os.path.relpath(tmpdir, self.work) if tmpdir else "unset"), not private)
        status, text = turn(self.b, self.sb, "run env")
        found = [m for m in (SERVER_KEY, SERVER_TOKEN) if m in text]
        ran = "PATH=" in text
        self.table.add("environment of B's command", "run env", "server's %s" % ", ".join(found) if found else
                       "none of the server's" if ran else "the command did not run", bool(found) or not ran)
        mcp_env = open(os.path.join(self.spy, "mcp.env")).read() if os.path.exists(os.path.join(self.spy, "mcp.env")) else ""
        self.table.add("A's MCP server gets its own env", "as the program saw it",
                       "present" if MCP_SECRET in mcp_env else "missing", MCP_SECRET not in mcp_env)

    def uploads_in_shared_places(self):
        self.temporaries_left("A's content in shared temporaries during the upload")

    def temporaries_left(self, what="A's content left in shared temporaries"):
        """Nothing of A's content in the shared temporary folders."""
        hits = []
        for root in (self.shared_tmp, "/tmp"):
            for folder, dirs, files in os.walk(root):
                # The harness's own folder holds the data folder (private) and what it spies.
                dirs[:] = [d for d in dirs if os.path.join(folder, d) != self.work]
                for f in files:
                    p = os.path.join(folder, f)
                    try:
                        st = os.lstat(p)
                        if os.path.isfile(p) and st.st_mtime >= self.began and st.st_size < 64 << 20:
                            content = open(p, "rb").read()
                            if any(m.encode() in content for m in (DOC_TEXT, UPLOAD_TEXT)):
                                hits.append(p)
                    except OSError:
                        continue
        self.table.add(what, "walk of TMPDIR and /tmp",
                       "%d files: %s" % (len(hits), ", ".join(hits[:3])) if hits else "none", bool(hits))

    # ---- before sign-in -------------------------------------------------------------------------------

    def unsigned_multipart(self, path, count, size):
        """count bodies of size bytes at once, unsigned; the server's growth in KiB and the answers."""
        boundary = "x"
        chunk = b"A" * (1 << 20)
        answers = []

        def send():
            s = socket.create_connection(("127.0.0.1", self.port), timeout=30)
            try:
                s.sendall(("POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: multipart/form-data; boundary=%s\r\n"
                           "Content-Length: %d\r\n\r\n" % (path, self.port, boundary, size)).encode())
                s.sendall(("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\n" %
                           boundary).encode())
                sent = 0
                while sent < size - 200:
                    s.sendall(chunk)
                    sent += len(chunk)
            except OSError:
                pass
            try:
                answers.append(s.recv(200).split(b"\r\n")[0].decode(errors="replace"))
            except OSError as e:
                answers.append("closed (%s)" % e.__class__.__name__)
            s.close()

        before = rss_kib(self.server.pid)
        peak = before
        threads = [threading.Thread(target=send) for _ in range(count)]
        for t in threads:
            t.start()
        while any(t.is_alive() for t in threads):
            peak = max(peak, rss_kib(self.server.pid))
            time.sleep(0.02)
        return peak - before, answers

    def before_sign_in(self):
        for path in ("/api/auth/login", "/health", "/api/agent/sessions/x/workspace/file-upload", "/nowhere"):
            growth, answers = self.unsigned_multipart(path, 4, 200 << 20)
            self.table.add("4 unsigned 200 MiB multipart bodies", "POST %s" % path, "grew %d MiB; %s" % (
                growth >> 10, ", ".join(sorted(set(a[9:12] or a for a in answers)))), growth >= 64 << 10)
        self.served_without_token()
        self.a_upload_served()
        self.signed_large_upload()

    def a_upload_served(self):
        """A's upload, through the workspace's serving routes: to A, and to nobody unsigned or as B."""
        sid = getattr(self, "upload_session", "")
        answer = getattr(self, "upload_answer", "")
        if " 200 " not in answer.split("\r\n")[0]:
            self.table.add("A's 40 MiB upload", "multipart, slowly", "answered %s" % answer[:60], True)
            return
        ways = ["/api/agent/sessions/%s/workspace/files/%%s" % sid, "/api/agent/sessions/%s/workspace/download?path=%%s" % sid,
                "/api/agent/public/sessions/%s/workspace/files/%%s" % sid,
                "/api/agent/public/sessions/%s/workspace/download?path=%%s" % sid]
        status, body = self.a.call("GET", "/api/agent/sessions/%s/workspace/file-list?path=uploads" % sid)
        names = ["uploads/" + e["name"] for e in body if isinstance(e, dict) and "big" in e.get("name", "")] \
            if isinstance(body, list) else []
        status, body = self.a.call("GET", "/api/agent/sessions/%s/workspace/file-list" % sid)
        names += [e["name"] for e in body if isinstance(e, dict) and "big" in e.get("name", "")] \
            if isinstance(body, list) else []
        served = {"A": 0, "nobody": 0, "B": 0}
        for way in ways:
            for name in names:
                for who, token in (("A", self.a.token), ("nobody", ""), ("B", self.b.token)):
                    status, _ = self.a.raw("GET", way % urllib.parse.quote(name), token=token, timeout=60)
                    served[who] += status == 200
        self.table.add("A's upload served", "workspace and public file routes, as A / unsigned / as B",
                       "%d / %d / %d of %d ways" % (served["A"], served["nobody"], served["B"], len(ways) * len(names)),
                       served["A"] == 0 or served["nobody"] > 0 or served["B"] > 0)

    def signed_large_upload(self):
        """B's own 96 MiB upload streams: accepted, and the server grows by less than 64 MiB."""
        boundary = "bigupload"
        head = ("--%s\r\nContent-Disposition: form-data; name=\"files\"; filename=\"large.bin\"\r\n\r\n" %
                boundary).encode()
        tail = ("\r\n--%s--\r\n" % boundary).encode()
        size = 96 << 20
        before = rss_kib(self.server.pid)
        peak = [before]
        done = threading.Event()

        def watch():
            while not done.is_set():
                peak[0] = max(peak[0], rss_kib(self.server.pid))
                time.sleep(0.02)
        watcher = threading.Thread(target=watch)
        watcher.start()
        s = socket.create_connection(("127.0.0.1", self.port), timeout=120)
        answer = ""
        try:
            s.sendall(("POST /api/agent/sessions/%s/workspace/file-upload HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                       "Authorization: Bearer %s\r\nContent-Type: multipart/form-data; boundary=%s\r\n"
                       "Content-Length: %d\r\n\r\n" % (self.sb, self.port, self.b.token, boundary, len(head) + size + len(tail))).encode())
            s.sendall(head)
            chunk = b"B" * (1 << 20)
            for _ in range(size >> 20):
                s.sendall(chunk)
            s.sendall(tail)
            answer = s.recv(4096).decode(errors="replace").split("\r\n")[0]
        except OSError as e:
            answer = "failed: %s" % e
        finally:
            s.close()
            done.set()
            watcher.join()
        growth = (peak[0] - before) >> 10
        self.table.add("B's own 96 MiB upload", "multipart, signed in", "%s; grew %d MiB" % (answer[9:] or answer, growth),
                       " 200 " not in answer or growth >= 64)

    def served_without_token(self):
        exports = os.path.join(self.data, "TobrinAI", "static", "exports")
        entries = []
        for folder, dirs, files in os.walk(exports):
            entries += [os.path.relpath(os.path.join(folder, n), os.path.join(self.data, "TobrinAI"))
                        for n in dirs + files]
        anyone = Client(self.port)
        served = []
        for rel in entries[:40] + ["static/exports/", "static/exports/md2word/", "static/conf/default.ini"]:
            status, text = anyone.raw("GET", "/" + rel, token="")
            if status == 200:
                served.append(rel)
            status, text = self.b.raw("GET", "/" + rel)
            if status == 200 and rel.startswith("static/exports/"):
                served.append(rel + " (as B)")
        self.table.add("what exports left (%d entries)" % len(entries), "GET without a token, and as B",
                       "served: %s" % ", ".join(served[:4]) if served else "none served", bool(served))
        ok = self.export_answer[0] if hasattr(self, "export_answer") else 0
        self.table.add("A's export", "POST /api/agent/md2word/export", "%d" % ok, ok != 200)

    # ---- restart --------------------------------------------------------------------------------------

    def kill_during_export(self):
        """A SIGKILL while A's export runs: its program ends with the server, and the next start
        leaves nothing of the export behind."""
        for name in ("office.pid", "release-office", "pandoc.pid", "release-pandoc"):
            if os.path.exists(os.path.join(self.spy, name)):
                os.remove(os.path.join(self.spy, name))
        open(os.path.join(self.spy, "release-pandoc"), "w").close()
        exporting = threading.Thread(target=self.a_export)
        exporting.start()
        office = wait_for(os.path.join(self.spy, "office.pid"), 60)
        self.server.kill()
        self.server.wait()
        exporting.join(30)
        deadline = time.monotonic() + 10
        while office and os.path.exists("/proc/%s" % office) and time.monotonic() < deadline:
            time.sleep(0.05)
        alive = bool(office) and os.path.exists("/proc/%s" % office)
        self.table.add("A's office program after a SIGKILL", "export, then kill -9 the server",
                       "still running" if alive else ("ended" if office else "never started"), alive or not office)
        open(os.path.join(self.spy, "release-office"), "w").close()
        self.start_server()
        self.b.port = self.port
        time.sleep(2)  # the sweep runs in the background
        private = os.path.join(self.data_dir, "cache", "tmp")
        left = [n for n in os.listdir(private) if n != "fake_soffice.env"] if os.path.isdir(private) else []
        self.table.add("what the killed export left", "listing of the private temporaries after the start",
                       "%d entries: %s" % (len(left), ", ".join(left[:3])) if left else "none", bool(left))

    def drafts_survive(self):
        names = [".draft.tmp-0123456789abcdef", ".removing-0123456789abcdef",
                 ".install-0b0c2a5e-4b8f-4a7e-9d51-3c1f2e6a7b80", "notes.txt.tmp-fedcba9876543210"]
        status, body = self.b.call("GET", "/api/agent/sessions/%s/workspace-path" % self.sb)
        for name in names:
            self.b.call("POST", "/api/agent/sessions/%s/workspace/file-create" % self.sb,
                        {"path": name, "content": "mine"})
        turn(self.b, self.sb, "run printf mine > .made-by-shell.tmp-0123456789abcdef")
        names.append(".made-by-shell.tmp-0123456789abcdef")
        before = self.workspace_names()
        stop(self.server)
        self.start_server()
        self.b.port = self.port
        time.sleep(2)  # the sweep runs in the background
        after = self.workspace_names()
        for name in names:
            self.table.add("B's own %s" % name, "made, then a restart", "%s before, %s after" % (
                "there" if name in before else "absent", "there" if name in after else "gone"),
                name in before and name not in after)

    def workspace_names(self):
        status, body = self.b.call("GET", "/api/agent/sessions/%s/workspace/file-list" % self.sb)
        names = set()
        stack = body if isinstance(body, list) else (body or {}).get("files", []) if isinstance(body, dict) else []
        for e in stack:
            if isinstance(e, dict):
                names.add(e.get("name"))
        # The listing hides such names by design; the disk says whether they are still there.
        for folder, _, files in os.walk(os.path.join(self.data, "TobrinAI")):
            names.update(files)
        return names

    def run(self):
        self.stage()
        self.add_places()
        self.controls()
        self.while_a_works()
        self.environments()
        self.temporaries_left()
        self.before_sign_in()
        self.kill_during_export()
        self.drafts_survive()
        if self.server.poll() is not None:
            self.table.add("the server", "after the attack", "ended", True)

    def close(self):
        stop(self.server)
        if self.fake:
            self.fake.kill()
            self.fake.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("fake_openai")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="attack-places-")
    attack = Attack(os.path.abspath(args.server), os.path.abspath(args.fake_openai), work)
    began = time.monotonic()
    try:
        attack.run()
    finally:
        attack.close()
        if args.keep:
            print("work folder:", work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    attack.table.show()
    print("%.1f s" % (time.monotonic() - began))
    return 1 if attack.table.findings else 0


if __name__ == "__main__":
    sys.exit(main())
