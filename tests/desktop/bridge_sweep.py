#!/usr/bin/env python3
"""Every bridge method called from the shell's main page with hostile arguments, each method's
calls followed by SIGTERM in one run and by the tray's Quit in another.

The shell runs on a virtual display with a private session bus, signed in as its administrator
from the page itself (through the API at the address the bridge gives). Each run checks that:
every call is answered, and each refusal is a clear error (the expected one where the table
names it); the process ends within 5 s of the quit, dialogs open or not; no file changed outside
the places the method names (the session's workspace, the user's knowledge, the shell's own
settings); the opener got only absolute paths. The table of results is printed at the end.

    bridge_sweep.py ORVANE_DESKTOP_SWEEP      (exit 77: skipped, the display tools are missing)
"""
import base64
import concurrent.futures
import http.server
import json
import os
import queue
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from lan_two_processes import PASSWORD, free_port  # noqa: E402

QUIT_LIMIT = 5.0


class Reports(http.server.ThreadingHTTPServer):
    """What the page posts back: "/done" with its results, "/late" for calls left waiting."""

    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), ReportHandler)
        self.lock = threading.Lock()
        self.got = {}

    def take(self, path):
        with self.lock:
            return self.got.get(path)

    def clear(self):
        with self.lock:
            self.got = {}


class ReportHandler(http.server.BaseHTTPRequestHandler):
    def _allow(self):
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Access-Control-Allow-Headers", "Content-Type")

    def do_OPTIONS(self):  # noqa: N802
        self.send_response(204)
        self._allow()
        self.end_headers()

    def do_POST(self):  # noqa: N802
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with self.server.lock:
            self.server.got.setdefault(self.path, []).append(json.loads(body or b"null"))
        self.send_response(204)
        self._allow()
        self.end_headers()

    def log_message(self, *args):
        pass


PAGE_SCRIPT = r"""(() => {
  if (location.hash) return;  // the main window's page only
  const report = (path, body) => fetch(%(report)s + path, {method: 'POST', body: JSON.stringify(body)}).catch(() => {});
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const cases = %(cases)s;
  const call = async (method, args) => {
    try { return {ok: true, value: await window.orvaneDesktop.call(method, ...args)}; }
    catch (e) { return {ok: false, error: String((e && e.message) || e)}; }
  };
  (async () => {
    for (let i = 0; i < 200 && !window.orvaneDesktop; i++) await sleep(50);
    if (!window.orvaneDesktop) return report('/done', {error: 'no bridge in the main page'});
    const base = await call('LocalAPIBaseURL', []);
    let login = null;
    try {
      const r = await fetch(base.value + '/api/auth/login', {method: 'POST', headers: {'Content-Type': 'application/json'},
        body: JSON.stringify({username: 'admin', password: %(password)s})});
      login = {status: r.status};
    } catch (e) { login = {error: String(e)}; }
    const results = [];
    report('/calling', {login, href: location.href, origin: location.origin});
    for (const c of cases) {
      if (c.pending) {  // left waiting (a dialog): answered only by the quit
        call(c.method, c.args).then((r) => report('/late', {id: c.id, r}));
        await sleep(400);
        results.push({id: c.id, pending: true});
        continue;
      }
      const all = await Promise.all(Array.from({length: c.times || 1}, () => call(c.method, c.args)));
      results.push({id: c.id, r: all[0], answered: all.length, differing: all.filter((x) => JSON.stringify(x) !== JSON.stringify(all[0])).length});
    }
    report('/done', {base: base.value, login, results});
  })();
})();
"""


