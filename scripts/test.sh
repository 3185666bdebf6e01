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
# The closing line also counts the tests skipped for want of a tool, peer or
# library, by reason (with CI=true such a test fails instead).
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
# time the tests leave. Each writes its output to a log of its own in
# build-cirun/; the first that fails is named on the terminal at once, with its
# first error lines, and again when the tests are done.
later_pid=""
later_failed=build-cirun/later-failed
stop_later() { if [ -n "$later_pid" ]; then kill -- "-$later_pid" 2>/dev/null || true; fi; }
trap 'stop_later; rm -f "$times_file"' EXIT
# failed_build NAME LOG: what a failed build printed first (compiler and linker
# errors, CMake's), or its last lines when none of those is there.
failed_build() {
  echo "test.sh: the $1 build failed ($2); its first errors:"
  if ! grep -m 25 -E 'error:|FAILED:|CMake Error|undefined reference|fatal error|Error [0-9]+' "$2"; then
    tail -n 40 "$2"
  fi
}
# later_build NAME LOG COMMAND...: one later build; a failure is told on the
# terminal (descriptor 3) and remembered in $later_failed.
later_build() {
  local name="$1" log="$2"
  shift 2
  echo "== test.sh: the $name build starts beside the tests (its output: $log)" >&3
  if ! "$@" >"$log" 2>&1; then
    printf '%s\n%s\n' "$name" "$log" >"$later_failed"
    failed_build "$name" "$log" >&3
    return 1
  fi
}
rm -f "$later_failed"
if [ "${TW_SKIP_RELEASE:-0}" != "1" ] || [ "${TW_SKIP_TSAN:-0}" != "1" ] || [ "${TW_SKIP_FUZZ:-0}" != "1" ]; then
  fuzz_build() {
    cmake --preset fuzz >/dev/null
    cmake --build --preset fuzz -j "$jobs"
  }
  export -f release_build fuzz_build failed_build later_build
  export TW_CACHED="${cached[*]}" later_failed jobs
  setsid nice -n 19 bash -c '
    set -euo pipefail
    read -r -a cached <<<"$TW_CACHED"
    if [ "${TW_SKIP_RELEASE:-0}" != "1" ]; then
      later_build "plain Release" build-cirun/later-release.log release_build
    fi
    if [ "${TW_SKIP_TSAN:-0}" != "1" ]; then
      later_build "ThreadSanitizer (ci-tsan)" build-cirun/later-tsan.log "${cached[@]}" bash scripts/build.sh ci-tsan
    fi
    if [ "${TW_SKIP_FUZZ:-0}" != "1" ]; then
      later_build "fuzzer (fuzz)" build-cirun/later-fuzz.log "${cached[@]}" bash -c fuzz_build
    fi' 3>&2 &
  later_pid=$!
fi
# Each test run also writes a JUnit report, from which the closing lines say
# which tests were skipped and why (a skipped test's reason is in its output,
# which CTest shows only for failures).
ci_report="$PWD/build-cirun/Testing/ctest-ci.xml"
rm -f "$ci_report"
reports=("ci=$ci_report")
stage "tests (ci), the later stages' builds beside them at low priority"
ctest --preset ci -j "$jobs" --output-junit "$ci_report"
if [ -n "$later_pid" ]; then
  stage "the later stages' builds (Release, ThreadSanitizer, fuzzers), finishing"
  if ! wait "$later_pid"; then
    later_pid=""
    if [ -f "$later_failed" ]; then
      failed_build "$(sed -n 1p "$later_failed")" "$(sed -n 2p "$later_failed")"
    else
      echo "test.sh: the later builds stopped before they were done (build-cirun/later-*.log)"
    fi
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
  tsan_report="$PWD/build-cirun-tsan/Testing/ctest-ci-tsan.xml"
  rm -f "$tsan_report"
  reports+=("ci-tsan=$tsan_report")
  ctest --preset ci-tsan -j "$jobs" -L tsan --output-junit "$tsan_report"
fi

# Fuzzers: each runs for a bounded time (seconds per target), shorter on a small machine.
if [ "${TW_SKIP_FUZZ:-0}" != "1" ]; then
  stage "fuzzing"
  default_seconds=20
  [ "$jobs" -le 2 ] && default_seconds=10
  bash scripts/fuzz.sh "${TW_FUZZ_SECONDS:-$default_seconds}"
fi
stage "done"
# The skipped tests, one line per reason, and their count on the closing line
# (with CI=true none is skipped: a test whose need is missing fails there).
python3 scripts/skipped-tests.py "${reports[@]}" || true
skipped="$(python3 scripts/skipped-tests.py --summary "${reports[@]}")" ||
  skipped="the skipped tests could not be counted (${reports[*]})"
echo "test.sh: all passed ($((SECONDS - start)) s; $cpu_before s of processor time in all)${skipped:+; $skipped}"
