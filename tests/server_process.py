"""The real server program for the Python tests (fault_kill.py, concurrency_sweep.py): a data
folder whose settings keep it on this machine, and the program started over it."""
import http.client
import json
import os
import re
import signal
import shutil
import socket
import subprocess
import sys
import time

PASSWORD = "Adm1nSecret"
ISOLATED = "ORV_LOOPBACK_NAMESPACE"


def in_loopback_namespace():
    """Runs this program again in a network namespace of its own with only loopback; returns
    only in the re-run, or where no namespace can be made (saying so)."""
    if os.environ.get(ISOLATED):
        return True
    if not shutil.which("unshare") or subprocess.run(["unshare", "-rn", "true"], capture_output=True).returncode:
        print("no network namespace can be made here: the sockets are checked on this machine's network")
        return False
    script = 'ip link set lo up 2>/dev/null || true; exec "$@"'
    argv = [sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:]
    os.execvpe("unshare", ["unshare", "-rn", "sh", "-c", script, "sh"] + argv, dict(os.environ, **{ISOLATED: "1"}))
    return True


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def settings_path(data):
    return os.path.join(data, "TobrinAI", "static", "conf", "default.ini")


def write_settings(data, port, extra=""):
    """Settings for a server of its own: loopback only, no LAN announcements, a known
    administrator password; extra lines follow in [sys]."""
    os.makedirs(os.path.dirname(settings_path(data)))
    with open(settings_path(data), "w") as f:
        f.write("[sys]\nhost = 127.0.0.1\nport = %d\nadmin_initial_password = %s\nlocal_agent_warmup = off\n"
                "lan_mdns = off\nlan_peer_host = 127.0.0.1\n" % (port, PASSWORD) + extra)


def port_of(data):
    """The port the settings over data give the server."""
    with open(settings_path(data)) as f:
        return int(re.search(r"^port = (\d+)$", f.read(), re.M).group(1))


def move_to_free_port(data):
    with open(settings_path(data)) as f:
        text = f.read()
    with open(settings_path(data), "w") as f:
        f.write(re.sub(r"^port = \d+$", "port = %d" % free_port(), text, flags=re.M))


def start(binary, data, log_path, tries=3):
    """Starts the program over data, its output in log_path, and returns it once it listens. The
    port was free when it was chosen; a program beside this one may take it before the server
    binds it: then the settings get another port (port_of tells which) and the server starts again."""
    for attempt in range(tries):
        process = start_once(binary, data, log_path)
        if process is not None:
            return process
        if attempt + 1 == tries:
            raise AssertionError("the server found its port taken %d times" % tries)
        move_to_free_port(data)


def start_once(binary, data, log_path):
    env = dict(os.environ, LOCALAPPDATA=data, XDG_CACHE_HOME=os.path.join(data, "cache"))
    with open(log_path, "w") as log:
        process = subprocess.Popen([binary], env=env, stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 30
    while "listening on" not in open(log_path, errors="replace").read():
        if process.poll() is not None or time.monotonic() > deadline:
            output = open(log_path, errors="replace").read()
            if process.poll() is not None and "already in use" in output.lower():
                return None
            raise AssertionError("the server did not start:\n" + output[-4000:])
        time.sleep(0.05)
    return process


def decoded(text):
    """An answer's body: its JSON value, None when empty, else the text as it came."""
    try:
        return json.loads(text) if text else None
    except ValueError:
        return text


def request(port, method, path, body=None, token="", timeout=60):
    """One request to the server on its own connection (Connection: close, so no idle connection
    holds a thread of the server): (status, parsed body); a connection that fails answers
    (599, why)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    headers = {"Host": "127.0.0.1:%d" % port, "Connection": "close"}
    data = None
    if body is not None:
        data = json.dumps(body).encode()
        headers["Content-Type"] = "application/json"
    if token:
        headers["Authorization"] = "Bearer " + token
    try:
        conn.request(method, path, body=data, headers=headers)
        r = conn.getresponse()
        text = r.read().decode(errors="replace")
    except (http.client.HTTPException, OSError) as e:
        return 599, "%s: %s" % (type(e).__name__, e)
    finally:
        conn.close()
    return r.status, decoded(text)


def fill(template, n):
    """The template with every "{n}" in its texts replaced by n, at any depth."""
    if isinstance(template, str):
        return template.replace("{n}", str(n))
    if isinstance(template, dict):
        return {k: fill(x, n) for k, x in template.items()}
    if isinstance(template, list):
        return [fill(x, n) for x in template]
    return template


def find_key(value, key):
    """The first value under key, breadth first through objects and lists."""
    queue = [value]
    while queue:
        v = queue.pop(0)
        if isinstance(v, dict):
            if key in v and isinstance(v[key], (int, str)) and not isinstance(v[key], bool):
                return v[key]
            queue.extend(v.values())
        elif isinstance(v, list):
            queue.extend(v)
    return None


def stop(process, timeout=20):
    """SIGTERM to a server still running, then SIGKILL past the timeout."""
    if process is None or process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class Table:
    """Rows of (what, how, outcome) for a sweep's report; a finding is marked and counted."""

    def __init__(self, headers=("what", "how"), width=60):
        self.rows = []
        self.findings = 0
        self.headers = headers
        self.width = width

    def add(self, what, how, outcome, finding=False):
        self.rows.append((what, how, ("FINDING: " if finding else "") + outcome))
        self.findings += 1 if finding else 0

    def show(self):
        head = tuple(self.headers) + ("outcome",)
        widths = [min(self.width, max(len(r[i]) for r in self.rows + [head])) for i in range(2)]
        line = "%-*s | %-*s | %s"
        print(line % (widths[0], head[0], widths[1], head[1], "outcome"))
        print("-" * (widths[0] + widths[1] + 40))
        for what, how, outcome in self.rows:
            print(line % (widths[0], what[:self.width], widths[1], how[:self.width], outcome))
        print("findings: %d" % self.findings)
