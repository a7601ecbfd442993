#!/usr/bin/env python3
"""A peer server writes privately to the desktop over the LAN, set up as their owners would:
both sign in, the peer asks for pairing with the code both see, the desktop accepts, the peer
opens the private conversation and sends one message. Both servers share a same-machine registry
and were started with admin_initial_password = Adm1nSecret.

    lan_private_message.py DESKTOP_PORT PEER_PORT TEXT
"""
import json
import sys
import time
import urllib.error
import urllib.request

PASSWORD = "Adm1nSecret"


def eventually(what, check, seconds=30):
    deadline = time.monotonic() + seconds
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise SystemExit("timed out waiting for " + what)
        time.sleep(0.2)


class Node:
    def __init__(self, name, port):
        self.name, self.port, self.token = name, port, ""
        self.token = self.call("POST", "/api/auth/login", {"username": "admin", "password": PASSWORD})["access_token"]
        self.node_id = self.call("GET", "/api/lan/status")["node_id"]  # the owner signs in

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data, method=method)
        if data is not None:
            req.add_header("Content-Type", "application/json")
        if self.token:
            req.add_header("Authorization", "Bearer " + self.token)
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return json.loads(r.read().decode() or "null")
        except urllib.error.HTTPError as e:
            raise SystemExit("%s %s %s: %d %s" % (self.name, method, path, e.code, e.read().decode()))

    def nearby(self, other):
        return [n for n in self.call("GET", "/api/lan/nearby") if n["node_id"] == other.node_id]

    def trusts(self, other):
        return any(c["node_id"] == other.node_id and c["trust_state"] == "trusted" and c.get("online")
                   for c in self.call("GET", "/api/lan/contacts"))


def main():
    desktop, peer = Node("desktop", int(sys.argv[1])), Node("peer", int(sys.argv[2]))
    code = eventually("the desktop near the peer", lambda: peer.nearby(desktop))[0]["pair_code"]
    eventually("the peer near the desktop", lambda: desktop.nearby(peer))
    peer.call("POST", "/api/lan/contacts/%s/request" % desktop.node_id, {"pair_code": code})
    desktop.call("POST", "/api/lan/contacts/%s/accept" % peer.node_id, {"pair_code": code})
    eventually("trust both ways", lambda: peer.trusts(desktop) and desktop.trusts(peer))
    session = peer.call("POST", "/api/lan/conversations/private", {"node_id": desktop.node_id})["session_id"]
    peer.call("POST", "/api/lan/conversations/%s/messages" % session, {"text": sys.argv[3]})


if __name__ == "__main__":
    main()
