"""The server program under measurement, for the Python benches (scaling_sweep.py, soak.py).

A fresh data folder per server, settings for a machine of its own (no LAN announcements, every
outside service's address on a closed loopback port), sign-in as the generated administrator,
requests over plain sockets, and what the process costs read from /proc: CPU of the server and
of the children it reaped, peak and present resident memory, and the bytes it wrote to its log.
"""
import http.client
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time

DATA_FOLDER = "TobrinAI"
# Every outside service points at a port where nothing listens: a request that reaches for one
# fails at once instead of leaving the machine.
CLOSED = "http://127.0.0.1:9"
OUTSIDE_SERVICES = [
    "remote_platform_url", "wechat_pay_base_url", "skill_market_base_url", "qq_token_base_url",
    "qq_api_base_url", "weixin_ilink_base_url", "weixin_cdn_base_url", "feishu_open_base_url",
    "lark_open_base_url", "feishu_accounts_base_url", "lark_accounts_base_url", "voice_service_url",
    "wecom_office_base_url",
]
CLOCK_TICK = os.sysconf("SC_CLK_TCK")


class PortTaken(RuntimeError):
    """The server could not bind the port chosen for it."""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def in_private_network(argv):
    """Runs this program again in a network namespace of its own (only loopback) when the
    machine allows it, so that nothing the server is asked to do reaches another host. Returns
    only in the re-run or where no namespace can be made."""
    if os.environ.get("ORV_BENCH_ISOLATED") or not shutil.which("unshare"):
        return
    probe = subprocess.run(["unshare", "-rn", "true"], capture_output=True)
    if probe.returncode != 0:
        return
    env = dict(os.environ, ORV_BENCH_ISOLATED="1")
    script = 'ip link set lo up 2>/dev/null || true; exec "$@"'
    os.execvpe("unshare", ["unshare", "-rn", "sh", "-c", script, "sh"] + argv, env)


class Answer:
    def __init__(self, status, body, seconds, timed_out=False):
        self.status, self.body, self.seconds, self.timed_out = status, body, seconds, timed_out

    def json(self):
        try:
            return json.loads(self.body)
        except ValueError:
            return None


class Cost:
    """What one request cost the server: CPU seconds (its own and its reaped children's), the
    growth of its peak resident memory over what it held before, log bytes, answer bytes."""

    def __init__(self, cpu=0.0, child_cpu=0.0, peak_mb=0.0, log_bytes=0, answer_bytes=0, seconds=0.0):
        self.cpu, self.child_cpu, self.peak_mb = cpu, child_cpu, peak_mb
        self.log_bytes, self.answer_bytes, self.seconds = log_bytes, answer_bytes, seconds

    @property
    def total_cpu(self):
        return self.cpu + self.child_cpu


