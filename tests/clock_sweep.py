#!/usr/bin/env python3
"""The server's wall clock stepped while it runs, as a network time correction, a user setting
the clock by hand or a laptop waking with a wrong clock moves it: a preload (tests/clock) shifts
the process's real-time clock and leaves its monotonic clock alone.

After each step (-3 s, -1 h, -1 day, -1 year, +1 day, and -1 year while the server was stopped)
it checks what the server keeps:
  - messages written before and after the step: the model's history, the message page and a
    message's neighbours list them in the order written;
  - two sessions, one written before the step and one after: the session list, the desktop pet's
    session and the chat-history directory (read in SQL, and filtered by a keyword) put the one
    written later first;
  - the scheduler: an every-minute task runs within a minute of the corrected clock, and a task
    made with a 6 s delay runs within its delay;
  - e-mail codes: the resend lock holds for 60 s and the code for 5 minutes of elapsed time; a
    Feishu authorisation state started before the step is still taken after it;
  - the sign-in token, shown for what it is (its expiry is a stored time).
A session written while the clock ran an hour or a year ahead, then one written after the
correction: every list puts the later one first.
Then, with the machine's zone set to Europe/Berlin and America/New_York, the autumn change: the
repeated hour's matching minutes fire in both of its occurrences.

  clock_sweep.py SERVER FAKE_OPENAI CLOCK_SHIFT_LIBRARY

Prints a table and "findings: N"."""
import argparse
import datetime
import urllib.parse
import json
import os
import re
import shutil
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_process import (PASSWORD, free_port, in_loopback_namespace, port_of, request as call, start,  # noqa: E402
                            stop, write_settings)

MINUTE = 60
HOUR = 3600
DAY = 86400
YEAR = 365 * DAY


class ShiftedClock:
    """The offset file the preload reads: the server's wall clock is the real one plus it."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.set(0)

    def set(self, seconds):
        with open(self.path + ".tmp", "w") as f:
            f.write("%d\n" % seconds)
        os.replace(self.path + ".tmp", self.path)
        self.offset = seconds
        time.sleep(0.1)  # the preload reads the file again every 20 ms

    def now(self):
        return time.time() + self.offset

    def land_at_second(self, offset, second):
        """offset moved by less than half a minute so that the server's clock then stands at that
        second of a minute: a minute's task is due a few seconds later."""
        at = time.time() + offset
        return offset + round((second - at % MINUTE + MINUTE / 2) % MINUTE - MINUTE / 2)


