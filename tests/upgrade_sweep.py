#!/usr/bin/env python3
"""Databases of earlier versions of the server, and the older shapes of its tables, under today's
program.

Each folder of tests/fixtures/earlier holds the data folder that an earlier version of the server
made through its own API (users, sessions with messages, memories, the LAN identity, a LAN contact
and a LAN message where the version had them), stopped cleanly and vacuumed, its database kept
compressed, with made.json saying what was made. "check" starts the program over a copy of each,
and over older shapes made from them (a unique channel role index, a LAN sender index on two
columns, tables missing a column, no LAN tables at all), and expects every start to serve all
that was made, to keep every row of every table, and to leave a database whose integrity check
is ok. Prints one line per case and "findings: N".

    upgrade_sweep.py check ORVANE_SERVER FIXTURES_FOLDER
    upgrade_sweep.py make OLD_ORVANE_SERVER OUT_FOLDER     (how the fixtures were made)
"""
import contextlib
import gzip
import json
import os
import shutil
import sqlite3
import sys
import tempfile
import time

from server_process import free_port, in_loopback_namespace
from start_restore import Running, settings_path, settings_text

STATIC = os.path.join("TobrinAI", "static")
DB = os.path.join(STATIC, "sqlite.db")
CONF = os.path.join(STATIC, "conf")


def kept_files(data):
    """What a fixture keeps of a data folder: the database, and the keys that sealed and signed
    with it (the settings are written anew)."""
    conf = os.path.join(data, CONF)
    keys = [os.path.join(CONF, f) for f in sorted(os.listdir(conf))] if os.path.isdir(conf) else []
    return [DB] + [k for k in keys if not k.endswith("default.ini") and os.path.isfile(os.path.join(data, k))]


def copy_kept(source, target):
    """The kept files of source into target; a fixture keeps its database compressed, byte for
    byte as the earlier version left it."""
    for rel in kept_files(source):
        os.makedirs(os.path.dirname(os.path.join(target, rel)), exist_ok=True)
        if os.path.isfile(os.path.join(source, rel)):
            shutil.copyfile(os.path.join(source, rel), os.path.join(target, rel))
        else:
            with gzip.open(os.path.join(source, rel + ".gz")) as f, open(os.path.join(target, rel), "wb") as out:
                shutil.copyfileobj(f, out)


def start(binary, data, log_path, cache=None):
    """The program over data with settings of its own on a free port: it listens, or it ends."""
    os.makedirs(os.path.dirname(settings_path(data)), exist_ok=True)
    with open(settings_path(data), "w") as f:
        f.write(settings_text(free_port()))
    return Running(binary, data, log_path, seconds=60, cache=cache)


def unwrap(answer):
    """The payload of an answer, whether or not the version wrapped it in {"data": ...}."""
    if isinstance(answer, dict) and "data" in answer and len(answer) <= 3 and "code" in answer:
        return answer["data"]
    return answer


def eventually(check, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.2)
    return None


# --- making a fixture with an earlier version -------------------------------------------------

def lan_node(server):
    status, _ = server.call("GET", "/api/lan/status")  # the owner signs in
    if status != 200:
        return None
    return unwrap(server.must("GET", "/api/lan/status")).get("node_id")


def pair(a, b, a_node, b_node):
    """A LAN contact between a and b, as their owners make it; whether it was made."""
    def nearby(server, node):
        status, answer = server.call("GET", "/api/lan/nearby")
        return status == 200 and [n for n in unwrap(answer) or [] if n.get("node_id") == node]
    seen = eventually(lambda: nearby(a, b_node))
    if not seen:
        return False
    code = seen[0].get("pair_code")
    if not eventually(lambda: nearby(b, a_node)):
        return False
    if a.call("POST", "/api/lan/contacts/%s/request" % b_node, {"pair_code": code})[0] != 200:
        return False
    if b.call("POST", "/api/lan/contacts/%s/accept" % a_node, {"pair_code": code})[0] != 200:
        return False
    return bool(eventually(lambda: any(c.get("node_id") == b_node and c.get("trust_state") == "trusted"
                                       for c in unwrap(a.must("GET", "/api/lan/contacts")) or [])))


