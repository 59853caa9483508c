#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the Debian packages of the working tree (debian/) with dpkg-buildpackage -b, on
# a copy of the tree in build/deb/ARCH, where the packages land; then lintian checks
# them (every tag down to pedantic shown; a warning fails) and nm shows that their
# libraries are the release build's (tools/deb-library-check.sh). Natively: the library,
# the sample host, the development files and the tools.
# With ARCH (armhf, arm64): the library, sample host and development packages,
# cross-built. Installs what the build needs first (as root).
# Usage: tools/build-debs.sh [ARCH]
# DEB_BUILD_OPTIONS defaults to nocheck (make check runs the suite); a cross build is
# always nocheck.
set -eu
cd "$(dirname "$0")/.."
native=$(dpkg --print-architecture)
arch=${1:-$native}
profiles=""
if [ "$arch" != "$native" ]; then
  profiles=cross,nocheck,pkg.wssecurity-uh.notools
  DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-} nocheck"
fi
DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS-nocheck} parallel=${JOBS:-$(nproc)}"
export DEB_BUILD_OPTIONS

tools/install-deps.sh dpkg-dev debhelper lintian
[ "$arch" = "$native" ] || tools/install-cross-deps.sh "$arch"
. tools/install-steps.sh
if ! dpkg-checkbuilddeps -a "$arch" ${profiles:+-P "$profiles"} debian/control >/dev/null 2>&1; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "The build dependencies of debian/control are missing. Install them as root:" >&2
    echo "  apt-get build-dep -y -a $arch ${profiles:+-P $profiles }$(pwd)" >&2
    exit 1
  fi
  step "installing the build dependencies of debian/control (for $arch)" \
    env DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -o Dpkg::Use-Pty=0 \
    -a "$arch" ${profiles:+-P "$profiles"} ./
fi

version=$(dpkg-parsechangelog -S Version)
out=build/deb/$arch
source=$out/wssecurity-uh-$version
rm -rf "$out"
mkdir -p "$source"
tar --exclude=./build --exclude=./.git --exclude=./tests/e2e/node_modules -cf - . |
  tar -xf - -C "$source"
log=$out/dpkg-buildpackage.log
echo "build-debs: dpkg-buildpackage -b for $arch (its output: $log)"
if ! (cd "$source" && dpkg-buildpackage -b -us -uc -a "$arch" ${profiles:+-P"$profiles"}) \
  >"$log" 2>&1; then
  echo "build-debs: dpkg-buildpackage failed; the end of $log:" >&2
  tail -n 40 "$log" >&2
  exit 1
fi
changes=$(ls "$out"/*.changes)
echo "build-debs: lintian $changes"
lintian --pedantic --info --fail-on error,warning --tag-display-limit 0 "$changes"
for package in "$out"/*.deb; do echo "build-debs: built $package"; done
# The library in the package is the release build's.
tools/deb-library-check.sh "$arch"
