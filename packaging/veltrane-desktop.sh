#!/bin/sh
# veltrane-desktop: starts the node host unless one already answers, then opens
# its page in the user's browser. The desktop entry runs it; the systemd user
# unit runs it with --serve, which keeps the node host in the foreground.
#
# Usage: veltrane-desktop [--serve] [--port PORT]
#
# The node host runs in the user's data folder (settings files,
# servers_config.json for the MCP node, vdrive/, node-host.log, rotated at
# NODE_HOST_LOG_MAX_BYTES; what it prints goes to node-host.out, rewritten at
# each start; node-host-PORT.pid; the folder 0700, its files 0600):
# $XDG_DATA_HOME/veltrane-desktop (~/.local/share/...), or
# ~/Library/Application Support/Veltrane Desktop on macOS.
set -eu

port=5001
serve=0
while [ $# -gt 0 ]; do
  case "$1" in
    --serve) serve=1 ;;
    --port)
      [ $# -gt 1 ] || { echo "veltrane-desktop: --port needs a number" >&2; exit 2; }
      port=$2
      shift ;;
    -h | --help) echo "usage: veltrane-desktop [--serve] [--port PORT]"; exit 0 ;;
    *) echo "usage: veltrane-desktop [--serve] [--port PORT]" >&2; exit 2 ;;
  esac
  shift
done
case "$port" in '' | *[!0-9]*) echo "veltrane-desktop: --port needs a number" >&2; exit 2 ;; esac

# The node host sits beside this script: PREFIX/bin, or Contents/MacOS in the
# application bundle, whose files lie in Contents/Resources.
here=$(cd "$(dirname "$0")" && pwd -P)
if [ -z "${NODE_HOST_APP_DIR:-}" ] && [ -f "$here/../Resources/templates/login.html" ]; then
  NODE_HOST_APP_DIR=$(cd "$here/../Resources" && pwd -P)
  export NODE_HOST_APP_DIR
fi

if [ "$(uname -s)" = Darwin ]; then
  data="$HOME/Library/Application Support/Veltrane Desktop"
  opener=open
else
  data="${XDG_DATA_HOME:-$HOME/.local/share}/veltrane-desktop"
  opener=xdg-open
fi
# Prompts, user names and the settings files live here: the owner's alone.
umask 077
mkdir -p "$data"
chmod 700 "$data"
cd "$data"
# The MCP node reads servers_config.json here; an example to copy from sits
# beside it (it is never made the real file, which names your own servers).
for share in "${NODE_HOST_APP_DIR:-}" "$here/../share/veltrane-desktop"; do
  if [ -n "$share" ] && [ -f "$share/servers_config.example.json" ]; then
    [ -e servers_config.example.json ] || cp "$share/servers_config.example.json" . || true
    break
  fi
done

if [ "$serve" = 1 ]; then
  exec "$here/node-host" --port "$port"
fi

url="http://127.0.0.1:$port/"
answers() { curl -fsS -o /dev/null --max-time 2 "${url}api/status" 2>/dev/null; }

if ! answers; then
  NODE_HOST_LOG_FILE=${NODE_HOST_LOG_FILE:-$data/node-host.log}
  export NODE_HOST_LOG_FILE
  # Its own session, so that closing the menu or terminal that started it does
  # not end it; its output goes to the log in the data folder.
  # Made before umask 077 held, or by hand: narrowed too.
  chmod 600 node-host.log node-host.out 2>/dev/null || true
  if command -v setsid >/dev/null 2>&1; then
    setsid "$here/node-host" --port "$port" >node-host.out 2>&1 </dev/null &
  else
    nohup "$here/node-host" --port "$port" >node-host.out 2>&1 </dev/null &
  fi
  pid=$!
  # One pid file per port, so that stopping one instance never stops another.
  echo "$pid" >"node-host-$port.pid"
  tries=0
  until answers; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "veltrane-desktop: the node host did not start; see $data/node-host.out and $NODE_HOST_LOG_FILE" >&2
      tail -n 5 node-host.out "$NODE_HOST_LOG_FILE" >&2 || true
      exit 1
    fi
    tries=$((tries + 1))
    if [ "$tries" -ge 300 ]; then
      echo "veltrane-desktop: the node host did not answer on $url; see $data/node-host.log" >&2
      exit 1
    fi
    sleep 0.1
  done
fi

if command -v "$opener" >/dev/null 2>&1 && "$opener" "$url" >/dev/null 2>&1; then
  exit 0
fi
echo "The node host runs on $url: open it in your browser."
