#!/usr/bin/env bash
# quiet_service_test.sh QUIET_SERVICE: the service a package enabled on its
# own (a unit wanted by multi-user.target, as Debian's coturn package leaves
# it) is not enabled after scripts/quiet-service.sh, with systemctl and on a
# machine without it (the package's scripts made the links by hand there).
# Works on a folder tree of its own (systemctl --root), never the machine's.
# Exit 77 (skipped) when systemctl is missing; with CI=true that fails.
set -euo pipefail
quiet="$1"
if ! command -v systemctl >/dev/null; then
  case "${CI:-}" in
    true|1|yes)
      echo "missing: systemctl (enables the test's unit in a folder tree of its own) (CI=true: a test whose" \
           "peer, tool or kernel feature is missing fails; scripts/install-deps.sh installs the packages)"
      exit 1 ;;
  esac
  echo "missing: systemctl (enables the test's unit in a folder tree of its own)"
  exit 77
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAILED ($case): $*"; failed=1; }

# case_run NAME PATH: a fresh tree with the unit enabled, then quiet-service.sh
# run with PATH.
case_run() {
  case="$1"
  local path="$2" root="$work/$1" link out
  mkdir -p "$root/lib/systemd/system" "$root/etc/systemd/system"
  cat >"$root/lib/systemd/system/coturn.service" <<'UNIT'
[Unit]
Description=a TURN server with the stock configuration
After=network.target

[Service]
ExecStart=/usr/bin/turnserver -c /etc/turnserver.conf --pidfile=

[Install]
WantedBy=multi-user.target
UNIT
  systemctl --root="$root" --quiet enable coturn.service
  link="$root/etc/systemd/system/multi-user.target.wants/coturn.service"
  # The set-up: enabled, as the package leaves it.
  if [ "$(systemctl --root="$root" is-enabled coturn.service || true)" != enabled ] || [ ! -L "$link" ]; then
    fail "the unit was not enabled before the script ran"
    return
  fi
  if ! out="$(PATH="$path" "$BASH" "$quiet" coturn.service "$root" 2>&1)"; then
    fail "quiet-service.sh failed: $out"
  fi
  echo "$case: $out"
  local state
  state="$(systemctl --root="$root" is-enabled coturn.service || true)"
  if [ "$state" != disabled ]; then fail "is-enabled says \"$state\", not \"disabled\""; fi
  if [ -e "$link" ] || [ -L "$link" ]; then fail "$link is still there"; fi
}

case_run with-systemctl "$PATH"
# A machine without systemd: a PATH with rm alone.
mkdir -p "$work/bin-rm-only"
ln -s "$(command -v rm)" "$work/bin-rm-only/rm"
case_run without-systemctl "$work/bin-rm-only"
exit "$failed"
