#!/usr/bin/env bash
# Sets up a fresh machine, builds only what the demo runs, and starts the whole
# client against the bundled simulators: the launcher shell (its test-hook build)
# opens the demo site's page, whose Play button starts a real session with the
# agent simulator's moving picture and tone. Without a display it runs under
# Xvfb, saves a screenshot of the stream and says where. Stop it with Ctrl+C.
#
# It builds in build-run/ (the "run" preset: the tests' build without the
# sanitizers, -O2 and no debug info) with the compiler cache settings of
# scripts/test.sh, so a second run compiles only what changed; the tests' own
# build is instrumented, so its objects are not the demo's.
#
# With arguments it runs the stream engine with them instead, for example:
#   bash scripts/run.sh --probe
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

# The compiler cache as scripts/test.sh sets it (the same key settings, or no
# object would be shared); a launcher set up by the caller is kept.
cached=()
if command -v ccache >/dev/null; then
  cached=(env "CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}"
          "CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}")
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
  export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
  export CCACHE_IGNOREOPTIONS="${CCACHE_IGNOREOPTIONS:+$CCACHE_IGNOREOPTIONS }-Werror"
fi

# build WHAT PROGRAM TARGET...: configures the "run" preset, says what it
# builds and about how long that takes, builds the targets (ninja's progress
# line shows the steps done and the seconds so far) and says how long it took.
# PROGRAM is one of the outputs: when it is there, the targets were built
# before and only what changed since is compiled again.
build() {
  local what="$1" program="$2"
  shift 2
  local started=$SECONDS cores
  cores="$(nproc)"
  echo "run.sh: configuring build-run/ (the \"run\" preset: the tests' build without the sanitizers)"
  "${cached[@]}" cmake --preset run >/dev/null
  if [ -e "build-run/$program" ]; then
    echo "run.sh: updating $what: built before, so only what changed since" \
         "is compiled, seconds unless the sources changed much"
  else
    # The compiles and links of the targets. One takes about 4 s of processor
    # time without a cache hit (-O2, no debug info; measured over a sample of
    # them), a cache hit a small part of a second.
    local steps estimate took
    steps="$(ninja -C build-run -t commands "$@" | grep -c -E ' -o ' || true)"
    estimate=$(( (steps * 4 + cores - 1) / cores ))
    if [ "$estimate" -lt 120 ]; then took="about $estimate s"; else took="about $(( (estimate + 59) / 60 )) min"; fi
    local cache_note="ccache is not installed, so nothing comes from a cache"
    [ ${#cached[@]} -gt 0 ] && cache_note="less for what the compiler cache already holds"
    echo "run.sh: building $what: $steps compiles and links on $cores processors, $took ($cache_note)"
  fi
  NINJA_STATUS="[%f/%t, %e s] " cmake --build --preset run -j "$cores" --target "$@"
  echo "run.sh: build done after $((SECONDS - started)) s"
}

if [ $# -gt 0 ]; then
  build "the stream engine" stream/main/tarnwhistle-stream tarnwhistle-stream >&2
  exec build-run/stream/main/tarnwhistle-stream "$@"
fi
build "the demo's programs (the launcher shell's test-hook build, the stream engine, the agent and service simulators)" \
  desktop/demo/tarnwhistle-desktop tw_shell_demo tw-sim-agent tw-sim-service

# What the build left out, said before the demo starts and again when it has
# ended (the configuration's warning is long gone from the terminal by then).
left_out=""
missing="$(sed -n 's/^TW_WIREHAIR_MISSING:INTERNAL=//p' build-run/CMakeCache.txt)"
if [ -n "$missing" ]; then
  left_out="run.sh: built without the Wirehair library ($missing), so the engine rebuilds lost video packets"
  left_out+=" from XOR parity only and conceals lost audio; set TW_WIREHAIR_SOURCE to a folder or .tgz of its"
  left_out+=" source to build it in (README, the fountain code)"
  echo "$left_out"
fi
echo "run.sh: starting the demo"
# Not exec: the note above is said again after the demo. The demo ends on
# Ctrl+C by itself (its programs run in sessions of their own); this shell
# waits for it and goes on.
status=0
python3 scripts/demo/demo.py --build build-run || status=$?
if [ -n "$left_out" ]; then echo "$left_out"; fi
exit "$status"
