#!/bin/sh
# SPDX-License-Identifier: MIT
# debian/tests against the native packages, as Debian's CI runs them, in a testbed that is
# thrown away, on a Debian 12 root file system that mmdebstrap makes once
# (build/autopkgtest/bookworm-ARCH.tar), so that nothing is installed on this machine: as
# root autopkgtest's chroot runner on the tree unpacked afresh, as another user its
# unshare runner. The packages are make deb's while no file of the tree is newer; otherwise they
# are built first. Installs autopkgtest and mmdebstrap first (as root).
# Usage: tools/autopkgtest.sh   (the testbed's logs: build/autopkgtest/output)
set -eu
cd "$(dirname "$0")/.."
tools/install-deps.sh autopkgtest mmdebstrap
. tools/install-steps.sh
arch=$(dpkg --print-architecture)
packages=build/deb/$arch
work=$(pwd)/build/autopkgtest
mkdir -p "$work"

# The newest .changes of build/deb, if no file of the tree is newer than it.
changes=$(ls -t "$packages"/*.changes 2>/dev/null | head -n 1 || true)
if [ -z "$changes" ] || [ -n "$(find . \( -path ./build -o -path ./.git -o -path ./tests/e2e/node_modules \) -prune -o \
  -type f -newer "$changes" -print | head -n 1)" ]; then
  tools/build-debs.sh
fi
version=$(dpkg-parsechangelog -S Version)
debs=""
for package in libwssecurity-uh1 libwssecurity-uh-sample-host1 libwssecurity-uh-dev wssecurity-uh-tools; do
  debs="$debs $packages/${package}_${version}_$arch.deb"
done

tarball=$work/bookworm-$arch.tar
if [ ! -s "$tarball" ]; then
  # The archive may be a snapshot whose Release files are past their date, as this
  # machine's apt configuration allows.
  step "a Debian 12 root file system for the testbed ($tarball)" \
    mmdebstrap --variant=apt --arch="$arch" --include=ca-certificates \
    --aptopt='Acquire::Check-Valid-Until "false"' bookworm "$tarball.part"
  mv "$tarball.part" "$tarball"
fi

# The tests' source: the tree as the packages were built from it, without the builds.
source=$work/source/wssecurity-uh-$version
rm -rf "$work/source" "$work/output"
mkdir -p "$source"
tar --exclude=./build --exclude=./.git --exclude=./tests/e2e/node_modules -cf - . | tar -xf - -C "$source"

echo "autopkgtest: debian/tests on$debs (the testbed's output: $work/output)"
if [ "$(id -u)" -ne 0 ]; then
  # A user's own: the unshare runner, in user namespaces (subordinate ids in /etc/subuid).
  # shellcheck disable=SC2086 # one word per package
  exec autopkgtest --apt-upgrade --output-dir "$work/output" $debs "$source/" -- \
    unshare --release bookworm --arch "$arch" --tarball "$tarball"
fi
# As root (the unshare runner maps root's subordinate ids, which root rarely has): the
# chroot runner on the root file system unpacked afresh, with /dev, /proc and /tmp mounted
# in a mount namespace of this run's own, so that nothing of it outlives the run; the
# unpacked tree goes afterwards.
testbed=$(mktemp -d "$work/testbed.XXXXXX")
trap 'rm -rf --one-file-system "$testbed"' EXIT
tar --exclude=./dev -xf "$tarball" -C "$testbed"
mkdir -p "$testbed/dev"
cp /etc/resolv.conf "$testbed/etc/resolv.conf"
status=0
# shellcheck disable=SC2016 # expanded by the namespace's shell
unshare --mount --propagation private -- sh -eu -c '
  testbed=$1 output=$2 source=$3
  shift 3
  mount --bind "$testbed" "$testbed"
  mount --rbind /dev "$testbed/dev"
  mount -t proc proc "$testbed/proc"
  mount -t tmpfs tmpfs "$testbed/tmp"
  autopkgtest --apt-upgrade --output-dir "$output" "$@" "$source/" -- chroot "$testbed"
' autopkgtest "$testbed" "$work/output" "$source" $debs || status=$?
exit $status
