#!/usr/bin/env bash
# The whole test run of a fresh machine: packages, build, unit, component and
# end-to-end tests, the threaded components under ThreadSanitizer, and a bounded
# fuzzing pass over the parsers of outside input.
#   TW_SKIP_RELEASE=1, TW_SKIP_TSAN=1, TW_SKIP_FUZZ=1   leave a stage out
#   TW_FUZZ_SECONDS=N                 seconds per fuzzer (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
stage() { echo "== test.sh: $1 ($((SECONDS - start)) s)"; }

stage "packages"
bash scripts/install-deps.sh

# The "ci" presets build what "default" and "tsan" build, with the same
# optimisation and checks but without full debug info, which costs a third of
# the compile time and most of the link time; a failure is rebuilt with the
# developer presets for debugging.
jobs="$(nproc)"
stage "build (ci)"
bash scripts/build.sh ci
stage "tests (ci)"
ctest --preset ci -j "$jobs"

# The build a packager runs: the plain Release configuration (-O3, none of
# the presets' settings, warnings not errors) of what a package ships, then
# the staged install a package is made from, checked for its layout. (The
# tests' own code is built and run by the "ci" stage above.)
if [ "${TW_SKIP_RELEASE:-0}" != "1" ]; then
  stage "build (plain Release, as a packager builds)"
  cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build-release -j "$jobs" --target tarnwhistle-stream tarnwhistle-desktop tw_shell_bridge
  stage "install (DESTDIR, Release)"
  ctest --test-dir build-release -R '^InstallLayout\.' --output-on-failure
fi

# Threaded components under ThreadSanitizer (only the test programs labelled tsan are built).
if [ "${TW_SKIP_TSAN:-0}" != "1" ]; then
  stage "build (ci-tsan)"
  bash scripts/build.sh ci-tsan
  stage "tests (ci-tsan)"
  ctest --preset ci-tsan -j "$jobs" -L tsan
fi

# Fuzzers: each runs for a bounded time (seconds per target).
if [ "${TW_SKIP_FUZZ:-0}" != "1" ]; then
  stage "fuzzing"
  bash scripts/fuzz.sh "${TW_FUZZ_SECONDS:-20}"
fi
stage "done"
echo "test.sh: all passed"
