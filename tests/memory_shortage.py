#!/usr/bin/env python3
"""A server that runs short of memory in the middle of a request, against the real program in a
network namespace that has only loopback: its address space is held a few MB above what it uses
(a soft limit set from outside, lifted after each request) while it takes a Base64 upload of 8 MB.
Every answer is the upload done, or a 503 in the API's shape ({"detail"} in the system's words,
"Retry-After"); never a 500, an empty body or another refusal. Once memory is there again the
server serves as before.

    memory_shortage.py ORVANE_SERVER
"""
import base64
import http.client
import json
import os
import resource
import shutil
import sys
import tempfile

import server_process
from server_process import PASSWORD, free_port, in_loopback_namespace

SHORTAGE_DETAIL = "服务器资源暂时不足，请稍后重试"
PAYLOAD_BYTES = 8 << 20
# Above what the server holds, in MB: from too little for the body to enough for everything.
HEADROOMS_MB = list(range(0, 48, 3)) + [64, 96, 128]


def call(port, method, path, body=None, token=""):
    """(status, headers, parsed body) of one request on its own connection; a connection that
    fails answers (599, {}, why)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    headers = {"Connection": "close", "Content-Type": "application/json"}
    if token:
        headers["Authorization"] = "Bearer " + token
    try:
        conn.request(method, path, body=None if body is None else json.dumps(body).encode(), headers=headers)
        r = conn.getresponse()
        return r.status, dict(r.getheaders()), server_process.decoded(r.read().decode(errors="replace"))
    except (http.client.HTTPException, OSError) as e:
        return 599, {}, "%s: %s" % (type(e).__name__, e)
    finally:
        conn.close()


def address_space(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) << 10
    raise AssertionError("no VmSize for %d" % pid)


def main():
    binary = sys.argv[1]
    in_loopback_namespace()
    data = tempfile.mkdtemp(prefix="orv-memory-shortage-")
    server = None
    findings = []
    tally = {}
    try:
        server_process.write_settings(data, free_port())
        server = server_process.start(binary, data, os.path.join(data, "server.log"))
        port = server_process.port_of(data)
        token = call(port, "POST", "/api/auth/login", {"username": "admin", "password": PASSWORD})[2]["access_token"]
        session = call(port, "POST", "/api/agent/sessions", {"name": "short of memory"}, token)[2]["session_id"]
        upload = {"data": base64.b64encode(os.urandom(PAYLOAD_BYTES)).decode(), "name": "big.bin"}
        route = "/api/agent/sessions/%s/workspace/upload" % session
        _, hard = resource.prlimit(server.pid, resource.RLIMIT_AS)
        for headroom in HEADROOMS_MB:
            limit = address_space(server.pid) + (headroom << 20)
            resource.prlimit(server.pid, resource.RLIMIT_AS, (limit, hard))
            try:
                status, headers, body = call(port, "POST", route, upload, token)
            finally:
                resource.prlimit(server.pid, resource.RLIMIT_AS, (hard, hard))
            shortage = status == 503 and body == {"detail": SHORTAGE_DETAIL} and headers.get("Retry-After") == "1"
            kind = "done" if status == 200 else "503 in the API's shape" if shortage else "%d %r" % (status, body)
            # A connection the server could not take at all (no thread, no memory for the
            # request) is reset: no answer, but no false one either.
            if status == 599:
                kind = "reset"
            tally[kind] = tally.get(kind, 0) + 1
            if status not in (200, 599) and not shortage:
                findings.append("%d MB above: %d %r (Retry-After %r)" % (headroom, status, body, headers.get("Retry-After")))
        if tally.get("503 in the API's shape", 0) == 0:
            findings.append("no headroom made the upload run short: %r" % tally)
        status, _, _ = call(port, "GET", "/api/agent/sessions", None, token)
        if status != 200:
            findings.append("after the shortage the session list answers %d" % status)
    finally:
        server_process.stop(server)
        shutil.rmtree(data, ignore_errors=True)
    for kind, n in sorted(tally.items()):
        print("  %-28s %d" % (kind, n))
    for f in findings:
        print("FINDING: " + f)
    print("findings: %d" % len(findings))
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