def make(binary, out):
    work = tempfile.mkdtemp(prefix="orv-upgrade-make-")
    cache = os.path.join(work, "cache")
    try:
        data, peer_data = os.path.join(work, "data"), os.path.join(work, "peer")
        server = start(binary, data, os.path.join(work, "server.log"), cache)
        peer = start(binary, peer_data, os.path.join(work, "peer.log"), cache)
        made = {"users": [], "sessions": [], "memories": [], "contacts": []}
        try:
            for s in (server, peer):
                if not s.listening:
                    raise AssertionError("the server did not start:\n" + s.output()[-3000:])
                s.sign_in()
            for n in range(1, 4):
                name = "earlier%d" % n
                server.must("POST", "/api/users", {"username": name, "password": "Passw0rd" + name,
                                                   "email": name + "@example.com", "nickname": name,
                                                   "is_active": True})
                made["users"].append(name)
            for n in range(1, 4):
                session = unwrap(server.must("POST", "/api/agent/sessions", {"name": "earlier session %d" % n}))
                session_id = session.get("session_id") or session.get("id")
                texts = ["earlier message %d.%d" % (n, m) for m in range(1, 3)]
                for text in texts:
                    server.must("POST", "/api/agent/sessions/%s/messages" % session_id, {"message": text})
                made["sessions"].append({"id": session_id, "name": "earlier session %d" % n, "messages": texts})
            # A version from before the memory routes makes none.
            for n in range(1, 4):
                status, answer = server.call("POST", "/api/agent/memories", {"content": "earlier memory %d" % n})
                if status == 404:
                    break
                if status not in (200, 201):
                    raise AssertionError("POST /api/agent/memories: %s %s" % (status, str(answer)[:300]))
                made["memories"].append("earlier memory %d" % n)
            made["lan_node"] = lan_node(server)
            peer_node = lan_node(peer)
            if made["lan_node"] and peer_node and pair(server, peer, made["lan_node"], peer_node):
                made["contacts"].append(peer_node)
                # A private conversation with a message: rows of lan_events under the sender index.
                status, opened = server.call("POST", "/api/lan/conversations/private", {"node_id": peer_node})
                sid = unwrap(opened).get("session_id") if status == 200 else None
                if sid and server.call("POST", "/api/lan/conversations/%s/messages" % sid,
                                       {"text": "earlier LAN message"})[0] == 200:
                    made["lan_conversations"] = [sid]
                    time.sleep(1)  # the peer's answer to the message lands
        finally:
            server.stop()
            peer.stop()
        db = sqlite3.connect(os.path.join(data, DB))
        db.execute("VACUUM")
        db.close()
        copy_kept(data, out)
        with open(os.path.join(out, DB), "rb") as f, gzip.open(os.path.join(out, DB + ".gz"), "wb", 9) as packed:
            shutil.copyfileobj(f, packed)
        os.remove(os.path.join(out, DB))
        with open(os.path.join(out, "made.json"), "w") as f:
            json.dump(made, f, indent=1, sort_keys=True)
        print(json.dumps(made))
    finally:
        shutil.rmtree(work, ignore_errors=True)


# --- checking today's program over them ---------------------------------------------------------

def read_only(path):
    """The database at path, read as a stopped server left it (no -wal after a clean stop)."""
    return contextlib.closing(sqlite3.connect("file:%s?mode=ro&immutable=1" % path, uri=True))


def rows_by_table(path):
    """Every table's rowids (its rows, whatever its columns)."""
    with read_only(path) as db:
        tables = [r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type = 'table' AND "
                                           "name NOT LIKE 'sqlite%' AND sql NOT LIKE '%WITHOUT ROWID%'")]
        return {t: {r[0] for r in db.execute('SELECT rowid FROM "%s"' % t.replace('"', '""'))} for t in tables}


def integrity(path):
    with read_only(path) as db:
        return [r[0] for r in db.execute("PRAGMA integrity_check")]


def lost_of_made(server, made, shape):
    """What of the made records the server does not serve."""
    lost = []
    users = json.dumps(unwrap(server.must("GET", "/api/users?page=1&page_size=100")))
    lost += ["user " + u for u in made["users"] if '"%s"' % u not in users]
    sessions = json.dumps(unwrap(server.must("GET", "/api/agent/sessions")))
    for s in made["sessions"]:
        if s["name"] not in sessions:
            lost.append("session " + s["name"])
        status, answer = server.call("GET", "/api/agent/sessions/%s/messages" % s["id"])
        text = json.dumps(answer) if status == 200 else ""
        lost += ["message " + m for m in s["messages"] if m not in text]
    if made["memories"]:
        memories = json.dumps(unwrap(server.must("GET", "/api/agent/memories?limit=500")))
        lost += ["memory " + m for m in made["memories"] if m not in memories]
    if shape != "no LAN tables":
        if made.get("lan_node") and lan_node(server) != made["lan_node"]:
            lost.append("the LAN node %s" % made["lan_node"])
        if made["contacts"]:
            contacts = json.dumps(unwrap(server.must("GET", "/api/lan/contacts")))
            lost += ["contact " + c for c in made["contacts"] if c not in contacts]
    return lost


def index_info(db, index):
    unique = [r[2] for r in db.execute("SELECT * FROM pragma_index_list((SELECT tbl_name FROM sqlite_master "
                                       "WHERE name = ?))", (index,)) if r[1] == index]
    columns = [r[2] for r in db.execute("SELECT * FROM pragma_index_info(?) ORDER BY seqno", (index,))]
    return (unique[0] if unique else None), columns


