#!/usr/bin/env bash
# Sets everything up on a fresh machine, builds, and starts the node host on
# 127.0.0.1:5001. Without a settings file of the user's (app_config.json or
# .env in the working directory) it starts in sandbox mode beside the local
# simulator of the outside services.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" = 0 ]; then scripts/install-deps.sh; else sudo scripts/install-deps.sh; fi
scripts/build.sh Release
exec build/bin/node-host "$@"
