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
has_systemctl=0
if command -v systemctl >/dev/null; then has_systemctl=1; fi

# The links that start the unit with a target: what enabling made.
wanted_links() {
  local link
  for link in "$root"/etc/systemd/system/*.wants/"$unit" "$root"/etc/systemd/system/*.requires/"$unit"; do
    if [ -L "$link" ]; then echo "$link"; fi
  done
}

# Disabling removes the unit's links under *.target.wants; Debian's
# maintainer scripts then see it was disabled and do not enable it again on an
# upgrade. systemctl edits the links itself when no systemd runs; a machine
# without systemd at all (a container) still got them from the package's
# scripts, and they are removed here by hand.
if [ "$has_systemctl" = 1 ]; then
  systemctl "${rooted[@]}" --quiet disable "$unit" 2>/dev/null || true
else
  wanted_links | while read -r link; do rm -f "$link"; done
fi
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

state=""
if [ "$has_systemctl" = 1 ]; then
  state="$(systemctl "${rooted[@]}" is-enabled "$unit" 2>/dev/null || true)"
fi
case "$state" in
  enabled|enabled-runtime|static|indirect|alias|linked|linked-runtime)
    echo "quiet-service: $unit is still $state; disable it with: systemctl disable --now $unit" >&2
    exit 1
    ;;
esac
left="$(wanted_links)"
if [ -n "$left" ]; then
  echo "quiet-service: $unit is still started at boot through ${left//$'\n'/, }; remove those links" >&2
  exit 1
fi
echo "install-deps: $unit is left disabled and stopped"
