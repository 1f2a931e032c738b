#!/usr/bin/env bash
# Installs the Debian packages a step needs; skips what is there and says nothing then.
# Usage: scripts/install-deps.sh [run|test|bench]
#   run    what building and running the service needs (make run, make build)
#   test   that, and the test tools: clang, the fuzzer, the browser, the X tools, lintian and
#          debhelper (make test, make check, make deb, make demo); the default
#   bench  that, and the load-test tools (make bench)
set -euo pipefail

level=${1:-test}
case $level in
  run | test | bench) ;;
  # The flag of earlier versions.
  --bench) level=bench ;;
  *) echo "usage: $0 [run|test|bench]" >&2; exit 2 ;;
esac

packages=(
  build-essential cmake pkg-config make git
  libusb-1.0-0-dev
  qt6-base-dev libqrencode-dev
  libboost1.81-dev
  libyaml-cpp-dev
  nlohmann-json3-dev
  libssl-dev
)
if [[ $level != run ]]; then
  packages+=(
    ccache
    clang-15 clang-format-15 libfuzzer-15-dev
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    umockdev libumockdev-dev libglib2.0-dev
    xvfb trayer xdotool xclip x11-utils libx11-dev imagemagick xdg-utils fonts-dejavu-core
    dbus-daemon
    zbar-tools python3-jsonschema python3-prometheus-client chromium openssl curl
    debhelper lintian
  )
fi
if [[ $level == bench ]]; then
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
