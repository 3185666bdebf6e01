#!/usr/bin/env bash
# Sets up a fresh machine, builds only what the demo runs, and starts the whole
# client against the bundled simulators: the launcher shell (its test-hook build)
# opens the demo site's page, whose Play button starts a real session with the
# agent simulator's moving picture and tone. Without a display it runs under
# Xvfb, saves a screenshot of the stream and says where. Stop it with Ctrl+C.
#
# With arguments it runs the stream engine with them instead, for example:
#   bash scripts/run.sh --probe
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
if [ $# -gt 0 ]; then
  bash scripts/build.sh default tarnwhistle-stream >/dev/null
  exec build/stream/main/tarnwhistle-stream "$@"
fi
bash scripts/build.sh default tw_shell_demo tw-sim-agent tw-sim-service
exec python3 scripts/demo/demo.py --build build
