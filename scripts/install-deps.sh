#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need; skips what is there.
# Usage: scripts/install-deps.sh [--bench]   (--bench adds the load-test tools)
set -euo pipefail

packages=(
  build-essential cmake pkg-config make git
  clang-15 clang-format-15 libfuzzer-15-dev
  libusb-1.0-0-dev
  qt6-base-dev libqrencode-dev
  libboost1.81-dev
  libyaml-cpp-dev
  nlohmann-json3-dev
  libssl-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  umockdev libumockdev-dev libglib2.0-dev
  xvfb trayer xdotool xclip x11-utils libx11-dev imagemagick xdg-utils fonts-dejavu-core
  dbus-daemon
  zbar-tools python3-jsonschema python3-prometheus-client chromium
  debhelper lintian
)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(wrk nginx-light)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
