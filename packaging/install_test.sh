#!/usr/bin/env bash
# Installs a build into a temporary prefix and checks what a user would get:
#  - the installed node host, started from an empty folder with no NODE_HOST_APP_DIR,
#    serves its sign-in page, static files, API docs and Swagger UI assets from
#    the prefix (never from the checkout it was built from);
#  - the launcher of the desktop entry starts it and opens its page, or only opens
#    the page when a node host already answers;
#  - every icon has its pixel size, the desktop entry is valid;
#  - a Debian package made from the same build lists the programs, the desktop
#    entry and the icons, and names the programs it starts as dependencies.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd -P)
pkg=veltrane-desktop

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
# Children of this shell see only what this test hands them.
unset NODE_HOST_APP_DIR VELTRANE_SOURCE_DIR VELTRANE_BIN_DIR
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" TMPDIR="$work"
mkdir -p "$HOME"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then echo "ok: $what"; else fail "$what"; fi; }

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# Status code of a GET, or 000 when nothing answers.
status_of() { curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$1" || true; }
wait_until_up() {
  local url=$1 pid=$2
  for _ in $(seq 1 600); do
    [ "$(status_of "$url/api/status")" = 200 ] && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# ---- install ------------------------------------------------------------------
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log" >&2; exit 1; }
data="$prefix/share/$pkg"
for f in bin/node-host bin/autopilot bin/pathwick-converter bin/veltrane-desktop \
  share/$pkg/templates/login.html share/$pkg/static/css/app.css share/$pkg/swagger.yaml \
  share/$pkg/node_modules/swagger-ui-dist/swagger-ui-bundle.js \
  share/$pkg/services/hybrid_computer_service/pathwick_recorder.py share/$pkg/platform/desktop/pyautogui/__init__.py \
  share/$pkg/servers_config.example.json \
  share/applications/$pkg.desktop share/icons/hicolor/scalable/apps/$pkg.svg \
  lib/systemd/user/veltrane-node-host.service; do
  check "installed $f" test -e "$prefix/$f"
done
check "launcher is executable" test -x "$prefix/bin/veltrane-desktop"

# ---- icons ----------------------------------------------------------------------
for s in 16 32 48 64 128 256 512; do
  got=$(identify -format '%wx%h' "$prefix/share/icons/hicolor/${s}x${s}/apps/$pkg.png" 2>&1 || true)
  check "${s}px icon is ${s}x${s} (got $got)" test "$got" = "${s}x${s}"
done
got=$(identify -format '%wx%h ' "$build/icons/$pkg.ico" 2>&1 || true)
check ".ico holds 16 to 256 px (got $got)" test "$got" = "16x16 32x32 48x48 64x64 128x128 256x256 "
got=$(icns2png -l "$build/icons/$pkg.icns" 2>&1 | grep -o "[0-9]*x[0-9]* 32-bit icon" | cut -d' ' -f1 | tr '\n' ' ' || true)
check ".icns holds 16 to 512 px (got $got)" test "$got" = "16x16 32x32 48x48 128x128 256x256 512x512 "
check "scalable icon is the drawing" grep -q "<svg" "$prefix/share/icons/hicolor/scalable/apps/$pkg.svg"

# ---- desktop entry and unit -----------------------------------------------------
entry="$prefix/share/applications/$pkg.desktop"
if command -v desktop-file-validate >/dev/null; then
  check "desktop entry validates" desktop-file-validate "$entry"
fi
check "desktop entry starts the installed launcher" grep -qxF "Exec=\"$prefix/bin/veltrane-desktop\"" "$entry"
check "desktop entry names the icon" grep -qx "Icon=$pkg" "$entry"
if command -v systemd-analyze >/dev/null; then
  check "user unit verifies" systemd-analyze verify "$prefix/lib/systemd/user/veltrane-node-host.service"
fi
check "unit starts the installed launcher" \
  grep -qxF "ExecStart=\"$prefix/bin/veltrane-desktop\" --serve" "$prefix/lib/systemd/user/veltrane-node-host.service"

# ---- the installed node host, from an empty folder ----------------------------------
mkdir "$work/empty"
port=$(free_port)
(cd "$work/empty" && exec "$prefix/bin/node-host" --port "$port" >"$work/node-host.log" 2>&1) &
host=$!
pids+=("$host")
url="http://127.0.0.1:$port"
if wait_until_up "$url" "$host"; then
  for path in /login /static/css/app.css /static/img/logo.svg /swagger/ /swagger/swagger-ui-bundle.js \
    /swagger/swagger-ui.css /swagger.yaml; do
    check "GET $path answers 200" test "$(status_of "$url$path")" = 200
  done
  check "login page is the node host's" sh -c "curl -s '$url/login' | grep -q 'Veltrane Node Host'"
  check "files served from the prefix" grep -qF "from $data" "$work/node-host.log"
else
  fail "installed node host did not start"
  cat "$work/node-host.log" >&2
fi
kill "$host" 2>/dev/null || true
wait "$host" 2>/dev/null || true

# ---- the launcher the desktop entry runs ------------------------------------------
# A stand-in for xdg-open notes the page it was asked to open.
mkdir "$work/fakebin"
cat >"$work/fakebin/xdg-open" <<EOF
#!/bin/sh
echo "\$1" >> "$work/opened"
EOF
chmod +x "$work/fakebin/xdg-open"
port=$(free_port)
url="http://127.0.0.1:$port"
PATH="$work/fakebin:$PATH" "$prefix/bin/veltrane-desktop" --port "$port" >"$work/launcher.log" 2>&1 || true
launched="$XDG_DATA_HOME/$pkg/node-host-$port.pid"
if [ -s "$launched" ]; then
  started=$(cat "$launched")
  pids+=("$started")
  check "launcher opened the page" grep -qxF "$url/" "$work/opened"
  check "launched node host answers /login" test "$(status_of "$url/login")" = 200
  check "data folder holds the example servers_config" test -f "$XDG_DATA_HOME/$pkg/servers_config.example.json"
  check "data folder is the owner's alone" test "$(stat -c %a "$XDG_DATA_HOME/$pkg")" = 700
  check "log is the owner's alone" test "$(stat -c %a "$XDG_DATA_HOME/$pkg/node-host.log")" = 600
  # Started again, it finds the node host running and only opens the page.
  PATH="$work/fakebin:$PATH" "$prefix/bin/veltrane-desktop" --port "$port" >>"$work/launcher.log" 2>&1 || true
  check "second launch opens the page again" test "$(grep -cxF "$url/" "$work/opened")" = 2
  check "second launch starts no second node host" test "$(cat "$launched")" = "$started"
  kill "$started" 2>/dev/null || true
else
  fail "launcher did not start a node host"
  cat "$work/launcher.log" "$XDG_DATA_HOME/$pkg/node-host.log" >&2 || true
fi

# ---- the Debian package ---------------------------------------------------------------
if command -v cpack >/dev/null && command -v dpkg-deb >/dev/null; then
  # Only its listing matters here, so it is made uncompressed, unstripped and
  # without dpkg-shlibdeps (minutes on sanitizer builds): scripts/package.sh makes
  # and checks the real one.
  if (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" \
        -D CPACK_DEBIAN_COMPRESSION_TYPE=none -D CPACK_STRIP_FILES=OFF \
        -D CPACK_DEBIAN_PACKAGE_SHLIBDEPS=OFF >"$work/cpack.log" 2>&1); then
    deb=$(ls "$work"/deb/*.deb)
    listing=$(dpkg-deb -c "$deb" | awk '{print $NF}')
    for f in ./usr/bin/node-host ./usr/bin/autopilot ./usr/bin/veltrane-desktop \
      ./usr/share/applications/$pkg.desktop ./usr/share/$pkg/templates/login.html \
      ./usr/share/$pkg/node_modules/swagger-ui-dist/swagger-ui-bundle.js \
      ./usr/lib/systemd/user/veltrane-node-host.service; do
      check "package holds $f" grep -qxF "$f" <<<"$listing"
    done
    for s in 16x16 32x32 48x48 64x64 128x128 256x256 512x512 scalable; do
      check "package holds the $s icon" grep -q "^./usr/share/icons/hicolor/$s/apps/$pkg\.\(png\|svg\)$" <<<"$listing"
    done
    check "package depends on python3" sh -c "dpkg-deb -f '$deb' Depends | grep -q python3"
    check "packaged desktop entry starts /usr/bin/veltrane-desktop" sh -c \
      "dpkg-deb --fsys-tarfile '$deb' | tar -xO ./usr/share/applications/$pkg.desktop | grep -qxF 'Exec=\"/usr/bin/veltrane-desktop\"'"
  else
    fail "cpack could not make the package"
    tail -n 30 "$work/cpack.log" >&2
  fi
else
  echo "skipped: the Debian package (cpack or dpkg-deb missing)"
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all packaging checks passed"