def table_exists(db, name):
    return db.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", (name,)).fetchone()


def unique_channel_index(db):
    if not table_exists(db, "agent_channels"):
        return "no agent_channels"
    db.execute("DROP INDEX IF EXISTS idx_agent_channels_role_id")
    db.execute("CREATE UNIQUE INDEX idx_agent_channels_role_id ON agent_channels (role_id)")


def two_column_sender_index(db):
    if not table_exists(db, "lan_events"):
        return "no lan_events"
    db.execute("DROP INDEX IF EXISTS uq_lan_sender_sequence")
    db.execute("CREATE UNIQUE INDEX uq_lan_sender_sequence ON lan_events (conversation_id, sender_sequence)")


def missing_columns(db):
    """Each table with rows loses the last of its columns that SQLite lets go (not in a key, an
    index or a trigger): a table from before that column was added."""
    dropped = []
    for (table,) in db.execute("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite%'"
                               " AND name != 'database_openings'").fetchall():
        if not db.execute('SELECT 1 FROM "%s" LIMIT 1' % table).fetchone():
            continue
        for column in reversed([r[1] for r in db.execute('SELECT * FROM pragma_table_info("%s")' % table)
                                if not r[5]]):
            try:
                db.execute('ALTER TABLE "%s" DROP COLUMN "%s"' % (table, column))
                dropped.append(table + "." + column)
                break
            except sqlite3.DatabaseError:
                continue
    return None if dropped else "no column could go"


def no_lan_tables(db):
    for (table,) in db.execute("SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'lan\\_%' "
                               "ESCAPE '\\'").fetchall():
        db.execute('DROP TABLE "%s"' % table)


SHAPES = [("as made", None), ("a unique channel role index", unique_channel_index),
          ("a LAN sender index on two columns", two_column_sender_index),
          ("tables missing a column", missing_columns), ("no LAN tables", no_lan_tables)]


def shape_is_repaired(path, shape):
    with read_only(path) as db:
        if shape == "a unique channel role index":
            unique, columns = index_info(db, "idx_agent_channels_role_id")
            return unique == 0 and columns == ["role_id"]
        if shape == "a LAN sender index on two columns":
            return index_info(db, "uq_lan_sender_sequence")[1] == ["owner_user_id", "conversation_id",
                                                                   "sender_node_id", "sender_sequence"]
    return True


def check_case(binary, fixture, shape, make_shape, work):
    data = os.path.join(work, "case")
    shutil.rmtree(data, ignore_errors=True)
    copy_kept(fixture, data)
    path = os.path.join(data, DB)
    if make_shape:
        db = sqlite3.connect(path)
        try:
            skipped = make_shape(db)
            db.commit()
        finally:
            db.close()
        if skipped:
            return "skipped", None, skipped
    made = json.load(open(os.path.join(fixture, "made.json")))
    before = rows_by_table(path)
    server = start(binary, data, os.path.join(work, "case.log"))
    try:
        if not server.listening:
            return "refused", "did not start: " + server.output().strip()[-500:], ""
        server.sign_in()
        lost = lost_of_made(server, made, shape)
    finally:
        server.stop()
    after = rows_by_table(path)
    for table, rowids in before.items():
        gone = rowids - after.get(table, set())
        if gone:
            lost.append("%d rows of %s" % (len(gone), table))
    faults = [f for f in integrity(path) if f != "ok"]
    if faults:
        lost.append("integrity: " + "; ".join(faults[:3]))
    if not shape_is_repaired(path, shape):
        lost.append("the index was not repaired")
    count = sum(len(r) for r in before.values())
    return "started", "; ".join(lost) or None, "%d rows" % count


def check(binary, root):
    findings = 0
    fixtures = sorted(d for d in os.listdir(root) if os.path.isfile(os.path.join(root, d, "made.json")))
    if not fixtures:
        print("no fixtures in " + root)
        return 1
    print("%-26s %-36s %-9s %-11s %s" % ("made by", "shape", "outcome", "rows", "result"))
    work = tempfile.mkdtemp(prefix="orv-upgrade-")
    try:
        for name in fixtures:
            for shape, make_shape in SHAPES:
                outcome, problem, rows = check_case(binary, os.path.join(root, name), shape, make_shape, work)
                findings += problem is not None
                print("%-26s %-36s %-9s %-11s %s" % (name, shape, outcome, rows,
                                                     "FAIL " + problem if problem else "pass"))
                sys.stdout.flush()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("findings: %d" % findings)
    return 1 if findings else 0


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("check", "make"):
        print(__doc__)
        return 2
    in_loopback_namespace()
    if sys.argv[1] == "make":
        make(sys.argv[2], sys.argv[3])
        return 0
    return check(sys.argv[2], sys.argv[3])


if __name__ == "__main__":
    raise SystemExit(main())
