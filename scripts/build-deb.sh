#!/usr/bin/env bash
# Builds the Debian package from the work tree with debhelper and checks it with lintian.
# Usage: scripts/build-deb.sh [OUT]   (default build-deb)
# OUT gets kestrovane-cashdrawer_<version>-1_amd64.deb (and its .buildinfo, .changes and debug
# symbols); OUT/src is the copy of the tree it is built from, so the tree's own build folders
# are left alone. Exits non-zero when lintian reports an error or a warning.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build-deb}")

# The package's version is the project's, with the Debian revision: the two must agree.
version=$(sed -n 's/^project(kestrovane_cashdrawer VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb_version=$(dpkg-parsechangelog -S Version)
if [[ $deb_version != "$version"-* ]]; then
  echo "debian/changelog is at $deb_version, the project at $version: add a changelog entry" >&2
  exit 1
fi

# debhelper gives the build a HOME of its own: ccache (see CMakeLists.txt) is told where the
# user's cache is, so that the package's compiles are kept with the others.
export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ccache}

rm -rf "$out/src"
mkdir -p "$out/src"
rm -f "$out"/kestrovane-cashdrawer*_"$deb_version"_*
tar --exclude='./build*' --exclude=./.git -cf - . | tar -C "$out/src" -xf -
(cd "$out/src" && DEB_BUILD_OPTIONS="parallel=$(nproc)" dpkg-buildpackage -b --no-sign) \
  >"$out/build.log" 2>&1 || { tail -n 60 "$out/build.log"; exit 1; }

deb=$out/kestrovane-cashdrawer_${deb_version}_$(dpkg-architecture -qDEB_HOST_ARCH).deb
[[ -f $deb ]] || { echo "dpkg-buildpackage made no $deb" >&2; exit 1; }
echo "built $deb"
echo "lintian:"
lintian --fail-on error,warning --info "$deb"
echo "lintian: no error, no warning"
