#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs the stream engine with the given
# arguments (by default it reports the codecs this machine can decode).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh default >/dev/null
if [ $# -eq 0 ]; then set -- --probe; fi
exec build/stream/main/tarnwhistle-stream "$@"
