#!/usr/bin/env bash
# quiet-service.sh UNIT [ROOT]: leaves a system service a package enabled on
# its own disabled and stopped, whether or not an init system runs, and says
# so in one line. With ROOT, works on the unit files of that folder tree
# instead of the machine's (nothing is stopped there).
set -euo pipefail
unit="$1"
root="${2:-}"
rooted=()
if [ -n "$root" ]; then rooted=(--root="$root"); fi

# Disabling removes the unit's links under *.target.wants; Debian's
# maintainer scripts then see it was disabled and do not enable it again on an
# upgrade. systemctl edits the links itself when no systemd runs.
systemctl "${rooted[@]}" --quiet disable "$unit" 2>/dev/null || true
if [ -z "$root" ]; then
  name="${unit%.service}"
  # Links of the SysV init script, for machines booted without systemd.
  if [ -x "/etc/init.d/$name" ] && command -v update-rc.d >/dev/null; then
    update-rc.d "$name" disable >/dev/null 2>&1 || true
  fi
  if [ -d /run/systemd/system ]; then
    systemctl stop "$unit" 2>/dev/null || true
  elif [ -x "/etc/init.d/$name" ]; then
    "/etc/init.d/$name" stop >/dev/null 2>&1 || true
  fi
fi

state="$(systemctl "${rooted[@]}" is-enabled "$unit" 2>/dev/null || true)"
case "$state" in
  enabled|enabled-runtime|static|indirect|alias|linked|linked-runtime)
    echo "quiet-service: $unit is still $state; disable it with: systemctl disable --now $unit" >&2
    exit 1
    ;;
esac
echo "install-deps: $unit is left disabled and stopped"
