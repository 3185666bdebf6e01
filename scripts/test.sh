#!/usr/bin/env bash
# The whole test run of a fresh machine: packages, build, unit, component and
# end-to-end tests, the threaded components under ThreadSanitizer, and a bounded
# fuzzing pass over the parsers of outside input.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs="$(nproc)"
bash scripts/build.sh default
ctest --preset default -j "$jobs"

# Threaded components under ThreadSanitizer.
if [ "${TW_SKIP_TSAN:-0}" != "1" ]; then
  bash scripts/build.sh tsan
  ctest --preset tsan -j "$jobs" -L tsan
fi

# Fuzzers: each runs for a bounded time (seconds per target).
if [ "${TW_SKIP_FUZZ:-0}" != "1" ]; then
  bash scripts/fuzz.sh "${TW_FUZZ_SECONDS:-20}"
fi
echo "test.sh: all passed"