class Server:
    """One orvane-server program over a fresh data folder, signed in as its administrator."""

    def __init__(self, program, extra_settings=None, keep=False):
        self.program = program
        self.dir = tempfile.mkdtemp(prefix="orv-bench-")
        self.keep = keep
        self.port = free_port()
        self.token = ""
        self.process = None
        conf = os.path.join(self.dir, DATA_FOLDER, "static", "conf")
        os.makedirs(conf)
        settings = {
            "host": "127.0.0.1", "port": str(self.port), "local_agent_warmup": "off",
            "lan_mdns": "off", "lan_peer_host": "127.0.0.1",
        }
        settings.update({key: CLOSED for key in OUTSIDE_SERVICES})
        settings.update(extra_settings or {})
        with open(os.path.join(conf, "default.ini"), "w") as f:
            f.write("[sys]\n" + "".join(f"{k} = {v}\n" for k, v in settings.items()))
        self.log_path = os.path.join(self.dir, "server.log")

    # --- start and stop -----------------------------------------------------------------------

    def start(self, timeout=60, tries=3):
        # The port was free when it was chosen; another program on this machine (a test beside
        # this one) may take it before the server binds it. Then the server starts again on
        # another port.
        for attempt in range(tries):
            try:
                return self._start_once(timeout)
            except PortTaken:
                if attempt + 1 == tries:
                    raise
                self._move_to(free_port())

    def _move_to(self, port):
        settings = os.path.join(self.dir, DATA_FOLDER, "static", "conf", "default.ini")
        with open(settings) as f:
            lines = f.read().splitlines(keepends=True)
        with open(settings, "w") as f:
            f.write("".join(f"port = {port}\n" if line.startswith("port = ") else line for line in lines))
        self.port = port

    def _start_once(self, timeout):
        env = dict(os.environ, LOCALAPPDATA=self.dir, XDG_CACHE_HOME=os.path.join(self.dir, "cache"),
                   HOME=self.dir)
        self.log = open(self.log_path, "wb")
        self.process = subprocess.Popen([self.program], env=env, stdout=self.log, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL, start_new_session=True)
        end = time.time() + timeout
        while time.time() < end:
            if self.process.poll() is not None:
                self.log.close()
                log = self.log_text()
                if "already in use" in log.lower():
                    raise PortTaken(log)
                raise RuntimeError(f"the server ended at start (exit status {self.process.returncode}):\n"
                                   f"{log[-4000:]}")
            try:
                if self.request("GET", "/health", timeout=2).status == 200:
                    break
            except OSError:
                pass
            time.sleep(0.05)
        else:
            raise RuntimeError("the server did not answer /health")
        self.sign_in()
        return self

    def sign_in(self):
        with open(os.path.join(self.dir, DATA_FOLDER, "static", "conf", "admin_initial_password.txt")) as f:
            password = f.read().strip()
        answer = self.request("POST", "/api/auth/login", json.dumps({"username": "admin", "password": password}))
        body = answer.json() or {}
        self.token = body.get("access_token") or (body.get("data") or {}).get("access_token", "")
        if not self.token:
            raise RuntimeError(f"sign-in failed: {answer.status} {answer.body[:300]!r}")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, 9)
                self.process.wait()
        if self.process:
            self.log.close()
        if not self.keep:
            subprocess.run(["rm", "-rf", self.dir])  # a tree of any depth

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def alive(self):
        return self.process is not None and self.process.poll() is None

    def log_text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    # --- requests ----------------------------------------------------------------------------

    def request(self, method, path, body=None, content_type="application/json", timeout=120, idle_timeout=None,
                headers=None):
        """One request on its own connection. A body of str is sent as UTF-8. An answer that
        stays silent for idle_timeout seconds (an event stream that does not end) is cut there."""
        if isinstance(body, str):
            body = body.encode()
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=idle_timeout or timeout)
        sent = {"Connection": "close"}
        if self.token:
            sent["Authorization"] = "Bearer " + self.token
        if body is not None:
            sent["Content-Type"] = content_type
        sent.update(headers or {})
        begin = time.time()
        try:
            conn.request(method, path, body=body, headers=sent)
            response = conn.getresponse()
            chunks, timed_out = [], False
            while True:
                try:
                    chunk = response.read1(1 << 16) if hasattr(response, "read1") else response.read(1 << 16)
                except socket.timeout:
                    timed_out = True
                    break
                except http.client.IncompleteRead as cut:
                    chunks.append(cut.partial)
                    break
                if not chunk:
                    break
                chunks.append(chunk)
                if time.time() - begin > timeout:
                    timed_out = True
                    break
            return Answer(response.status, b"".join(chunks), time.time() - begin, timed_out)
        except socket.timeout:
            return Answer(0, b"", time.time() - begin, True)
        except (ConnectionError, http.client.HTTPException, OSError):
            return Answer(0, b"", time.time() - begin)
        finally:
            conn.close()

    def post_json(self, path, value, **kw):
        return self.request("POST", path, json.dumps(value), **kw)

    # --- what the process costs -----------------------------------------------------------------

    def cpu(self):
        """(own CPU seconds, CPU seconds of the children it reaped)."""
        with open(f"/proc/{self.process.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        utime, stime, cutime, cstime = (int(x) for x in fields[11:15])
        return (utime + stime) / CLOCK_TICK, (cutime + cstime) / CLOCK_TICK

    def status_kb(self, field):
        with open(f"/proc/{self.process.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0

    def resident_mb(self):
        return self.status_kb("VmRSS") / 1024

    def reset_peak(self):
        with open(f"/proc/{self.process.pid}/clear_refs", "w") as f:
            f.write("5")

    def log_bytes(self):
        return os.path.getsize(self.log_path)

    def settle(self, quiet=0.03, limit=30.0):
        """Waits until the server's CPU stops moving: work a request left running (a turn, a
        conversion) counts for that request."""
        end = time.time() + limit
        last = self.cpu()
        while time.time() < end:
            time.sleep(quiet)
            now = self.cpu()
            if now == last:
                return
            last = now

    def measure(self, send):
        """Runs send() (which makes one request and returns its Answer) and what it cost."""
        self.settle()
        self.reset_peak()
        rss_before = self.resident_mb()
        cpu_before, child_before = self.cpu()
        log_before = self.log_bytes()
        answer = send()
        if self.alive():
            self.settle()
            cpu_after, child_after = self.cpu()
            peak = self.status_kb("VmHWM") / 1024
        else:
            cpu_after, child_after, peak = cpu_before, child_before, rss_before
        cost = Cost(cpu=cpu_after - cpu_before, child_cpu=child_after - child_before,
                    peak_mb=max(0.0, peak - rss_before), log_bytes=self.log_bytes() - log_before,
                    answer_bytes=len(answer.body), seconds=answer.seconds)
        return answer, cost


class FakeModel:
    """The fake chat-completions endpoint (tests/fakes, fake-openai) on a loopback port."""

    def __init__(self, program):
        self.process = subprocess.Popen([program, "--port", "0"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        start_new_session=True)
        line = self.process.stdout.readline().decode()
        if "http://" not in line:
            raise RuntimeError(f"fake-openai did not start: {line}")
        self.base_url = line[line.index("http://"):].split()[0]

    def tools(self):
        """The tools the server offered the model in its last request."""
        host = self.base_url.split("//")[1].split("/")[0]
        conn = http.client.HTTPConnection(host, timeout=10)
        conn.request("GET", "/v1/last-tools")
        return json.loads(conn.getresponse().read() or b"[]")

    def stop(self):
        self.process.terminate()
        self.process.wait()


def add_model(server, fake):
    """The fake endpoint as the server's default provider and model."""
    answer = server.post_json("/api/agent/providers", {
        "name": "Fake", "base_url": fake.base_url, "api_key": "sk-fake", "provider_type": "openai-compatible",
        "is_default": True, "is_enabled": True,
        "models": [{"name": "Fake model", "model_id": "fake-model", "is_default": True}]})
    if answer.status != 200:
        raise RuntimeError(f"the provider was not made: {answer.status} {answer.body[:300]!r}")


def new_session(server, config=None):
    answer = server.post_json("/api/agent/sessions", {"name": "bench", "config": config or {}})
    body = answer.json() or {}
    return body.get("session_id") or (body.get("data") or {}).get("session_id", "")
