#!/usr/bin/python3
"""Checks the example manifests beside it: every document parses, and what a
cluster relies on matches the node host's own code (its port, its health
routes, the signal it drains on, the drain's grace period, the autopilot's
command). Usage: manifests_test.py SOURCE_DIR"""
import pathlib
import re
import sys

import yaml

src = pathlib.Path(sys.argv[1])
here = src / "packaging" / "kubernetes"
failures = []


def check(what, ok):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def source(path):
    return (src / path).read_text()


def found(pattern, path):
    m = re.search(pattern, source(path))
    if not m:
        sys.exit(f"{path}: no match for {pattern!r}; the check must follow the code")
    return m.group(1)


# What the node host does, read from its code.
port = int(found(r"int port = (\d+);", "app_main.cc"))
grace = int(found(r'setting\("NODE_HOST_STOP_GRACE_SECONDS", (\d+)\)', "node_api.cc"))
routes = source("health_routes.cc")
check("the node host serves /healthz and /readyz",
      'server.Get("/healthz"' in routes and 'server.Get("/readyz"' in routes)
check("the node host drains on SIGTERM", "SIGTERM" in source("platform/shutdown.cc"))
check("the autopilot has the start-cycle command", '"start-cycle"' in source("autopilot.cc"))

docs = {}
for path in sorted(here.glob("*.yaml")):
    try:
        for doc in yaml.safe_load_all(path.read_text()):
            if doc:
                docs[(doc["kind"], doc["metadata"]["name"])] = doc
        check(f"{path.name} parses", True)
    except (yaml.YAMLError, KeyError, TypeError) as e:
        check(f"{path.name} parses ({e})", False)

node = docs.get(("Deployment", "veltrane-node-host"))
check("a node host Deployment", node is not None)
if node:
    pod = node["spec"]["template"]["spec"]
    c = pod["containers"][0]
    env = {e["name"]: e.get("value") for e in c.get("env", [])}
    drain = int(env.get("NODE_HOST_STOP_GRACE_SECONDS", grace))
    check("the command serves on all addresses, on the port",
          c["command"][0] == "node-host" and c["command"][c["command"].index("--port") + 1] == str(port)
          and c["command"][c["command"].index("--host") + 1] == "0.0.0.0")
    check("the container port is the node host's", [p["containerPort"] for p in c["ports"]] == [port])
    check("liveness on /healthz", c["livenessProbe"]["httpGet"] == {"path": "/healthz", "port": port})
    check("readiness on /readyz", c["readinessProbe"]["httpGet"] == {"path": "/readyz", "port": port})
    check("the drain is the node host's default", drain == grace)
    check("SIGKILL comes after the drain", pod["terminationGracePeriodSeconds"] > drain)
    # Kubernetes stops a container with its image's STOPSIGNAL, SIGTERM unless
    # the image says otherwise; no lifecycle hook may send anything else.
    check("nothing but SIGTERM stops it", "lifecycle" not in c)

service = docs.get(("Service", "veltrane-node-host"))
check("a node host Service on the port",
      service is not None and [p["targetPort"] for p in service["spec"]["ports"]] == [port])

cron = [d for (kind, _), d in docs.items() if kind == "CronJob"]
check("an autopilot CronJob", len(cron) == 1)
for job in cron:
    spec = job["spec"]
    c = spec["jobTemplate"]["spec"]["template"]["spec"]["containers"][0]
    check("the CronJob runs one cycle", c["command"] == ["autopilot", "start-cycle"])
    check("cycles of one person never overlap", spec["concurrencyPolicy"] == "Forbid")

check("PostgREST serves the tables", ("Deployment", "veltrane-postgrest") in docs)

unit = source("packaging/veltrane-node-host.service.in")
stop = int(found(r"TimeoutStopSec=(\d+)", "packaging/veltrane-node-host.service.in"))
check("the user unit stops with SIGTERM", "KillSignal=SIGTERM" in unit)
check("the user unit waits past the drain", stop > grace)

sys.exit(1 if failures else 0)