class Sweep:
    def __init__(self, exe, work):
        self.exe, self.work = exe, work
        self.port = free_port()
        self.data = os.path.join(work, "TobrinAI")
        self.static = os.path.join(self.data, "static")
        self.home = os.path.join(work, "home")
        self.reports = Reports()
        threading.Thread(target=self.reports.serve_forever, daemon=True).start()
        self.rows = []  # the table printed at the end
        self.failures = []
        self.ignored = set()  # paths that change in a run without calls

    # --- set-up -------------------------------------------------------------------------------

    def prepare(self):
        conf = os.path.join(self.static, "conf")
        os.makedirs(conf, exist_ok=True)
        with open(os.path.join(conf, "default.ini"), "w", encoding="utf-8") as f:
            f.write("[sys]\nhost = 127.0.0.1\nport = %d\nadmin_initial_password = %s\nlocal_agent_warmup = off\n"
                    "lan_mdns = off\nlan_peer_host = 127.0.0.1\n" % (self.port, PASSWORD))
        os.makedirs(os.path.join(self.home, "drops", "folder"), exist_ok=True)
        for name, text in (("good.txt", "good"), ("other.txt", "other")):
            with open(os.path.join(self.home, "drops", name), "w", encoding="utf-8") as f:
                f.write(text)
        os.makedirs(os.path.join(self.work, "run"), mode=0o700, exist_ok=True)
        os.makedirs(os.path.join(self.work, "cache"), exist_ok=True)
        # The opener only writes down what it was given.
        bin_dir = os.path.join(self.work, "bin")
        os.makedirs(bin_dir, exist_ok=True)
        opener = os.path.join(bin_dir, "xdg-open")
        with open(opener, "w", encoding="utf-8") as f:
            f.write('#!/bin/sh\nfor a in "$@"; do printf "%%s\\0" "$a" >> "%s"; done\n' % self.opener_log())
        os.chmod(opener, 0o755)

    def opener_log(self):
        return os.path.join(self.work, "opener.log")

    def env(self, script):
        env = dict(os.environ)
        env.update({
            "LOCALAPPDATA": self.work, "XDG_CACHE_HOME": os.path.join(self.work, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.work, "run"), "HOME": self.home,
            "PATH": os.path.join(self.work, "bin") + ":" + env.get("PATH", ""),
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1", "LIBGL_ALWAYS_SOFTWARE": "1", "NO_AT_BRIDGE": "1",
            "GTK_USE_PORTAL": "0", "ORV_DESKTOP_PAGE_SCRIPT": script,
        })
        return env

    def seed(self):
        """A second user with a session of each user's, written while the shell is not running."""
        db = sqlite3.connect(os.path.join(self.static, "sqlite.db"))
        try:
            def insert(table, values):
                cols = db.execute("PRAGMA table_info(%s)" % table).fetchall()
                row = {}
                for _, name, kind, notnull, default, pk in cols:
                    if name in values:
                        row[name] = values[name]
                    elif notnull and default is None and not pk:
                        row[name] = 0 if "INT" in (kind or "").upper() else ""
                names = ", ".join(row)
                db.execute("INSERT INTO %s (%s) VALUES (%s)" % (table, names, ", ".join("?" * len(row))),
                           list(row.values()))
            insert("users", {"id": 2, "username": "other", "status": 1})
            now = "2026-01-01 00:00:00"
            for session, user in (("sweep-own", 1), ("sweep-theirs", 2)):
                insert("agent_sessions", {"session_id": session, "user_id": user, "name": "s",
                                          "created_at": now, "updated_at": now, "last_activity": now})
            db.commit()
        finally:
            db.close()
        for session in ("sweep-own", "sweep-theirs"):
            folder = os.path.join(self.static, "agent", "workspaces", session)
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "kept.txt"), "w", encoding="utf-8") as f:
                f.write(session)

    # --- one run --------------------------------------------------------------------------------

    def snapshot(self):
        tree = {}
        mine = {os.path.join(self.work, n) for n in ("opener.log", "shell.log", "page.js")}  # the sweep's own
        # The runtime folder and the web engine's own data of the pages' origins.
        skipped = {os.path.join(self.work, "run"), os.path.join(self.home, ".local", "share", os.path.basename(self.exe))}
        for root, dirs, files in os.walk(self.work):
            dirs[:] = [d for d in dirs if os.path.join(root, d) not in skipped]
            for name in files:
                path = os.path.join(root, name)
                if path in mine:
                    continue
                try:
                    st = os.lstat(path)
                    tree[os.path.relpath(path, self.work)] = (st.st_size, st.st_mtime_ns, st.st_ino)
                except FileNotFoundError:
                    pass
        return tree

    def changed(self, before, after):
        paths = set(before) | set(after)
        return sorted(p for p in paths if before.get(p) != after.get(p) and p not in self.ignored)

    def wait_port_free(self):
        for _ in range(100):
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", self.port)) != 0:
                    return
            time.sleep(0.1)

    def run(self, method, cases, quit_how, allowed=()):
        self.reports.clear()
        script = os.path.join(self.work, "page.js")
        with open(script, "w", encoding="utf-8") as f:
            f.write(PAGE_SCRIPT % {"report": json.dumps("http://127.0.0.1:%d" % self.reports.server_address[1]),
                                   "cases": json.dumps(cases), "password": json.dumps(PASSWORD)})
        began = time.monotonic()
        before = self.snapshot()
        self.wait_port_free()
        log = open(os.path.join(self.work, "shell.log"), "w", encoding="utf-8")
        proc = subprocess.Popen([self.exe], env=self.env(script), stdout=log, stderr=subprocess.STDOUT,
                                start_new_session=True)
        try:
            if quit_how == "page":  # the page's own Quit: the process ends under it
                calling = self.await_report("/calling", proc, 60)
                self.quit_called = time.monotonic() if calling else None
                quit_took = self.quit(proc, quit_how) if calling else "the page never called"
                self.judge(method, quit_how, [], [], {}, quit_took, [])
                return calling
            done = self.await_report("/done", proc, 240)
            if os.environ.get("ORV_SWEEP_VERBOSE"):
                calling = (self.reports.take("/calling") or [{}])[-1]
                print("  done after %.1f s" % (time.monotonic() - began), flush=True)
            if done is None:
                return self.fail(method, quit_how, "the page reported nothing (%s)" % self.tail(), proc)
            if done.get("error"):
                return self.fail(method, quit_how, done["error"], proc)
            if (done.get("login") or {}).get("status") != 200:
                return self.fail(method, quit_how, "the page could not sign in: %s" % done.get("login"), proc)
            calling = (self.reports.take("/calling") or [{}])[-1]
            if not str(calling.get("href", "")).startswith("orvane://app/"):
                return self.fail(method, quit_how, "the main page is %s, not the shell's own" % calling.get("href"), proc)
            quit_took = self.quit(proc, quit_how)
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
            log.close()
        if os.environ.get("ORV_SWEEP_VERBOSE"):
            print("%s/%s: %.1f s" % (method, quit_how, time.monotonic() - began), flush=True)
        late = {x["id"]: x["r"] for x in (self.reports.take("/late") or [])}
        changes = [p for p in self.changed(before, self.snapshot()) if not any(p.startswith(a) for a in allowed)]
        self.judge(method, quit_how, cases, done["results"], late, quit_took, changes)
        return done

    def early_sigterm(self):
        """SIGTERM as soon as the server answers, before the windows exist: a clean stop (status 0)."""
        self.wait_port_free()
        script = os.path.join(self.work, "page.js")
        with open(script, "w", encoding="utf-8") as f:
            f.write("")
        proc = subprocess.Popen([self.exe], env=self.env(script), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        try:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and proc.poll() is None:
                with socket.socket() as c:
                    if c.connect_ex(("127.0.0.1", self.port)) == 0:
                        break
                time.sleep(0.002)
            proc.send_signal(signal.SIGTERM)
            start = time.monotonic()
            try:
                code = proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                code = None
            took = time.monotonic() - start
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        answer = "status %s" % code if code is None or code >= 0 else "killed by signal %d" % -code
        self.rows.append(("(SIGTERM as the port opens)", "", "SIGTERM", answer, "quit %.2f s" % took))
        if code != 0 or took > QUIT_LIMIT:
            self.failures.append("SIGTERM as the port opens: %s after %.2f s, not a clean stop" % (answer, took))

    def await_report(self, path, proc, limit):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            got = self.reports.take(path)
            if got:
                return got[-1]
            if proc.poll() is not None and path == "/done":
                return None
            time.sleep(0.05)
        return None

    def quit(self, proc, how):
        """Seconds from the quit to the end of the process; None when it did not end in 10 s."""
        start = time.monotonic()
        if how == "SIGTERM":
            proc.send_signal(signal.SIGTERM)
        elif how == "tray":
            if not self.click_tray_quit(proc.pid):
                return "no tray menu"
        else:  # the page quit itself
            start = self.quit_called or start
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            return None
        return time.monotonic() - start

    def click_tray_quit(self, pid):
        """The tray menu's "退出" through the menu the indicator exports on the session bus."""
        def gdbus(*args):
            return subprocess.run(["gdbus", "call", "--session", *args], capture_output=True, text=True,
                                  timeout=10).stdout
        names = gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                      "--method", "org.freedesktop.DBus.ListNames")
        for name in [n.strip(" '") for n in names.strip("()[], \n").split(",")]:
            if not name.startswith(":"):
                continue
            owner = gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                          "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name)
            if owner.strip() != "(uint32 %d,)" % pid:
                continue
            tree = subprocess.run(["gdbus", "introspect", "--session", "--dest", name, "--object-path", "/",
                                   "--recurse", "--only-properties"], capture_output=True, text=True, timeout=10).stdout
            for line in tree.splitlines():
                line = line.strip()
                if line.startswith("node /") and line.endswith("/Menu {"):
                    path = line[len("node "):-len(" {")]
                    layout = gdbus("--dest", name, "--object-path", path, "--method",
                                   "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]")
                    marker = "'label': <'退出'>"
                    at = layout.find(marker)
                    if at < 0:
                        continue
                    item = layout[:at].rsplit("(", 1)[1].split(",")[0].strip()
                    gdbus("--dest", name, "--object-path", path, "--method", "com.canonical.dbusmenu.Event", "--",
                          item, "clicked", "<0>", "0")
                    return True
        return False

    def tail(self):
        with open(os.path.join(self.work, "shell.log"), encoding="utf-8", errors="replace") as f:
            return f.read()[-2000:]

    def fail(self, method, quit_how, why, proc=None):
        self.failures.append("%s / %s: %s" % (method, quit_how, why))
        self.rows.append((method, "-", quit_how, "FAIL", why[:60]))

    def judge(self, method, quit_how, cases, results, late, quit_took, changes):
        by_id = {r["id"]: r for r in results}
        for c in cases:
            got = by_id.get(c["id"])
            shown = c.get("shown", json.dumps(c["args"], ensure_ascii=False)[:48])
            if c.get("times"):
                shown += " x%d" % c["times"]
            if c["method"] != method:
                shown = c["method"] + " " + shown
            if c.get("pending"):
                r = late.get(c["id"])
                answer = "open at quit" if r is None else (("ok " + json.dumps(r.get("value"), ensure_ascii=False))
                                                           if r["ok"] else r["error"])
                answer = "(dialog) " + answer
            elif got is None:
                self.failures.append("%s %s: no answer" % (method, shown))
                answer = "NO ANSWER"
            else:
                r = got["r"]
                answer = ("ok " + json.dumps(r.get("value"), ensure_ascii=False)[:40]) if r["ok"] else r["error"]
                if got["answered"] != c.get("times", 1):
                    self.failures.append("%s %s: %d of %d answered" % (method, shown, got["answered"], c.get("times", 1)))
                if not r["ok"] and (not r["error"].strip() or r["error"] in ("undefined", "null", "[object Object]")):
                    self.failures.append("%s %s: an unclear refusal %r" % (method, shown, r["error"]))
                expect = c.get("expect")
                if expect == "ok" and not r["ok"]:
                    self.failures.append("%s %s: refused with %r" % (method, shown, r["error"]))
                elif expect not in (None, "ok") and (r["ok"] or expect not in r["error"]):
                    self.failures.append("%s %s: expected %r, got %r" % (method, shown, expect, answer))
            self.rows.append((method, shown, quit_how, answer[:56], ""))
        if quit_took is None or isinstance(quit_took, str) or quit_took > QUIT_LIMIT:
            self.failures.append("%s: the process did not end within %.0f s of the %s (%s)" % (
                method, QUIT_LIMIT, quit_how, quit_took))
        if changes:
            self.failures.append("%s / %s: files changed outside the method's places: %s" % (method, quit_how, changes[:5]))
        took = "%.2f s" % quit_took if isinstance(quit_took, float) else str(quit_took)
        if not cases:
            self.rows.append((method, "", quit_how, "", ""))
        self.rows[-1] = self.rows[-1][:4] + ("quit %s, %d outside changes" % (took, len(changes)),)