class Mailbox:
    """An SMTP server on loopback that keeps every letter (enough of the protocol for the server's
    plain, unauthenticated sending)."""

    def __init__(self):
        self.letters = []
        self.lock = threading.Lock()
        box = self

        class Handler(socketserver.StreamRequestHandler):
            def handle(self):
                self.wfile.write(b"220 fake\r\n")
                in_data, lines = False, []
                for raw in self.rfile:
                    line = raw.decode("utf-8", "replace").rstrip("\r\n")
                    if in_data:
                        if line == ".":
                            with box.lock:
                                box.letters.append("\n".join(lines))
                            in_data, lines = False, []
                            self.wfile.write(b"250 queued\r\n")
                        else:
                            lines.append(line)
                        continue
                    verb = line[:4].upper()
                    if verb == "DATA":
                        in_data = True
                        self.wfile.write(b"354 go on\r\n")
                    elif verb == "QUIT":
                        self.wfile.write(b"221 bye\r\n")
                        return
                    else:
                        self.wfile.write(b"250 ok\r\n")

        socketserver.ThreadingTCPServer.daemon_threads = True
        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def code(self, index, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if len(self.letters) > index:
                    found = re.search(r"letter-spacing:8px[^>]*>(\d{6})<", self.letters[index])
                    return found.group(1) if found else None
            time.sleep(0.05)
        return None

    def count(self):
        with self.lock:
            return len(self.letters)


def instant(text):
    """Seconds since 1970 of an RFC 3339 text."""
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


def utc(text):
    return datetime.datetime.fromisoformat(text).replace(tzinfo=datetime.timezone.utc).timestamp()


def wait_until(check, timeout, step=0.2):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


class Sweep:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.data = os.path.join(work, "data")
        self.clock = ShiftedClock(os.path.join(work, "clock-offset"))
        self.mailbox = Mailbox()
        self.findings = []
        self.rows = []
        self.ahead_rows = []
        self.zone_rows = []
        self.process = None
        self.fakes = []
        self.fake_port = 0  # the model of the messages' session: its history is read back
        self.tasks_fake_port = 0  # the model of the tasks' sessions
        self.token = None
        # The Feishu open platform at a loopback port nothing listens on: an authorisation's code
        # exchange fails at once, after its state was taken.
        write_settings(self.data, free_port(), "feishu_open_base_url = http://127.0.0.1:%d\n" % free_port())

    # ---- the processes

    def start_fake(self, name):
        out_path = os.path.join(self.work, name + ".out")
        self.fakes.append(subprocess.Popen([self.args.fake_openai, "--port", "0"], stdout=open(out_path, "w"),
                                           stderr=subprocess.STDOUT))
        found = wait_until(lambda: re.search(r"http://127\.0\.0\.1:(\d+)/v1", open(out_path).read()), 20, 0.05)
        if not found:
            raise AssertionError("fake-openai did not start")
        return int(found.group(1))

    def start_server(self, zone):
        saved = dict(os.environ)
        os.environ.update({"LD_PRELOAD": self.args.clock_shift, "ORV_CLOCK_SHIFT_FILE": self.clock.path, "TZ": zone})
        try:
            self.process = start(self.args.server, self.data, os.path.join(self.work, "server.log"))
        finally:
            os.environ.clear()
            os.environ.update(saved)
        self.port = port_of(self.data)
        self.sign_in()

    def stop_server(self):
        stop(self.process)
        self.process = None

    def sign_in(self):
        status, body = call(self.port, "POST", "/api/auth/login", {"username": "admin", "password": PASSWORD})
        if status != 200:
            raise AssertionError("sign-in failed: %s %s" % (status, body))
        self.token = body["access_token"]

    def api(self, method, path, body=None):
        return call(self.port, method, "/api" + path, body, self.token)

    def ok(self, method, path, body=None):
        status, answer = self.api(method, path, body)
        if status != 200:
            raise AssertionError("%s %s: %s %s" % (method, path, status, answer))
        return answer

    # ---- what the server is given

    def prepare(self):
        for name, port, default in (("fake-model", self.fake_port, True), ("fake-tasks", self.tasks_fake_port, False)):
            self.ok("POST", "/agent/providers", {
                "name": "Fake " + name, "base_url": "http://127.0.0.1:%d/v1" % port, "api_key": "sk-fake",
                "provider_type": "openai-compatible", "is_default": default, "is_enabled": True,
                "models": [{"name": name, "model_id": name, "is_default": True}]})
        self.ok("PUT", "/config/email_notification", {
            "enabled": True, "smtp_host": "127.0.0.1", "smtp_port": self.mailbox.port,
            "sender_email": "noreply@orvane.test", "use_tls": False})

    def new_session(self, name, model="fake-tasks", role_id=""):
        return self.ok("POST", "/agent/sessions", {
            "name": name, "role_id": role_id,
            "config": {"model_id": model, "permission_mode": "bypassPermissions"}})["session_id"]

    def turn(self, session_id, text):
        status, _ = self.api("POST", "/agent/sessions/%s/messages/stream" % session_id, {"message": text})
        if status != 200:
            raise AssertionError("the turn %r was refused: %s" % (text, status))

    def task(self, session_id, body):
        return self.ok("POST", "/agent/sessions/%s/scheduled-tasks" % session_id, dict(body, trigger_message="tick"))

    def task_state(self, session_id, task_id):
        listed = self.ok("GET", "/agent/sessions/%s/scheduled-tasks?include_finished=true&page_size=100" % session_id)
        return next(t for t in listed["tasks"] if t["id"] == task_id)

    # ---- the checks of one step

    def user_texts(self, messages):
        texts = []
        for m in messages:
            if m.get("role") != "user":
                continue
            content = m.get("content")
            if isinstance(content, list):
                content = "".join(b.get("text", "") for b in content if isinstance(b, dict))
            texts.append(content if isinstance(content, str) else "")
        return texts

    def written_order(self, session_id, first, second):
        """The model's history, the message page and the first message's neighbours, each: whether
        the message written second comes after the one written first."""
        status, history = call(self.fake_port, "GET", "/v1/last-messages")
        model = self.user_texts(history if status == 200 else [])
        page = self.ok("GET", "/agent/sessions/%s/messages?limit=200" % session_id)["messages"]
        ids = {text: m["message_id"] for text, m in zip(self.user_texts(page), [m for m in page if m["role"] == "user"])}
        context = self.ok("GET", "/agent/sessions/%s/messages/%s/context?before=0&after=10" % (session_id, ids.get(first)))
        after_first = self.user_texts(context["messages"][1:])

        def in_order(texts):
            return first in texts and second in texts and texts.index(first) < texts.index(second)

        return {"model": in_order(model) and model[-1] == second, "page": in_order(self.user_texts(page)),
                "neighbours": second in after_first}

    def directory(self, session_id, arguments):
        """The chat-history directory the model's tool gives in a turn of the session (the fake
        model calls the tool and answers with its result): the listed session ids in order."""
        path = os.path.join(self.work, "directory-%d.json" % len(os.listdir(self.work)))
        with open(path, "w") as f:
            json.dump(arguments, f)
        self.turn(session_id, "call chat_sessions_overview " + path)
        page = self.ok("GET", "/agent/sessions/%s/messages?limit=200" % session_id)["messages"]
        replies = [m for m in page if m.get("role") == "assistant"]
        text = json.dumps(replies[-1].get("content"), ensure_ascii=False) if replies else ""
        return re.findall(r"id=([0-9a-f-]{36})", text)

    def lists_order(self):
        """Whether each list puts the session written after the step before the one written
        before it."""
        def first(ids):
            return self.late in ids and self.early in ids and ids.index(self.late) < ids.index(self.early)

        listed = [s["session_id"] for s in self.ok("GET", "/agent/sessions")]
        pet = self.ok("GET", "/agent/desktop-pet/session").get("session_id")
        return {"session list": first(listed), "desktop pet": pet == self.late,
                "directory": first(self.directory(self.late, {"limit": 50})),
                "directory by keyword": first(self.directory(self.late, {"keyword": "clock-list", "limit": 50}))}

    def oauth_state(self):
        """A Feishu authorisation started now: its state."""
        started = self.ok("POST", "/agent/feishu/auth/start",
                          {"session_id": self.early, "app_id": "cli_clock", "app_secret": "secret"})
        return urllib.parse.parse_qs(urllib.parse.urlparse(started["auth_url"]).query)["state"][0]

    def oauth_state_taken(self, state):
        """Whether the callback still takes the state (the code exchange then fails elsewhere)."""
        status, page = call(self.port, "GET", "/api/agent/feishu/oauth/callback?code=c&state=" + state)
        return status == 200 and "授权状态已失效" not in str(page)

    def next_run_within(self, session_id, task_id, seconds):
        """Whether the task's next run lies no further than `seconds` ahead of the server's clock,
        once a tick has seen the step."""
        def near():
            state = self.task_state(session_id, task_id)
            nxt = state.get("next_run_time")
            return nxt is not None and instant(nxt) <= self.clock.now() + seconds

        return bool(wait_until(near, 3))

    def runs_within(self, session_id, task_id, runs_before, seconds):
        """Seconds until the task has run again, or None past the bound."""
        began = time.monotonic()
        done = wait_until(lambda: self.task_state(session_id, task_id)["run_count"] > runs_before, seconds)
        return round(time.monotonic() - began, 1) if done else None

    def step(self, label, step, restart=False):
        """One correction of the clock by `step` seconds from the true time, and what it leaves."""
        base = self.clock.offset
        n = len(self.rows)
        email = "step%d@example.com" % n
        letters = self.mailbox.count()
        status, _ = self.api("POST", "/auth/send-code", {"email": email})
        code = self.mailbox.code(letters) if status == 200 else None
        self.turn(self.order_session, "ALPHA-%d" % n)
        self.ok("PUT", "/agent/sessions/%s" % self.early, {"name": "clock-list-early"})
        oauth = self.oauth_state()
        delayed = self.task(self.task_session, {"delay_minutes": 0.1})
        minute_runs = self.task_state(self.task_session, self.every_minute)["run_count"]

        # Steps of a day and more land a few seconds before a whole minute, so the every-minute
        # task is due at once when the scheduler follows the corrected clock.
        target = base + step if abs(step) < DAY else self.clock.land_at_second(base + step, 54)
        if restart:
            self.stop_server()
            self.clock.set(target)
            self.start_server(self.zone)
        else:
            self.clock.set(target)
        token_kept = self.api("GET", "/auth/me")[0] == 200
        if not token_kept:
            self.sign_in()
        time.sleep(1.5)  # a tick of the scheduler sees the step
        self.turn(self.order_session, "BETA-%d" % n)
        self.turn(self.late, "LATE-%d" % n)

        order = self.written_order(self.order_session, "ALPHA-%d" % n, "BETA-%d" % n)
        lists = self.lists_order()
        oauth_taken = self.oauth_state_taken(oauth)
        near = self.next_run_within(self.task_session, self.every_minute, MINUTE)
        minute_ran = (self.runs_within(self.task_session, self.every_minute, minute_runs, 12)
                      if abs(step) >= DAY else "-")
        delay_ran = self.runs_within(self.task_session, delayed["id"], 0, 15)
        resend, _ = self.api("POST", "/auth/send-code", {"email": email})
        registered, _ = self.api("POST", "/auth/register",
                                 {"username": "step%d" % n, "email": email, "password": "pw123456", "code": code or ""})

        # Codes live in memory: a restart forgets them.
        row = {"step": label, "model history": order["model"], "message page": order["page"],
               "neighbours": order["neighbours"], **lists, "next run <= 1 min": near, "every-minute ran (s)": minute_ran,
               "6 s delay ran (s)": delay_ran, "resend locked": "-" if restart else resend == 429,
               "code valid": "-" if restart else registered == 200,
               "oauth state taken": "-" if restart else oauth_taken, "token kept": token_kept}
        self.rows.append(row)
        for key in ("model history", "message page", "neighbours", *lists, "next run <= 1 min", "resend locked",
                    "code valid", "oauth state taken"):
            if row[key] is False:
                self.findings.append("%s: %s fails" % (label, key))
        if minute_ran is None:
            self.findings.append("%s: the every-minute task did not run within 12 s of its minute" % label)
        if delay_ran is None or delay_ran > 12:
            self.findings.append("%s: the 6 s task ran after %s s" % (label, delay_ran))
        # Back to the true time (a step forward) before the next case.
        self.clock.set(0)
        if self.api("GET", "/auth/me")[0] != 200:
            self.sign_in()
        time.sleep(1.5)

    def written_ahead(self, label, ahead):
        """A session written while the clock ran ahead (a laptop that woke with a wrong clock, then
        corrected it) and one written after the correction: the later one lists first."""
        self.clock.set(self.clock.land_at_second(ahead, 30) if abs(ahead) >= DAY else ahead)
        if self.api("GET", "/auth/me")[0] != 200:
            self.sign_in()
        self.ok("PUT", "/agent/sessions/%s" % self.early, {"name": "clock-list-early"})
        self.clock.set(0)
        if self.api("GET", "/auth/me")[0] != 200:
            self.sign_in()
        self.turn(self.late, "AFTER-%s" % label)
        row = {"written ahead by": label, **self.lists_order()}
        self.ahead_rows.append(row)
        for key, held in row.items():
            if held is False:
                self.findings.append("written %s ahead: %s fails" % (label, key))

    # ---- the autumn change

    def autumn(self, zone, expression, firings):
        """The server on `zone`, its clock set a few seconds before each expected firing: the task
        fires, and its next run is the following one. firings: UTC texts of the matches in turn."""
        self.stop_server()
        self.clock.set(int(utc(firings[0]) - 8 - time.time()))
        self.zone = zone
        self.start_server(zone)
        session = self.new_session("autumn " + zone)
        task = self.task(session, {"cron_expression": expression})
        got = [task["next_run_time"]]
        for i in range(len(firings) - 1):
            self.clock.set(int(utc(firings[i]) - 4 - time.time()))
            ran = self.runs_within(session, task["id"], i, 12)
            state = self.task_state(session, task["id"])
            got.append(state["next_run_time"] if ran is not None else "did not run")
        want = [datetime.datetime.fromtimestamp(utc(f), datetime.timezone.utc) for f in firings]
        seen = []
        for text in got:
            try:
                seen.append(datetime.datetime.fromtimestamp(instant(text), datetime.timezone.utc))
            except ValueError:
                seen.append(None)
        for w, s, text in zip(want, seen, got):
            self.zone_rows.append({"zone": zone, "expression": expression, "want (UTC)": w.strftime("%m-%d %H:%M"),
                                   "next run": text})
            if s != w:
                self.findings.append("%s %s: next run %s, want %s UTC" % (zone, expression, text, w.isoformat()))

    def run(self):
        self.fake_port = self.start_fake("fake-model")
        self.tasks_fake_port = self.start_fake("fake-tasks")
        self.zone = "Asia/Shanghai"
        self.start_server(self.zone)
        self.prepare()
        self.order_session = self.new_session("order", "fake-model")
        self.task_session = self.new_session("tasks")
        self.early = self.new_session("clock-list-early", role_id="default-assistant")
        self.late = self.new_session("clock-list-late", role_id="default-assistant")
        self.every_minute = self.task(self.task_session, {"cron_expression": "* * * * *"})["id"]
        for label, step, restart in (("-3 s", -3, False), ("-1 h", -HOUR, False), ("-1 day", -DAY, False),
                                     ("-1 year", -YEAR, False), ("-1 year, stopped", -YEAR, True),
                                     ("+1 day", DAY, False)):
            self.step(label, step, restart)
        for label, ahead in (("1 h", HOUR), ("1 year", YEAR)):
            self.written_ahead(label, ahead)
        self.autumn("Europe/Berlin", "*/20 * * * *",
                    ["2027-10-31 00:40:00", "2027-10-31 01:00:00", "2027-10-31 01:20:00"])
        self.autumn("America/New_York", "0 * * * *",
                    ["2027-11-07 05:00:00", "2027-11-07 06:00:00", "2027-11-07 07:00:00"])
        if self.process.poll() is not None:
            self.findings.append("the server ended during the sweep")

    def close(self):
        self.stop_server()
        for fake in self.fakes:
            fake.kill()
            fake.wait()
        self.mailbox.server.shutdown()


def table(rows):
    if not rows:
        return ""
    keys = list(rows[0])
    cells = [[str(r[k]) for k in keys] for r in rows]
    widths = [max(len(k), *(len(c[i]) for c in cells)) for i, k in enumerate(keys)]
    line = lambda values: "| " + " | ".join(v.ljust(w) for v, w in zip(values, widths)) + " |"
    return "\n".join([line(keys), line(["-" * w for w in widths])] + [line(c) for c in cells])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("fake_openai")
    parser.add_argument("clock_shift")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    in_loopback_namespace()
    work = tempfile.mkdtemp(prefix="clock-sweep-")
    sweep = Sweep(args, work)
    try:
        sweep.run()
    except AssertionError as e:
        sweep.findings.append("the sweep stopped: %s" % e)
    finally:
        sweep.close()
    print(table(sweep.rows))
    print()
    print(table(sweep.ahead_rows))
    print()
    print(table(sweep.zone_rows))
    for f in sweep.findings:
        print("finding:", f)
    if sweep.findings:
        print("server log:", os.path.join(work, "server.log"))
    elif not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    print("findings: %d" % len(sweep.findings))
    return 1 if sweep.findings else 0


if __name__ == "__main__":
    sys.exit(main())
