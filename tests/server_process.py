"""The real server program for the Python tests (fault_kill.py, concurrency_sweep.py): a data
folder whose settings keep it on this machine, and the program started over it."""
import os
import socket
import subprocess
import time

PASSWORD = "Adm1nSecret"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_settings(data, port, extra=""):
    """Settings for a server of its own: loopback only, no LAN announcements, a known
    administrator password; extra lines follow in [sys]."""
    conf = os.path.join(data, "TobrinAI", "static", "conf")
    os.makedirs(conf)
    with open(os.path.join(conf, "default.ini"), "w") as f:
        f.write("[sys]\nhost = 127.0.0.1\nport = %d\nadmin_initial_password = %s\nlocal_agent_warmup = off\n"
                "lan_mdns = off\nlan_peer_host = 127.0.0.1\n" % (port, PASSWORD) + extra)


def start(binary, data, log_path):
    """Starts the program over data, its output in log_path, and returns it once it listens."""
    env = dict(os.environ, LOCALAPPDATA=data, XDG_CACHE_HOME=os.path.join(data, "cache"))
    with open(log_path, "w") as log:
        process = subprocess.Popen([binary], env=env, stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 30
    while "listening on" not in open(log_path, errors="replace").read():
        if process.poll() is not None or time.monotonic() > deadline:
            raise AssertionError("the server did not start:\n" + open(log_path, errors="replace").read()[-4000:])
        time.sleep(0.05)
    return process
