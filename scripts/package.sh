#!/usr/bin/env bash
# Makes the Debian package of the desktop client: sets everything up, builds a
# Release (the icon step included) into build-release/ and runs cpack.
# The package lands in build-release/packages/; install it with
#   sudo apt-get install ./build-release/packages/veltrane-desktop_<version>_<arch>.deb
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" = 0 ]; then scripts/install-deps.sh; else sudo scripts/install-deps.sh; fi
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRANE_TESTS=OFF >/dev/null
ninja -C build-release
rm -rf build-release/packages
cpack -G DEB --config build-release/CPackConfig.cmake -B build-release/packages
deb=$(ls build-release/packages/*.deb)

# What a desktop needs must be in it.
listing=$(dpkg-deb -c "$deb" | awk '{print $NF}')
for f in ./usr/bin/node-host ./usr/bin/autopilot ./usr/bin/veltrane-desktop \
  ./usr/share/applications/veltrane-desktop.desktop \
  ./usr/share/icons/hicolor/512x512/apps/veltrane-desktop.png \
  ./usr/share/icons/hicolor/scalable/apps/veltrane-desktop.svg \
  ./usr/share/veltrane-desktop/templates/login.html \
  ./usr/share/veltrane-desktop/node_modules/swagger-ui-dist/swagger-ui-bundle.js \
  ./usr/lib/systemd/user/veltrane-node-host.service; do
  grep -qxF "$f" <<<"$listing" || { echo "❌ $deb lacks $f" >&2; exit 1; }
done
# Shared libraries found by dpkg-shlibdeps, programs it starts named by us.
depends=$(dpkg-deb -f "$deb" Depends)
for d in libc6 libcurl4 python3; do
  grep -q "\b$d\b" <<<"$depends" || { echo "❌ $deb does not depend on $d" >&2; exit 1; }
done
dpkg-deb -f "$deb" Package Version Architecture Depends Recommends
echo "✅ $deb ($(du -h "$deb" | cut -f1))"
