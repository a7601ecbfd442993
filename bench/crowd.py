#!/usr/bin/env python3
"""What the server holds after a crowd has come and gone, measured from a cold start.

Two runs, each on a server started for it over a fresh data folder (no warm-up round: the first
idle figure is the one a user sees after starting the program):
  crowd   many clients at once for a bounded time, each looping over requests that wait in their
          handlers (a memory written and deleted, which wait for the one writer; a sign-in; the
          session and memory lists), then an idle minute;
  writes  the soak's "writes" mix (12 clients: a session, a 200 KB workspace file, a 50 KB
          memory, the lists, every record deleted again), then an idle minute.
For each: the start (exec to the first answered /health), the cold idle figures, the peak during
the load, and the figures after the idle minute: resident and anonymous memory (smaps_rollup),
threads and descriptors. Goals: after the idle minute back within 10 MB of the cold idle figure,
threads back to their idle count, idle at most 24 MiB resident. Figures in MB and counts, which
do not depend on how busy the machine is; the start in ms is the one figure that does.

  crowd.py --server PATH --fake-model PATH [--clients N] [--seconds S] [--idle-seconds S]
           [--mix-seconds S] [--only crowd|writes]
Runs in a network namespace of its own where the machine allows one. Exit status 1 when a goal
is missed.
"""
import argparse
import os
import random
import resource
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server_harness as harness  # noqa: E402
import soak  # noqa: E402

BACK_WITHIN_MB = 10.0
IDLE_GOAL_MIB = 24.0
START_GOAL_MS = 60.0
COLD_IDLE_SECONDS = 25  # the freed-memory returner looks twice in that time


def start_ms(program, tries=3):
    """The fastest of a few starts of the program over one data folder (the second and later
    with an existing database), exec to the first answered /health, polled every millisecond."""
    best = None
    server = harness.Server(program)
    try:
        for _ in range(tries):
            env = dict(os.environ, LOCALAPPDATA=server.dir, XDG_CACHE_HOME=os.path.join(server.dir, "cache"),
                       HOME=server.dir)
            begin = time.monotonic()
            with open(server.log_path, "ab") as log:
                process = subprocess.Popen([program], env=env, stdout=log, stderr=subprocess.STDOUT,
                                           stdin=subprocess.DEVNULL, start_new_session=True)
            server.process = process
            try:
                while time.monotonic() - begin < 30:
                    try:
                        if server.request("GET", "/health", timeout=2).status == 200:
                            ms = (time.monotonic() - begin) * 1000
                            best = ms if best is None else min(best, ms)
                            break
                    except OSError:
                        pass
                    time.sleep(0.001)
            finally:
                process.terminate()
                process.wait(10)
    finally:
        server.process = None
        server.stop()
    return best


class Sampler:
    """The highest resident memory and thread count while the load runs, looked at twice a second."""

    def __init__(self, server):
        self.server, self.peak_threads, self.stop = server, 0, threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop.wait(0.5):
            if self.server.alive():
                self.peak_threads = max(self.peak_threads, self.server.status_kb("Threads"))

    def __enter__(self):
        self.server.reset_peak()
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()
        self.peak_mb = self.server.status_kb("VmHWM") / 1024


def crowd_round(server, password, rnd, tally):
    """One client's round: each request waits in its handler for the writer, the password hash
    or the database."""
    made = soak.id_of(server.post_json("/api/agent/memories", {"content": f"crowd #t{rnd.randrange(20)}"}), "id")
    tally("memory written", made is not None)
    if made:
        tally("memory deleted", soak.ok(server.request("DELETE", f"/api/agent/memories/{made}")))
    signed = server.post_json("/api/auth/login", {"username": "admin", "password": password})
    tally("sign-in", signed.status == 200)
    tally("session list", soak.ok(server.request("GET", "/api/agent/sessions")))
    tally("memory list", soak.ok(server.request("GET", "/api/agent/memories")))


def run_crowd(server, clients, seconds):
    with open(os.path.join(server.dir, harness.DATA_FOLDER, "static", "conf", "admin_initial_password.txt")) as f:
        password = f.read().strip()
    end = time.time() + seconds
    lock = threading.Lock()
    counts = {}

    def tally(kind, good):
        with lock:
            ok_count, failed = counts.get(kind, (0, 0))
            counts[kind] = (ok_count + good, failed + (not good))

    def client(n):
        rnd = random.Random(n)
        while time.time() < end:
            crowd_round(server, password, rnd, tally)

    threading.stack_size(256 << 10)
    threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return counts


