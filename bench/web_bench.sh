#!/usr/bin/env bash
# Web benchmark of the node host, run on demand (not part of the test suite).
# Measures GET /api/status and GET / with wrk (2 threads, 16 connections, 10 s,
# 127.0.0.1), idle and loaded RSS, and the time from exec to the first 200, and
# compares with nginx serving the same JSON as a static file in the same run.
# Usage: bench/web_bench.sh [path/to/node-host]   (default build/bin/node-host)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
node_host="${1:-$root/build/bin/node-host}"
duration="${BENCH_DURATION:-10s}"
for tool in wrk nginx python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (run scripts/install-deps.sh)" >&2; exit 1; }
done
[ -x "$node_host" ] || { echo "no node-host at $node_host (build it first: scripts/build.sh Release)" >&2; exit 1; }

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

# Starts a command and prints "<pid> <ms to first 200 on URL>"; exec time is the clock's start.
start_and_time() {
  local url="$1"; shift
  python3 - "$url" "$@" <<'PY'
import subprocess, sys, time, urllib.request, os
url, cmd = sys.argv[1], sys.argv[2:]
t0 = time.monotonic()
p = subprocess.Popen(cmd, stdout=open(os.environ["BENCH_LOG"], "ab"), stderr=subprocess.STDOUT,
                     start_new_session=True)
while True:
    try:
        with urllib.request.urlopen(url, timeout=1) as r:
            if r.status == 200:
                break
    except Exception:
        if p.poll() is not None:
            sys.exit("exited early")
        time.sleep(0.001)
print(p.pid, round((time.monotonic() - t0) * 1000, 1))
PY
}

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
hwm_kib() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }
# The process's own memory: USS (pages no other process maps) and PSS (shared
# pages divided among those mapping them), beside RSS, which counts every
# shared library page it touches in full.
uss_kib() { awk '/^Private_(Clean|Dirty):/ {s += $2} END {print s + 0}' "/proc/$1/smaps_rollup"; }
pss_kib() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup"; }

# wrk -> "<requests/s> <p99 ms>"
run_wrk() {
  local out
  out="$(wrk -t2 -c16 -d"$duration" --latency "$1")"
  echo "$out" >> "$work/wrk.log"
  local rps p99
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}; print v}' <<<"$out")"
  echo "$rps $p99"
}

# ---- nginx baseline: the same JSON as a static file
nginx_port="$(free_port)"
mkdir -p "$work/nginx/html/api" "$work/nginx/logs"
printf '{"status":"online","version":"1.0.0"}' > "$work/nginx/html/api/status"
chmod -R a+rX "$work/nginx"
cat > "$work/nginx/nginx.conf" <<NGX
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/json;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx/html;
    location / { try_files \$uri =404; }
  }
}
NGX
export BENCH_LOG="$work/servers.log"
read -r nginx_pid nginx_first < <(start_and_time "http://127.0.0.1:$nginx_port/api/status" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf")
pids+=("$nginx_pid")
nginx_rss_idle=0
for p in $(pgrep -s "$nginx_pid" 2>/dev/null || echo "$nginx_pid"); do nginx_rss_idle=$((nginx_rss_idle + $(rss_kib "$p"))); done
read -r nginx_rps nginx_p99 < <(run_wrk "http://127.0.0.1:$nginx_port/api/status")
kill "$nginx_pid"

# ---- node host, in an empty folder (default settings, no settings file)
host_port="$(free_port)"
mkdir -p "$work/host"
cd "$work/host"
read -r host_pid host_first < <(NODE_HOST_APP_DIR="$root" start_and_time "http://127.0.0.1:$host_port/api/status" "$node_host" --port "$host_port")
pids+=("$host_pid")
cd "$root"
sleep 0.5
host_rss_idle="$(rss_kib "$host_pid")"
host_uss_idle="$(uss_kib "$host_pid")"
host_pss_idle="$(pss_kib "$host_pid")"
read -r status_rps status_p99 < <(run_wrk "http://127.0.0.1:$host_port/api/status")
read -r root_rps root_p99 < <(run_wrk "http://127.0.0.1:$host_port/")
host_rss_loaded="$(hwm_kib "$host_pid")"

ratio="$(awk -v a="$status_rps" -v b="$nginx_rps" 'BEGIN {printf "%.0f", 100 * a / b}')"
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
verdict() { awk -v v="$1" -v t="$2" -v dir="$3" 'BEGIN {ok = (dir == "min") ? v >= t : v <= t; print ok ? "ok" : "MISSED"}'; }

echo
echo "Web benchmark ($(nproc) cores, wrk -t2 -c16 -d$duration, 127.0.0.1)"
printf '%-34s %12s %10s\n' "" "requests/s" "p99 ms"
printf '%-34s %12s %10s\n' "nginx, static /api/status" "$nginx_rps" "$nginx_p99"
printf '%-34s %12s %10s  %s\n' "node-host GET /api/status" "$status_rps" "$status_p99" "$(verdict "$status_p99" 5 max) (p99 < 5 ms)"
printf '%-34s %12s %10s\n' "node-host GET / (redirect)" "$root_rps" "$root_p99"
echo
printf '%-34s %s%% of nginx  %s (target >= 50%%)\n' "node-host /api/status throughput" "$ratio" "$(verdict "$ratio" 50 min)"
printf '%-34s %s MiB  %s (target < 15 MiB; nginx %s MiB)\n' "node-host idle RSS" "$(mib "$host_rss_idle")" "$(verdict "$(mib "$host_rss_idle")" 15 max)" "$(mib "$nginx_rss_idle")"
printf '%-34s %s MiB  %s (target < 4 MiB); PSS %s MiB\n' "node-host idle USS" "$(mib "$host_uss_idle")" "$(verdict "$(mib "$host_uss_idle")" 4 max)" "$(mib "$host_pss_idle")"
printf '%-34s %s MiB\n' "node-host loaded RSS (peak)" "$(mib "$host_rss_loaded")"
printf '%-34s %s ms  %s (target <= 50 ms; nginx %s ms)\n' "node-host exec to first 200" "$host_first" "$(verdict "$host_first" 50 max)" "$nginx_first"
