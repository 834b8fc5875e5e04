#!/usr/bin/env bash
# Installs every Debian and npm package the build, the programs and the tests need.
# Idempotent; run as root. Downloads nothing else.
set -euo pipefail
cd "$(dirname "$0")/.."

DEBIAN_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  nlohmann-json3-dev libcurl4-openssl-dev libcpp-httplib-dev libssl-dev
  libhowardhinnant-date-dev tzdata libspdlog-dev libfmt-dev
  libboost-dev libboost-filesystem-dev libmstch-dev libsqlite3-dev
  tcl-dev tk-dev libx11-dev libpng-dev libgtest-dev libgmock-dev
  python3 python-is-python3 python3-cryptography python3-pynput python3-xlib python3-pil
  xvfb xdotool x11-utils chromium chromium-driver wrk nginx-light curl
  clang-16 libclang-rt-16-dev
  python3-botocore
  # The real parsers of the metrics text and of the example manifests.
  python3-prometheus-client python3-yaml
)
# The multi-host test's world: network namespaces, a bridge and packet faults.
DEBIAN_PACKAGES+=(iproute2 nftables)
# Icons drawn at build time, the desktop entry check and the Debian package.
DEBIAN_PACKAGES+=(librsvg2-bin imagemagick icnsutils desktop-file-utils dpkg-dev)

# Node.js and npm: the machine's own when present (a Debian npm package would
# conflict with a newer nodejs), else Debian's.
command -v node >/dev/null 2>&1 || DEBIAN_PACKAGES+=(nodejs)
command -v npm >/dev/null 2>&1 || DEBIAN_PACKAGES+=(npm)

missing=()
for p in "${DEBIAN_PACKAGES[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages: Swagger UI assets, the OpenAPI validator, MCP servers used by tests.
if [ ! -d node_modules/swagger-ui-dist ] || [ package.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error || npm install --no-audit --no-fund --loglevel=error
fi