def idle_and_watch(server, seconds, idle_threads):
    """Idles for `seconds`; the second at which the thread count was first back at its idle
    figure (None when it never was)."""
    back_at = None
    begin = time.time()
    while time.time() - begin < seconds:
        if back_at is None and server.status_kb("Threads") <= idle_threads:
            back_at = time.time() - begin
        time.sleep(1)
    return back_at


def measure(name, program, fake_program, load, idle_seconds):
    fake = harness.FakeModel(fake_program)
    server = harness.Server(program)
    try:
        server.start()
        harness.add_model(server, fake)
        time.sleep(COLD_IDLE_SECONDS)
        cold = soak.figures(server)
        with Sampler(server) as sampled:
            summary = load(server)
        back_at = idle_and_watch(server, idle_seconds, cold["threads"])
        after = soak.figures(server)
        return {"name": name, "cold": cold, "peak_mb": sampled.peak_mb,
                "peak_threads": sampled.peak_threads, "after": after, "back_at": back_at, "summary": summary}
    finally:
        server.stop()
        fake.stop()


def report(result, idle_seconds):
    cold, after = result["cold"], result["after"]
    print(f"{result['name']}: {result['summary']}")
    print(f"  resident MB: cold idle {cold['rss']:.1f}, peak {result['peak_mb']:.1f},"
          f" after {idle_seconds} s idle {after['rss']:.1f} ({after['rss'] - cold['rss']:+.1f}; goal within"
          f" {BACK_WITHIN_MB:.0f})")
    print(f"  anonymous MB: cold idle {cold['anon']:.1f}, after {after['anon']:.1f} ({after['anon'] - cold['anon']:+.1f})")
    print(f"  file MB: cold idle {cold['file']:.1f}, after {after['file']:.1f}")
    back = "never" if result["back_at"] is None else f"{result['back_at']:.0f} s after the load"
    print(f"  threads: cold idle {cold['threads']}, peak {result['peak_threads']}, after {after['threads']}"
          f" (back at idle count: {back})")
    print(f"  descriptors: cold idle {cold['fds']}, after {after['fds']}")
    missed = []
    if after["rss"] - cold["rss"] > BACK_WITHIN_MB:
        missed.append(f"{result['name']}: resident {after['rss'] - cold['rss']:+.1f} MB after idle")
    if after["threads"] > cold["threads"]:
        missed.append(f"{result['name']}: {after['threads'] - cold['threads']} threads left")
    if cold["rss"] > IDLE_GOAL_MIB * 1.048576:
        missed.append(f"{result['name']}: cold idle {cold['rss']:.1f} MB over {IDLE_GOAL_MIB:.0f} MiB")
    return missed


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--server", required=True)
    ap.add_argument("--fake-model", required=True)
    ap.add_argument("--clients", type=int, default=1000)
    ap.add_argument("--seconds", type=int, default=120, help="how long the crowd stays")
    ap.add_argument("--mix-seconds", type=int, default=60, help="how long the writes mix runs")
    ap.add_argument("--idle-seconds", type=int, default=60)
    ap.add_argument("--only", choices=["crowd", "writes"])
    args = ap.parse_args()
    harness.in_private_network([sys.executable] + sys.argv)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    missed = []
    if args.only in (None, "crowd"):
        def crowd(server):
            counts = run_crowd(server, args.clients, args.seconds)
            done = ", ".join(f"{kind} {good}" + (f" ({bad} failed)" if bad else "")
                             for kind, (good, bad) in sorted(counts.items()))
            return f"{args.clients} clients for {args.seconds} s, then {args.idle_seconds} s idle: {done}"
        result = measure("crowd", args.server, args.fake_model, crowd, args.idle_seconds)
        missed += report(result, args.idle_seconds)
    if args.only in (None, "writes"):
        def writes(server):
            work, kinds = soak.MIXES["writes"]
            acks = {}
            rounds, cut = soak.load(server, args.mix_seconds, 12, acks, work)
            return (f"the writes mix, 12 clients for {args.mix_seconds} s ({rounds} rounds, {cut} cut), then"
                    f" {args.idle_seconds} s idle: " + ", ".join(f"{k} {acks.get(k, 0)}" for k in kinds))
        result = measure("writes", args.server, args.fake_model, writes, args.idle_seconds)
        missed += report(result, args.idle_seconds)
    ms = start_ms(args.server)
    print(f"start with an existing database: {ms:.0f} ms, the fastest of 3 (goal {START_GOAL_MS:.0f} ms;"
          " depends on how busy the machine is: not a goal this run fails)")
    for line in missed:
        print("MISSED " + line)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
