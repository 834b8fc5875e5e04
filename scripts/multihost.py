#!/usr/bin/env python3
"""A world of several machines on one: pod node hosts, the simulator (the
shared cloud, tables and model) and an asker, each in its own network
namespace on one bridge. The asker hands background requests to the node
hosts while faults are injected: packet loss to the tables and a short
partition (nftables), a node host killed (SIGKILL) and restarted, one stopped
(SIGTERM) and restarted. At the end every request answered 202 must have
exactly one final note (its result, or a note that says why it failed),
nothing may be written twice, and every node host must answer its readiness
route.

  multihost.py --bin DIR [--hosts N] [--requests M] [--check]

--check makes it a test: exit 0 when everything held, 1 otherwise, 77 when
the machine cannot build the world (not root, no `ip netns`, no `nft`).
Otherwise it prints the figures of the run. Needs root. Everything it makes
(namespaces, processes, its temporary folder) ends with it.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

SKIP = 77
SUBNET = "10.77.0"
SIM_IP = SUBNET + ".2"
ASKER_IP = SUBNET + ".3"
SIM_PORT = 5002
HOST_PORT = 5001
API_KEY = "sim-anon-key"
STOPPED_NOTE = "The node host stopped before this request finished"


def host_ip(i):
    return "%s.%d" % (SUBNET, 10 + i)


def run(*args, check=True, ns=None):
    cmd = (["ip", "netns", "exec", ns] if ns else []) + list(args)
    return subprocess.run(cmd, check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def can_build_world():
    if os.geteuid() != 0:
        return "it needs root (network namespaces and nftables)"
    for tool in ("ip", "nft"):
        if not shutil.which(tool):
            return "`%s` is missing (Debian packages iproute2 and nftables)" % tool
    probe = "vtprobe%d" % os.getpid()
    try:
        run("ip", "netns", "add", probe)
        run("nft", "list", "ruleset", ns=probe)
    except (subprocess.CalledProcessError, OSError) as e:
        return "network namespaces or nftables do not work here: %s" % (getattr(e, "stderr", "") or e)
    finally:
        run("ip", "netns", "del", probe, check=False)
    return None


class World:
    """Namespaces on one bridge; every process started here is ended by close()."""

    def __init__(self, bin_dir, source_dir, hosts, tmp):
        self.bin_dir, self.source_dir, self.tmp = bin_dir, source_dir, tmp
        self.tag = "vt%d" % (os.getpid() % 100000)
        self.sw = self.tag + "sw"
        self.names = {"sim": self.tag + "sim", "asker": self.tag + "ask"}
        for i in range(hosts):
            self.names["h%d" % i] = "%sh%d" % (self.tag, i)
        self.hosts = hosts
        self.procs = {}
        self.made = []

    def build(self):
        run("ip", "netns", "add", self.sw)
        self.made.append(self.sw)
        run("ip", "link", "add", "br0", "type", "bridge", ns=self.sw)
        run("ip", "link", "set", "br0", "up", ns=self.sw)
        addresses = {"sim": SIM_IP, "asker": ASKER_IP}
        addresses.update({"h%d" % i: host_ip(i) for i in range(self.hosts)})
        for n, (role, ns) in enumerate(self.names.items()):
            run("ip", "netns", "add", ns)
            self.made.append(ns)
            port = "p%d" % n
            run("ip", "link", "add", "eth0", "netns", ns, "type", "veth", "peer", "name", port, "netns", self.sw)
            run("ip", "link", "set", port, "master", "br0", ns=self.sw)
            run("ip", "link", "set", port, "up", ns=self.sw)
            run("ip", "addr", "add", addresses[role] + "/24", "dev", "eth0", ns=ns)
            run("ip", "link", "set", "eth0", "up", ns=ns)
            run("ip", "link", "set", "lo", "up", ns=ns)

    def start_sim(self, replies):
        seed = {"supabase_api_key": API_KEY, "models": {"openai": replies}}
        path = os.path.join(self.tmp, "seed.json")
        with open(path, "w") as f:
            json.dump(seed, f)
        log = open(os.path.join(self.tmp, "sim.log"), "w")
        self.procs["sim"] = subprocess.Popen(
            ["ip", "netns", "exec", self.names["sim"], os.path.join(self.bin_dir, "platform-sim"),
             "--host", SIM_IP, "--port", str(SIM_PORT), "--seed", path], stdout=log, stderr=subprocess.STDOUT)

    def start_host(self, i):
        role = "h%d" % i
        home = os.path.join(self.tmp, role)
        os.makedirs(home, exist_ok=True)
        sim = "http://%s:%d" % (SIM_IP, SIM_PORT)
        settings = {
            "SECRET_KEY": "multihost-" + role,
            "SUPABASE_URL": sim + "/supabase",
            "SUPABASE_ANON_KEY": API_KEY,
            "OPENAI_BASE_URL": sim + "/openai/v1",
            "OPENAI_API_KEY": "sk-multihost",
            "BREVANE_BASE_URL": sim + "/brevane",
            "BREVANE_DEFAULT_BASE_URL": sim + "/brevane",
            "BREVANE_CREDENTIALS_BASE_URL": sim + "/brevane-cred",
            "ENTERPRISE_AUTH_BASE_URL": sim + "/auth",
            "NODE_HOST_ALLOWED_HOSTS": host_ip(i),
            "NODE_HOST_DATA_DIR": os.path.join(home, "data"),
            "NODE_HOST_STOP_GRACE_SECONDS": "3",
            "STATE_STORE_RETRY_SECONDS": "30",
        }
        with open(os.path.join(home, "app_config.json"), "w") as f:
            json.dump(settings, f)
        env = {"PATH": "/usr/bin:/bin", "HOME": home, "NODE_HOST_APP_DIR": self.source_dir, "TMPDIR": home}
        log = open(os.path.join(home, "node-host.log"), "a")
        # `ip netns exec` runs the program in its own process: signals reach it.
        self.procs[role] = subprocess.Popen(
            ["ip", "netns", "exec", self.names[role], os.path.join(self.bin_dir, "node-host"),
             "--host", host_ip(i), "--port", str(HOST_PORT)],
            cwd=home, env=env, stdout=log, stderr=subprocess.STDOUT)

    def signal_host(self, i, sig):
        p = self.procs["h%d" % i]
        p.send_signal(sig)
        try:
            p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()

    def nft(self, role, script):
        subprocess.run(["ip", "netns", "exec", self.names[role], "nft", "-f", "-"], input=script, text=True,
                       check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def usage(self, role):
        """(CPU seconds, RSS MiB, pid) of a running process."""
        p = self.procs.get(role)
        if not p or p.poll() is not None:
            return None
        try:
            with open("/proc/%d/stat" % p.pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%d/status" % p.pid) as f:
                rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
        except (OSError, StopIteration):
            return None
        ticks = os.sysconf("SC_CLK_TCK")
        return (int(fields[11]) + int(fields[12])) / ticks, rss / 1024.0, p.pid

    def close(self):
        for p in self.procs.values():
            if p.poll() is None:
                p.kill()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        for ns in reversed(self.made):
            run("ip", "netns", "del", ns, check=False)


# ---------------------------------------------------------------- the asker
# Runs inside the asker's namespace (this same file, `ask` mode).

def http(method, url, body=None, timeout=10):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, method=method)
    if data is not None:
        req.add_header("Content-Type", "application/json")
    req.add_header("apikey", API_KEY)
    req.add_header("Authorization", "Bearer " + API_KEY)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read(), dict(r.headers)
    except urllib.error.HTTPError as e:
        return e.code, e.read(), dict(e.headers)
    except (OSError, urllib.error.URLError) as e:
        return 0, str(e).encode(), {}


def ready_route(url):
    status, _, _ = http("GET", url + "/readyz", timeout=3)
    return "/readyz" if status in (200, 503) else "/api/status"


def ask(args):
    targets = args.targets.split(",")
    sim = "http://%s:%d" % (SIM_IP, SIM_PORT)
    deadline = time.time() + 60
    for t in targets:  # every node host and the tables answer first
        while http("GET", t + "/api/status", timeout=2)[0] != 200:
            if time.time() > deadline:
                return {"error": "node host %s never answered" % t}
            time.sleep(0.1)
    with open(args.ready_file, "w") as f:
        f.write("ready\n")
    attempts = []  # (event_id, host, status, latency)
    lock = threading.Lock()
    next_event = [0]
    start = time.time()
    per_thread = args.requests // args.concurrency

    def worker(w):
        for k in range(per_thread):
            # Paced over the load's length, so that the faults meet requests in flight.
            due = start + args.spread * (k * args.concurrency + w) / max(args.requests, 1)
            if due > time.time():
                time.sleep(due - time.time())
            host = targets[(k * args.concurrency + w) % len(targets)]
            for _ in range(20):
                with lock:
                    next_event[0] += 1
                    event = next_event[0]
                t0 = time.time()
                status, body, headers = http("POST", host + "/api/node/use_node/extended",
                                             {"node_referenced_id": "multihost-node", "prompt": "question %d" % event,
                                              "person_id": "p-%d" % w, "task_id": 1000 + w, "event_id": event},
                                             timeout=10)
                with lock:
                    attempts.append((event, host, status, time.time() - t0))
                if status == 202:
                    break
                wait = float(headers.get("Retry-After", "0.5") or 0.5) if status == 503 else 0.3
                time.sleep(min(wait, 2))
                host = targets[(targets.index(host) + 1) % len(targets)]  # another pod meanwhile

    threads = [threading.Thread(target=worker, args=(w,)) for w in range(args.concurrency)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    with open(args.ready_file, "a") as f:
        f.write("asked\n")
    accepted = {e for e, _, s, _ in attempts if s == 202}
    # Every accepted request ends with a final note; wait for them (restarted
    # hosts write the notes of what a killed run left).
    finals = {}
    deadline = time.time() + args.settle
    while True:
        status, body, _ = http("GET", sim + "/supabase/rest/v1/node_note?select=event_id,note", timeout=10)
        if status == 200:
            finals = {}
            for row in json.loads(body):
                note = row.get("note") or ""
                if isinstance(row.get("event_id"), int) and not note.startswith("Task "):
                    finals.setdefault(row["event_id"], []).append(note)
            if accepted <= set(finals) or time.time() > deadline:
                break
        elif time.time() > deadline:
            break
        time.sleep(0.5)
    ready = {}
    for t in targets:
        route = ready_route(t)
        status = 0
        for _ in range(50):
            status = http("GET", t + route, timeout=3)[0]
            if status == 200:
                break
            time.sleep(0.2)
        ready[t] = [route, status]
    return {
        "attempts": [list(a) for a in attempts],
        "accepted": sorted(accepted),
        "finals": {str(k): v for k, v in finals.items()},
        "ready": ready,
    }


# ---------------------------------------------------------------- the run

def percentile(values, p):
    if not values:
        return 0.0
    values = sorted(values)
    return values[min(len(values) - 1, int(p / 100.0 * len(values)))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", nargs="?", default="run", choices=["run", "ask"])
    ap.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "..", "build", "bin"))
    ap.add_argument("--source", default=os.path.join(os.path.dirname(__file__), ".."))
    ap.add_argument("--hosts", type=int, default=4)
    ap.add_argument("--requests", type=int, default=240)
    ap.add_argument("--concurrency", type=int, default=12)
    ap.add_argument("--spread", type=float, default=14.0, help="seconds over which the requests are sent")
    ap.add_argument("--settle", type=float, default=60.0, help="seconds to wait for the final notes")
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--targets")
    ap.add_argument("--ready-file")
    ap.add_argument("--out")
    args = ap.parse_args()
    if args.mode == "ask":
        result = ask(args)
        with open(args.out, "w") as f:
            json.dump(result, f)
        return 0

    why = can_build_world()
    if why:
        print("SKIP: the multi-host world cannot be built: " + why)
        return SKIP if args.check else 1
    if args.hosts < 3:
        print("at least 3 node hosts: one keeps running, one is killed, one is stopped")
        return 2
    bin_dir, source = os.path.abspath(args.bin), os.path.abspath(args.source)
    tmp = tempfile.mkdtemp(prefix="vt-multihost-")
    world = World(bin_dir, source, args.hosts, tmp)
    began = time.time()
    try:
        world.build()
        # Each task asks the model once; answers take 0.2-1.5 s, so that a
        # host has tasks running and queued when it is killed or stopped.
        replies = [{"text": "answer %d" % i, "delay_ms": 200 + (i * 37) % 1300} for i in range(args.requests * 3)]
        world.start_sim(replies)
        for i in range(args.hosts):
            world.start_host(i)
        targets = ",".join("http://%s:%d" % (host_ip(i), HOST_PORT) for i in range(args.hosts))
        ready_file, out = os.path.join(tmp, "asker.state"), os.path.join(tmp, "asker.json")
        asker = subprocess.Popen(
            ["ip", "netns", "exec", world.names["asker"], sys.executable, os.path.abspath(__file__), "ask",
             "--targets", targets, "--requests", str(args.requests), "--concurrency", str(args.concurrency),
             "--spread", str(args.spread), "--settle", str(args.settle), "--ready-file", ready_file, "--out", out])
        world.procs["asker"] = asker
        while not (os.path.exists(ready_file) or asker.poll() is not None):
            time.sleep(0.1)
        t0 = time.time()
        cpu0 = {r: world.usage(r) for r in world.procs if r.startswith("h")}
        faults = []

        def at(offset, what, action):
            delay = t0 + offset - time.time()
            if delay > 0:
                time.sleep(delay)
            action()
            faults.append("%5.1f s  %s" % (time.time() - t0, what))

        # 10% of the packets that reach the tables are lost, for a while.
        at(1.0, "10% packet loss to the tables", lambda: world.nft(
            "sim", "table inet vtloss {\n chain input {\n  type filter hook input priority 0;\n"
                   "  tcp dport %d numgen random mod 10 == 0 drop\n }\n}\n" % SIM_PORT))
        at(3.0, "node host 0 killed (SIGKILL)", lambda: world.signal_host(0, signal.SIGKILL))
        at(4.0, "node host 0 restarted", lambda: world.start_host(0))
        at(5.0, "node host 1 cut off from the tables", lambda: world.nft(
            "h1", "table inet vtcut {\n chain output {\n  type filter hook output priority 0;\n"
                  "  ip daddr %s drop\n }\n}\n" % SIM_IP))
        at(6.0, "node host 2 stopped (SIGTERM)", lambda: world.signal_host(2, signal.SIGTERM))
        at(6.5, "node host 2 restarted", lambda: world.start_host(2))
        at(9.0, "node host 1 reconnected", lambda: world.nft("h1", "delete table inet vtcut\n"))
        at(11.0, "packet loss ends", lambda: world.nft("sim", "delete table inet vtloss\n"))
        usage = {r: world.usage(r) for r in sorted(world.procs) if r.startswith("h")}
        asker.wait(timeout=args.spread + args.settle + 120)
        with open(out) as f:
            result = json.load(f)
    finally:
        world.close()
    if "error" in result:
        print("❌ " + result["error"])
        shutil.rmtree(tmp, ignore_errors=True)
        return 1

    attempts = result["attempts"]
    accepted = set(result["accepted"])
    finals = {int(k): v for k, v in result["finals"].items()}
    silent = sorted(e for e in accepted if e not in finals)
    twice = sorted(e for e, notes in finals.items() if len(notes) > 1)
    results = sum(1 for e in accepted if e in finals and finals[e][0] != STOPPED_NOTE)
    told_failed = sum(1 for e in accepted if e in finals and finals[e][0] == STOPPED_NOTE)
    statuses = {}
    for _, _, s, _ in attempts:
        statuses[s] = statuses.get(s, 0) + 1
    latencies = [lat * 1000 for _, _, s, lat in attempts if s == 202]
    not_ready = {t: v for t, v in result["ready"].items() if v[1] != 200}
    print("Faults:")
    for f in faults:
        print("  " + f)
    print("Requests: %d tries, answered %s" % (len(attempts), ", ".join(
        "%s: %d" % ("no answer" if s == 0 else s, n) for s, n in sorted(statuses.items()))))
    print("Accepted (202): %d; delivered: %d result notes, %d failure notes; silent losses: %d; written twice: %d"
          % (len(accepted), results, told_failed, len(silent), len(twice)))
    print("202 latency: p50 %.1f ms, p90 %.1f ms, p99 %.1f ms, max %.1f ms" % (
        percentile(latencies, 50), percentile(latencies, 90), percentile(latencies, 99),
        max(latencies) if latencies else 0))
    for role in sorted(usage):
        u, u0 = usage[role], cpu0.get(role)
        cpu = ("%.2f s CPU" % (u[0] - u0[0]) if u and u0 and u0[2] == u[2]
               else "%.2f s CPU since its restart" % u[0] if u else "")
        print("  %s: %s, RSS %.1f MiB" % (role, cpu, u[1]) if u else "  %s: not running" % role)
    print("Readiness after the faults: %s" % ("every host answers 200" if not not_ready else not_ready))
    print("Run time: %.1f s" % (time.time() - began))
    ok = not silent and not twice and not not_ready and len(accepted) > 0
    if not ok:
        print("❌ silent: %s; twice: %s; logs kept in %s" % (silent[:20], twice[:20], tmp))
        return 1
    shutil.rmtree(tmp, ignore_errors=True)
    print("✅ every accepted request ended with exactly one final note")
    return 0


if __name__ == "__main__":
    sys.exit(main())
