#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the Debian packages of the working tree (debian/) with dpkg-buildpackage -b, on
# a copy of the tree in build/deb/ARCH, where the packages land; then lintian checks
# them (every tag down to pedantic shown; a warning fails) and nm shows that their
# libraries are the release build's (tools/deb-library-check.sh). Natively: the library,
# the sample host, the development files and the tools.
# With ARCH (armhf, arm64): the library, sample host and development packages,
# cross-built. Installs what the build needs first (as root); as another user it prints
# everything to run as root at once and stops.
# Usage: tools/build-debs.sh [--buildd | --deps-only] [ARCH]
# DEB_BUILD_OPTIONS defaults to nocheck (make check runs the suite); a cross build is
# always nocheck. --buildd builds as a build daemon does: as an unprivileged user (as
# root, the user wsuh-build, made on first use) and with the test suite on, unless
# DEB_BUILD_OPTIONS says otherwise.
set -eu
cd "$(dirname "$0")/.."
buildd=no deps_only=no
case ${1:-} in
  --buildd) buildd=yes; shift ;;
  --deps-only) deps_only=yes; shift ;;  # what the build needs, installed; no build
esac
native=$(dpkg --print-architecture)
arch=${1:-$native}
profiles=""
if [ "$arch" != "$native" ]; then
  profiles=cross,nocheck,pkg.wssecurity-uh.notools
  DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-} nocheck"
fi
if [ $buildd = yes ]; then
  DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-} parallel=${JOBS:-$(nproc)}"
else
  DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS-nocheck} parallel=${JOBS:-$(nproc)}"
fi
export DEB_BUILD_OPTIONS
build_user=wsuh-build

# What is missing, as one list of commands for root: the tools, the device architecture,
# the build dependencies. dpkg-checkbuilddeps comes with dpkg-dev.
build_deps_missing() {
  ! command -v dpkg-checkbuilddeps >/dev/null 2>&1 ||
    ! dpkg-checkbuilddeps -a "$arch" ${profiles:+-P "$profiles"} debian/control >/dev/null 2>&1
}
if [ "$(id -u)" -ne 0 ]; then
  packages=$(tools/install-deps.sh --missing dpkg-dev debhelper lintian)
  cross=""
  if [ "$arch" != "$native" ] && ! tools/install-cross-deps.sh "$arch" >/dev/null 2>&1; then
    cross="tools/install-cross-deps.sh $arch && "
  fi
  if [ -n "$packages" ] || [ -n "$cross" ] || build_deps_missing; then
    echo "The packages' build needs more installed. Run as root, in $(pwd):" >&2
    echo "  ${packages:+apt-get update && apt-get install -y $packages && }${cross}apt-get build-dep -y" \
      "-o DPkg::Lock::Timeout=600 -a $arch ${profiles:+-P $profiles }./" >&2
    exit 1
  fi
fi
tools/install-deps.sh dpkg-dev debhelper lintian
[ "$arch" = "$native" ] || tools/install-cross-deps.sh "$arch"
. tools/install-steps.sh
if build_deps_missing; then
  package_step "installing the build dependencies of debian/control (for $arch)" \
    env DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -o Dpkg::Use-Pty=0 \
    -o DPkg::Lock::Timeout="$lock_wait" -a "$arch" ${profiles:+-P "$profiles"} ./
fi

[ $deps_only = no ] || exit 0

version=$(dpkg-parsechangelog -S Version)
out=build/deb/$arch
source=$out/wssecurity-uh-$version
rm -rf "$out"
mkdir -p "$source"
tar --exclude=./build --exclude=./.git --exclude=./tests/e2e/node_modules -cf - . |
  tar -xf - -C "$source"
log=$out/dpkg-buildpackage.log

# As root a build daemon's build runs as an unprivileged user of its own, which owns the
# copy of the tree; the packages' files are root's all the same (dpkg-deb --root-owner-group).
as_builder=""
if [ $buildd = yes ] && [ "$(id -u)" -eq 0 ]; then
  if ! id -u "$build_user" >/dev/null 2>&1; then
    step "adding the unprivileged user $build_user for the package build" \
      useradd --system --user-group --home-dir /nonexistent --shell /usr/sbin/nologin "$build_user"
  fi
  chown -R "$build_user:$build_user" "$out"
  # Where a directory above the tree shuts the user out (a clone under /root), the build's
  # directory is brought within its reach for the build alone.
  as_builder="$(pwd)/tools/within-reach.sh $build_user $(pwd)/$out runuser -u $build_user -- env HOME=/nonexistent"
  # shellcheck disable=SC2086 # the user switch is a word list
  if ! (cd "$source" && $as_builder test -w .); then
    echo "build-debs: $build_user cannot write $(pwd)/$source" >&2
    exit 1
  fi
fi
who="as $(id -un)"
[ -z "$as_builder" ] || who="as $build_user"
echo "build-debs: dpkg-buildpackage -b for $arch, $who, DEB_BUILD_OPTIONS='$DEB_BUILD_OPTIONS' (its output: $log)"
# shellcheck disable=SC2086 # the user switch is a word list or nothing
if ! (cd "$source" && $as_builder dpkg-buildpackage -b -us -uc -a "$arch" \
  ${profiles:+-P"$profiles"}) >"$log" 2>&1; then
  echo "build-debs: dpkg-buildpackage failed; the end of $log:" >&2
  tail -n 60 "$log" >&2
  exit 1
fi
# The suite's closing lines, when it ran.
grep -E '^[0-9]+% tests passed|^The following tests did not run|^The following tests FAILED' -A 40 "$log" |
  grep -vE '^ +Start ' | sed -n '1,40p' || true
changes=$(ls "$out"/*.changes)
echo "build-debs: lintian $changes"
lintian --pedantic --info --fail-on error,warning --tag-display-limit 0 "$changes"
for package in "$out"/*.deb; do echo "build-debs: built $package"; done
# The library in the package is the release build's.
tools/deb-library-check.sh "$arch"
