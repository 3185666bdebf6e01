#!/usr/bin/env bash
# The whole test run of a fresh machine: packages, the engine's include order,
# build, unit, component and end-to-end tests under AddressSanitizer, UBSan and
# LeakSanitizer, the packager's plain Release build and its install, the threaded
# components under ThreadSanitizer, and a bounded fuzzing pass over the parsers
# of outside input.
#   TW_SKIP_RELEASE=1, TW_SKIP_TSAN=1, TW_SKIP_FUZZ=1   leave a stage out
#   TW_FUZZ_SECONDS=N                 seconds per fuzzer (default 20, 10 on two cores or fewer)
# Each stage line gives the wall time so far and the processor time (user+sys)
# of the stage before it, from which the time on another machine is estimated.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
cpu_before=0
times_file="$(mktemp)"
trap 'rm -f "$times_file"' EXIT
stage() {
  # `times` in this shell (not in a subshell): user and sys of every finished child.
  times >"$times_file"
  local cpu
  cpu="$(sed -n 2p "$times_file" | awk '{ t = 0; for (i = 1; i <= 2; ++i) { split($i, a, /[ms]/); t += a[1] * 60 + a[2] } printf "%.0f", t }')"
  echo "== test.sh: $1 ($((SECONDS - start)) s; the stage before used $((cpu - cpu_before)) s of processor time)"
  cpu_before=$cpu
}

stage "packages"
bash scripts/install-deps.sh

# The engine's folders include only folders below their own (a second before
# a build of minutes).
stage "include order"
python3 scripts/check-includes.py

# The compiler cache (when installed) serves a second run on the same machine;
# a launcher set up by the caller is kept.
cached=()
if command -v ccache >/dev/null; then
  cached=(env "CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}"
          "CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}")
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
  export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
fi

# The "ci" preset is the "asan" build (AddressSanitizer, UBSan that ends the
# program at its first report, LeakSanitizer; optimised) with line tables in
# place of full debug info, so the whole suite runs once, instrumented; the
# "ci-tsan" preset builds what "tsan" builds, likewise. Both compile the tests'
# own code (not the product code under test) at -Og (TW_TEST_CODE_FLAGS), which
# takes about a third less time than -O2 (or -O1 under ThreadSanitizer). The
# sanitizers' settings and the leak suppressions (tests/sanitizers/lsan.supp,
# third-party libraries only) come with the "ci" test preset.
jobs="$(nproc)"
stage "build (ci: AddressSanitizer, UBSan, LeakSanitizer)"
"${cached[@]}" bash scripts/build.sh ci

# The build a packager runs: the plain Release configuration (none of the
# presets' settings, warnings not errors, no test hooks, no sanitizers) of what
# a package ships, checked below for its staged install. It compiles with -O2,
# as Debian's packagers build; CMake's own Release default (-O3) is left to
# whoever chooses it. (The tests' own code is built and run by the "ci" stage.)
release_build() {
  "${cached[@]}" cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" >/dev/null
  cmake --build build-release -j "$jobs" --target tarnwhistle-stream tarnwhistle-desktop tw_shell_bridge
}

# While the ci tests run (mostly waiting on sockets, timers and X servers), the
# Release, ThreadSanitizer and fuzzer builds run beside them at the lowest
# priority, in a process group of their own, so they take only the processor
# time the tests leave. Their output goes to build-cirun/later-builds.log,
# shown if they fail.
later_pid=""
stop_later() { if [ -n "$later_pid" ]; then kill -- "-$later_pid" 2>/dev/null || true; fi; }
trap 'stop_later; rm -f "$times_file"' EXIT
if [ "${TW_SKIP_RELEASE:-0}" != "1" ] || [ "${TW_SKIP_TSAN:-0}" != "1" ] || [ "${TW_SKIP_FUZZ:-0}" != "1" ]; then
  export -f release_build
  export TW_CACHED="${cached[*]}"
  TW_JOBS="$jobs" setsid nice -n 19 bash -c '
    set -euo pipefail
    jobs="$TW_JOBS"
    read -r -a cached <<<"$TW_CACHED"
    if [ "${TW_SKIP_RELEASE:-0}" != "1" ]; then release_build; fi
    if [ "${TW_SKIP_TSAN:-0}" != "1" ]; then bash scripts/build.sh ci-tsan; fi
    if [ "${TW_SKIP_FUZZ:-0}" != "1" ]; then
      cmake --preset fuzz >/dev/null
      cmake --build --preset fuzz -j "$TW_JOBS"
    fi' >build-cirun/later-builds.log 2>&1 &
  later_pid=$!
fi
stage "tests (ci), the later stages' builds beside them at low priority"
ctest --preset ci -j "$jobs"
if [ -n "$later_pid" ]; then
  stage "the later stages' builds (Release, ThreadSanitizer, fuzzers), finishing"
  if ! wait "$later_pid"; then
    later_pid=""
    tail -n 80 build-cirun/later-builds.log
    echo "test.sh: the Release, ThreadSanitizer or fuzzer build failed (build-cirun/later-builds.log)"
    exit 1
  fi
  later_pid=""
fi

# The packager's Release build (above, beside the ci tests; this only checks
# it is done), then the staged install a package is made from, checked for its
# layout.
if [ "${TW_SKIP_RELEASE:-0}" != "1" ]; then
  stage "build (plain Release, as a packager builds)"
  release_build
  stage "install (DESTDIR, Release)"
  ctest --test-dir build-release -R '^InstallLayout\.' --output-on-failure
fi

# Threaded components under ThreadSanitizer (only the test programs labelled
# tsan are built, above, beside the ci tests; this build only checks it is done).
if [ "${TW_SKIP_TSAN:-0}" != "1" ]; then
  stage "build (ci-tsan)"
  bash scripts/build.sh ci-tsan
  stage "tests (ci-tsan)"
  ctest --preset ci-tsan -j "$jobs" -L tsan
fi

# Fuzzers: each runs for a bounded time (seconds per target), shorter on a small machine.
if [ "${TW_SKIP_FUZZ:-0}" != "1" ]; then
  stage "fuzzing"
  default_seconds=20
  [ "$jobs" -le 2 ] && default_seconds=10
  bash scripts/fuzz.sh "${TW_FUZZ_SECONDS:-$default_seconds}"
fi
stage "done"
echo "test.sh: all passed ($((SECONDS - start)) s; $cpu_before s of processor time in all)"
