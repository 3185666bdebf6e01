#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and runs with.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  clang libclang-rt-14-dev lld
  libgtest-dev libgmock-dev libbenchmark-dev
  libsdl2-dev libsodium-dev libopus-dev libasio-dev nlohmann-json3-dev
  libspdlog-dev libfmt-dev libfreetype-dev libcurl4-openssl-dev
  libavcodec-dev libavutil-dev libswscale-dev libavformat-dev
  libcpp-httplib-dev libssl-dev
  libgl-dev libegl-dev libgl1-mesa-dri mesa-utils libx11-dev libxfixes-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libbrotli-dev brotli libpugixml-dev
  openbox wmctrl coturn fonttools python3-brotli libpng-dev desktop-file-utils libglib2.0-bin
  xvfb xauth xdotool x11-utils xfonts-base iproute2 util-linux systemd
  python3 ca-certificates openssl curl xdg-utils
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: everything is installed"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"

# The tests start turnserver themselves, on loopback, with users of their own.
# Debian's coturn package also enables a system service that runs it with the
# stock configuration (no users: anyone who reaches the machine may relay), so
# when this script brought coturn in, that service is left disabled and
# stopped. A coturn that was there before is the machine owner's and is left
# as it is.
for p in "${missing[@]}"; do
  if [ "$p" = coturn ]; then
    $SUDO bash "$(dirname "$0")/quiet-service.sh" coturn.service
  fi
done
