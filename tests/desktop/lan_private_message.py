#!/usr/bin/env python3
"""A peer server writes privately to the desktop over the LAN, set up as their owners would:
both sign in, the peer asks for pairing with the code both see, the desktop accepts, the peer
opens the private conversation and sends one message. Both servers share a same-machine registry
and were started with admin_initial_password = Adm1nSecret.

    lan_private_message.py DESKTOP_PORT PEER_PORT TEXT
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from lan_two_processes import PASSWORD, Desktop, eventually  # noqa: E402


class Node(Desktop):
    """A server already running on the port, signed in as its owner."""

    def __init__(self, name, port):  # pylint: disable=super-init-not-called
        self.name, self.port, self.token = name, port, ""
        self.token = self.call("POST", "/api/auth/login", {"username": "admin", "password": PASSWORD})["access_token"]
        self.node_id = self.call("GET", "/api/lan/status")["node_id"]  # the owner signs in

    def nearby(self, other):
        return [n for n in self.call("GET", "/api/lan/nearby") if n["node_id"] == other.node_id]

    def trusts(self, other):
        return any(c["node_id"] == other.node_id and c["trust_state"] == "trusted" and c.get("online")
                   for c in self.call("GET", "/api/lan/contacts"))


def main():
    desktop, peer = Node("desktop", int(sys.argv[1])), Node("peer", int(sys.argv[2]))
    code = eventually("the desktop near the peer", lambda: peer.nearby(desktop), 30)[0]["pair_code"]
    eventually("the peer near the desktop", lambda: desktop.nearby(peer), 30)
    peer.call("POST", "/api/lan/contacts/%s/request" % desktop.node_id, {"pair_code": code})
    desktop.call("POST", "/api/lan/contacts/%s/accept" % peer.node_id, {"pair_code": code})
    eventually("trust both ways", lambda: peer.trusts(desktop) and desktop.trusts(peer), 30)
    session = peer.call("POST", "/api/lan/conversations/private", {"node_id": desktop.node_id})["session_id"]
    peer.call("POST", "/api/lan/conversations/%s/messages" % session, {"text": sys.argv[3]})


if __name__ == "__main__":
    main()