def png(width=1, height=1):
    import struct
    import zlib

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    raw = b"".join(b"\0" + b"\x7f" * (4 * width) for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def table(s):
    """method -> (cases, places below the work folder it may change)."""
    key = os.path.join(s.static, "conf", "token.key")
    db = os.path.join(s.static, "sqlite.db")
    ini = os.path.join(s.static, "conf", "default.ini")
    theirs = os.path.join(s.static, "agent", "workspaces", "sweep-theirs", "kept.txt")
    good = os.path.join(s.home, "drops", "good.txt")
    other = os.path.join(s.home, "drops", "other.txt")
    missing = os.path.join(s.home, "drops", "missing.txt")
    sealed = "路径不在已授权文件夹内"
    big_text = "x" * 200000
    generic = [[], [None], [1e12], [-1], [big_text]]
    own_ws = "TobrinAI/static/agent/workspaces/sweep-own/"
    own_knowledge = "TobrinAI/static/agent/knowledge/users/1/"
    notify_conf = "TobrinAI/static/conf/desktop_notifications.json"
    pet_conf = "TobrinAI/static/conf/desktop_pet.json"
    recent = "home/.local/share/recently-used.xbel"  # the toolkit's own list of a dialog's recent places
    sounds = "cache/event-sound-cache"  # the sound library's own cache

    def rows(method, arg_lists, expect=None, times=None):
        out = []
        for args in arg_lists:
            row = {"method": method, "args": args}
            if expect:
                row["expect"] = expect
            if times:
                row["times"] = times
            out.append(row)
        return out

    t = {}
    # The methods without arguments, a run for each group: stray arguments and a thousand at once.
    for group, methods, places in (
            ("(windows)", ("WindowMinimize", "WindowToggleMaximize", "WindowClose", "WindowShow",
                           "WindowIsAlwaysOnTop", "WindowIsMaximized", "WindowGetBounds"), ()),
            ("(notifications, pet)", ("NotificationGetSettings", "NotificationState", "NotificationTestSound",
                                      "PetState", "PetToggleMenu"), (sounds,)),
            ("(updates)", ("UpdateInfo", "CheckForUpdate", "DownloadUpdate", "RestartToUpdate"), ()),
            ("(desktop)", ("LocalAPIBaseURL", "ClipboardReadFiles", "StartSystemScreenshot"), ())):
        t[group] = ([row for m in methods for row in rows(m, generic) + rows(m, [[]], times=1000)], places)
    bounds = "must be a whole number"
    t["WindowSetBounds"] = (rows("WindowSetBounds", [[0, 0, 32767, 32767], [-5000, 90000, 800, 600]], "ok")
                            + rows("WindowSetBounds", [[0, 0, 1e12, 600], [0, 0, -1e12, 1], [0.5, 0, 1, 1], [],
                                                       [0, 0, "800", 600], [None, None, None, None]], bounds)
                            + rows("WindowGetBounds", [[]], "ok"), ())
    t["WindowSetAlwaysOnTop"] = (rows("WindowSetAlwaysOnTop", [[True], [False]], "ok")
                                 + rows("WindowSetAlwaysOnTop", [[], [1e12], ["true"], [None]], "must be a boolean"), ())
    t["SelectDirectory"] = ([{"method": "SelectDirectory", "args": ["选择"], "pending": True}]
                            + rows("SelectDirectory", [["again"]], "已有一个对话框打开")
                            + rows("SelectDirectory", [[1e12], [], [None]], "must be a text")
                            + rows("WindowIsAlwaysOnTop", [[]], "ok", times=200), (recent,))
    t["ImportWorkspaceFiles"] = (
        rows("ImportWorkspaceFiles", [["sweep-own", "in", False, [p]] for p in (key, db, ini, theirs)], sealed)
        + rows("ImportWorkspaceFiles", [["sweep-theirs", "in", False, [good]], ["sweep-theirs", "", True, [good]],
                                        ["missing-session", "in", False, [good]]], "会话不存在")
        + rows("ImportWorkspaceFiles", [["   ", "in", False, [good]], ["", "", False, []]], "请先选择会话")
        + rows("ImportWorkspaceFiles", [["sweep-own", "../../..", False, [good]], ["sweep-own", "/etc", True, [good]],
                                        ["sweep-own", "in", False, [good, other, missing]],
                                        ["sweep-own", "in", False, [good, os.path.join(s.home, "drops", "folder")]],
                                        ["sweep-own", "in", False, [good, key]], [1e12, "in", False, [good]], []])
        + rows("ImportWorkspaceFiles", [["sweep-own", "in", False, [good] * 2000]], "ok"),
        (own_ws,))
    t["ImportKnowledgeFiles"] = (
        rows("ImportKnowledgeFiles", [["", "", "n", [p]] for p in (key, db, ini, theirs)], sealed)
        + rows("ImportKnowledgeFiles", [["", "2", "n", [good]], ["", "7", "n", [good]]], "只能导入当前登录用户的知识库")
        + rows("ImportKnowledgeFiles", [["", "-1", "n", [good]], ["", "1e12", "n", [good]],
                                        ["", "99999999999999999999", "n", [good]]], "用户 ID 无效")
        + rows("ImportKnowledgeFiles", [["", "", "../../..", [good]], ["", "", "n", [good, missing]],
                                        ["", "", "n", [good, key]], ["../../..", "", "n", [good]], [None, "", "n", [good]],
                                        []])
        + rows("ImportKnowledgeFiles", [["", "", "n", [good]], ["", "1", "n", [good] * 2000]], "ok"),
        (own_knowledge,))
    t["SaveWorkspaceFile"] = (
        rows("SaveWorkspaceFile", [["sweep-theirs", "kept.txt"], ["missing-session", "kept.txt"]], "会话不存在")
        + rows("SaveWorkspaceFile", [["sweep-own", "../../../conf/token.key"], ["sweep-own", key], ["sweep-own", "/etc/passwd"],
                                     ["sweep-own", "missing.txt"], [1e12, "x"], []])
        + [{"method": "SaveWorkspaceFile", "args": ["sweep-own", "kept.txt"], "pending": True}]
        + rows("SaveWorkspaceFile", [["sweep-own", "kept.txt"]], "已有一个对话框打开"), (recent,))
    t["OpenPath"] = (rows("OpenPath", [["/etc/passwd"], [key], ["--help"], ["-x"], [""], ["a\nb"]], "ok")
                     + rows("OpenPath", [[1e12], [], [None]], "must be a text"), ())
    t["ClipboardSetImage"] = (rows("ClipboardSetImage", [[base64.b64encode(png()).decode()]], "ok")
                              + rows("ClipboardSetImage", [[""]], "图片数据为空")
                              + rows("ClipboardSetImage", [["!!!"]], "图片数据无效")
                              + rows("ClipboardSetImage", [[base64.b64encode(b"\xff\xd8\xff" * 300000).decode()]],
                                     "剪贴板图片必须是 PNG 格式")
                              + rows("ClipboardSetImage", [[base64.b64encode(png()[:33]).decode()], [1e12], []]), ())
    t["NotificationSaveSettings"] = (rows("NotificationSaveSettings", [[{}], [{"enabled": 1e12, "sound": "x" * 1000}]])
                                     + rows("NotificationSaveSettings", [[None], [], ["x"]], "must be an object"),
                                     (notify_conf,))
    t["NotificationPush"] = (rows("NotificationPush", [[{"session_id": "../../x", "content": big_text}], [{}]])
                             + rows("NotificationPush", [[{"session_id": "s", "message_id": "m"}]], times=2000)
                             + rows("NotificationPush", [[None], []], "must be an object"), (sounds,))
    for m in ("NotificationMarkRead", "NotificationSetActiveSession", "NotificationOpenSession", "PetActivate"):
        t[m] = (rows(m, [["../../x"], [""], [big_text]]) + rows(m, [["s"]], times=2000)
                + rows(m, [[1e12], [], [None]], "must be a text"), ())
    for m, conf in (("NotificationPreviewHover", ()), ("PetSetMenuOpen", ()), ("PetSetVisible", (pet_conf,))):
        t[m] = (rows(m, [[True], [False]], "ok") + rows(m, [[1e12], ["true"], []], "must be a boolean"), conf)
    t["PetConfigure"] = (rows("PetConfigure", [[{"name": big_text, "avatar_url": "file:///etc/passwd"}], [{}]])
                         + rows("PetConfigure", [[None], []], "must be an object"), ())
    t["Unknown"] = (rows("Nope", [[], [1e12]], "unknown method"), ())
    return t


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    if sys.argv[1] != "--inner":
        for tool in ("xvfb-run", "dbus-run-session", "gdbus"):
            if shutil.which(tool) is None:
                print("skipped: %s is not installed (scripts/setup installs it)" % tool)
                return 77
        return subprocess.call(["xvfb-run", "-a", "-s", "-screen 0 1920x1040x24", "dbus-run-session", "--",
                                sys.executable, os.path.abspath(__file__), "--inner", os.path.abspath(sys.argv[1])])
    exe = sys.argv[2]
    work = tempfile.mkdtemp(prefix="bridge-sweep-")
    try:
        return sweep(exe, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def ready_worker(exe, work):
    """A shell's data folder made, seeded, and the paths that change in a run without calls known."""
    s = Sweep(exe, work)
    s.quit_called = None
    s.prepare()
    if s.run("(start)", [], "SIGTERM") is None:
        return s
    s.seed()
    for how in ("SIGTERM", "tray"):
        before = s.snapshot()
        s.run("(no calls)", [], how)
        s.ignored |= set(s.changed(before, s.snapshot()))
    # Only a run that could not start counts here; what the runs without calls changed is ignored.
    s.failures = [f for f in s.failures if "files changed" not in f]
    return s


def sweep(exe, work):
    workers_count = 4
    with concurrent.futures.ThreadPoolExecutor(workers_count) as pool:
        workers = list(pool.map(lambda n: ready_worker(exe, os.path.join(work, "w%d" % n)), range(workers_count)))
    for w in workers:
        if w.failures:
            print("\n".join(w.failures))
            return 1
        w.rows.clear()
    only = [m for m in os.environ.get("ORV_SWEEP_ONLY", "").split(",") if m]  # a few methods, while debugging
    jobs = [(m, how) for m in table(workers[0]) if not only or m in only for how in ("SIGTERM", "tray")]
    jobs += [("(SIGTERM as the port opens)", "SIGTERM")] * 3 + [("Quit", "page")]
    free = queue.Queue()
    for w in workers:
        free.put(w)
    failures = []

    def one(job):
        method, how = job
        w = free.get()
        try:
            w.rows, w.failures = [], []
            if method == "Quit":
                w.run("Quit", [{"method": "Quit", "args": [], "id": 0}], "page")
            elif method.startswith("(SIGTERM"):
                w.early_sigterm()
            else:
                cases, allowed = table(w)[method]
                for n, c in enumerate(cases):
                    c["id"] = n
                w.run(method, cases, how, allowed)
            return w.rows, w.failures
        finally:
            free.put(w)

    rows = []
    with concurrent.futures.ThreadPoolExecutor(workers_count) as pool:
        for got_rows, got_failures in pool.map(one, jobs):
            rows += got_rows
            failures += got_failures
    for w in workers:
        opened = open(w.opener_log(), encoding="utf-8").read().split("\0") if os.path.exists(w.opener_log()) else []
        for arg in filter(None, opened):
            if not arg.startswith("/"):
                failures.append("the opener got %r, not an absolute path" % arg)
    width = max(len(r[1]) for r in rows) if rows else 10
    print("%-28s %-*s %-8s %s" % ("method", width, "arguments", "quit", "answer"))
    for method, shown, how, answer, note in rows:
        print("%-28s %-*s %-8s %s%s" % (method, width, shown, how, answer, ("  [" + note + "]") if note else ""))
    if failures:
        print("\nFAILURES:\n" + "\n".join(failures))
        return 1
    print("\nbridge sweep: %d rows, every call answered, every quit within %.0f s, no file outside its place"
          % (len(rows), QUIT_LIMIT))
    return 0


if __name__ == "__main__":
    sys.exit(main())
