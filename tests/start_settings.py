#!/usr/bin/env python3
"""The settings file as users write it, against the real program in a network namespace that
has only loopback: a file a Windows editor saved (a byte order mark, CR LF line ends) and the
usual spellings of a switch, and names in capitals, keep the server on loopback, with no mDNS; a
value that is no switch or host, a file cut short, a setting written where it is not read and a
switch line without its "=" stop the start naming the file, the line and the key, before anything
listens; so do a token lifetime or an upload limit below 1. Without a per-user folder the start
refuses naming the variable to set, and never writes into the program's own folder.

    start_settings.py ORVANE_SERVER
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from server_process import PASSWORD, free_port, in_loopback_namespace


def settings_file(data):
    return os.path.join(data, "TobrinAI", "static", "conf", "default.ini")


def write_bytes(data, content):
    path = settings_file(data)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)


def run(binary, data, seconds, env=None):
    """Starts the program over data; answers (process, output so far) once it listens or ends,
    at most `seconds`."""
    if env is None:
        env = dict(os.environ, LOCALAPPDATA=data, XDG_CACHE_HOME=os.path.join(data, "cache"))
    log_path = os.path.join(data, "server.log")
    with open(log_path, "w") as log:
        process = subprocess.Popen([binary], env=env, stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        output = open(log_path, errors="replace").read()
        if "listening on" in output or process.poll() is not None:
            break
        time.sleep(0.05)
    return process, open(log_path, errors="replace").read()


def socket_inodes(pid):
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        m = re.match(r"socket:\[(\d+)\]", target)
        if m:
            inodes.add(m.group(1))
    return inodes


def bound_addresses(pid):
    """(protocol, local address) of every TCP and UDP socket the process holds."""
    inodes = socket_inodes(pid)
    found = []
    for proto in ("tcp", "tcp6", "udp", "udp6"):
        with open("/proc/%d/net/%s" % (pid, proto)) as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[9] in inodes:
                    found.append((proto, fields[1].split(":")[0]))
    return found


def is_loopback(hex_address):
    if len(hex_address) == 8:  # IPv4, little-endian: 127.x.x.x ends in 7F
        return hex_address.endswith("7F")
    return hex_address == "00000000000000000000000001000000"  # ::1


def lines(*parts):
    return "\r\n".join(parts) + "\r\n"


def main():
    binary = sys.argv[1]
    in_loopback_namespace()
    passed = failed = 0
    work = tempfile.mkdtemp(prefix="orv-start-settings-")
    base = ["[sys]", "admin_initial_password = " + PASSWORD, "local_agent_warmup = off",
            "lan_peer_host = 127.0.0.1"]

    def case(name, content, check):
        nonlocal passed, failed
        data = os.path.join(work, "case%d" % (passed + failed))
        write_bytes(data, content)
        process, output = run(binary, data, 20)
        try:
            problem = check(process, output)
        finally:
            if process.poll() is None:
                process.kill()
            process.wait()
        if problem:
            failed += 1
            print("FAIL %s: %s\n%s" % (name, problem, output[-2000:]))
        else:
            passed += 1
            print("ok   %s" % name)

    def starts_on_loopback(port):
        def check(process, output):
            if "listening on http://127.0.0.1:%d" % port not in output:
                return "did not start on the port of the file"
            time.sleep(1)  # the LAN manager's listener and any announcement start after the API
            outside = [s for s in bound_addresses(process.pid) if not is_loopback(s[1])]
            if outside:
                return "sockets beyond loopback: %s" % outside
            if any(proto.startswith("udp") for proto, _ in bound_addresses(process.pid)):
                return "a UDP socket (mDNS) is open"
            return None
        return check

    def refuses(*named):
        def check(process, output):
            try:
                process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                return "still running"
            if process.returncode != 1:
                return "exit status %s" % process.returncode
            if "listening" in output:
                return "it listened"
            for text in named:
                if text not in output:
                    return "the output does not name %r" % text
            return None
        return check

    for spelling in ("OFF", "false", "No", "0"):
        port = free_port()
        text = lines(*base, "port = %d" % port, "lan_mdns = " + spelling)
        case("a file a Windows editor saved, lan_mdns = " + spelling, b"\xef\xbb\xbf" + text.encode(),
             starts_on_loopback(port))

    # Section and key names in any case, as Windows reads INI files; a LAN host in brackets.
    port = free_port()
    text = lines("[SYS]", "Admin_Initial_Password = " + PASSWORD, "LOCAL_AGENT_WARMUP = off",
                 "Lan_Peer_Host = 127.0.0.1", "PORT = %d" % port,
                 "LAN_MDNS = Off")
    case("section and keys in capitals", text.encode(), starts_on_loopback(port))
    port = free_port()
    text = lines(*base[:3], "port = %d" % port, "lan_mdns = off", "lan_peer_host = [::1]")
    case("lan_peer_host = [::1]", text.encode(), starts_on_loopback(port))

    def file_of(i):
        return settings_file(os.path.join(work, "case%d" % i))

    port = free_port()
    refusals = [
        ("a file cut inside the value of lan_mdns", "\n".join(base + ["port = %d" % port, "lan_mdns = of"]),
         ["line 6", 'lan_mdns "of" is not a switch']),
        ("a comment after the value", "\n".join(base + ["port = %d" % port, "lan_mdns = off ; tests", ""]),
         ["line 6", 'lan_mdns "off ; tests"']),
        ("a file cut inside a key", "\n".join(base[:2] + ["port = %d" % port, "lan_md"]),
         ["line 4", "the last line has no line end"]),
        ("a host cut short", "\n".join(["[sys]", "lan_mdns = off", "port = %d" % port, "lan_peer_host = 127.0"]),
         ["line 4", 'lan_peer_host "127.0" is not a host']),
        ("a file of comments only", "; [sys]\n; lan_mdns = off\n", ["no line is a section header"]),
        ("settings before any section header", "\n".join(base[1:] + ["port = %d" % port, "lan_mdns = off", ""]),
         ["line 1", "admin_initial_password stands before any section header"]),
        ("settings in another section", "\n".join(base + ["port = %d" % port, "[lan]", "lan_mdns = off", ""]),
         ["line 7", "lan_mdns stands in section [lan]"]),
        ("a comment after [sys]", "\n".join(["[sys] ; main"] + base[1:] + ["port = %d" % port, ""]),
         ["line 1", "is no section header"]),
        ("a second byte order mark", "\ufeff\ufeff" + "\n".join(base + ["port = %d" % port, ""]),
         ["line 1", "byte order mark"]),
        ("a switch written with a colon", "\n".join(base + ["port = %d" % port, "lan_mdns: off", ""]),
         ["line 6", '"lan_mdns: off" is not "key = value"']),
        ("a switch written with a full-width equals sign", "\n".join(base + ["port = %d" % port, "lan_mdns \uff1d off", ""]),
         ["line 6", "write it as lan_mdns = <value>"]),
    ]
    # Numbers with a range: a token that is dead when handed out, an upload limit of nothing.
    for key, value, named in [
            ("access_token_expire_minutes", "0", "access_token_expire_minutes 0 is outside 1 to 2147483647"),
            ("access_token_expire_minutes", "-5", "access_token_expire_minutes -5 is outside 1"),
            ("access_token_expire_minutes", "ten", 'access_token_expire_minutes "ten" is not a whole number'),
            ("upload_max_file_bytes", "0", "upload_max_file_bytes 0 is outside 1"),
            ("upload_max_file_bytes", "-1", "upload_max_file_bytes -1 is outside 1")]:
        refusals.append(("%s = %s" % (key, value), "\n".join(base + ["port = %d" % port, "%s = %s" % (key, value), ""]),
                         ["line 6", named]))
    for name, text, named in refusals:
        case(name, text.encode(), refuses(file_of(passed + failed), *named))

    # No usable per-user folder: the start refuses saying what to set, and the program's own
    # folder gets nothing and keeps its mode. A relative XDG_CONFIG_HOME beside HOME is ignored.
    def own_folder_case(name, home, check):
        nonlocal passed, failed
        place = os.path.join(work, "own%d" % (passed + failed))
        program = os.path.join(place, "program")
        os.makedirs(program)
        os.chmod(program, 0o755)
        copy = shutil.copy2(binary, program)
        env = {k: v for k, v in os.environ.items() if k not in ("LOCALAPPDATA", "HOME")}
        env["XDG_CONFIG_HOME"] = "relative/config"
        env["XDG_CACHE_HOME"] = os.path.join(place, "cache")
        if home:
            env["HOME"] = home
        process, output = run(copy, place, 20, env)
        try:
            problem = check(process, output)
            if not problem and os.listdir(program) != [os.path.basename(copy)]:
                problem = "the program's folder holds %s" % sorted(os.listdir(program))
            if not problem and os.stat(program).st_mode & 0o777 != 0o755:
                problem = "the program's folder is now mode %o" % (os.stat(program).st_mode & 0o777)
        finally:
            if process.poll() is None:
                process.kill()
            process.wait()
        if problem:
            failed += 1
            print("FAIL %s: %s\n%s" % (name, problem, output[-2000:]))
        else:
            passed += 1
            print("ok   %s" % name)

    own_folder_case("no HOME, a relative XDG_CONFIG_HOME", None, refuses("set HOME", "XDG_CONFIG_HOME"))
    home = os.path.join(work, "home")
    port = free_port()
    write_bytes(os.path.join(home, ".config"), "\n".join(base + ["port = %d" % port, "lan_mdns = off", ""]).encode())
    own_folder_case("HOME and a relative XDG_CONFIG_HOME", home, starts_on_loopback(port))
    if not os.path.exists(os.path.join(home, ".config", "TobrinAI", "static", "sqlite.db")):
        failed += 1
        print("FAIL HOME and a relative XDG_CONFIG_HOME: no database under ~/.config/TobrinAI")

    shutil.rmtree(work, ignore_errors=True)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    raise SystemExit(main())
