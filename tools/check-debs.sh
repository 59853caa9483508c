#!/bin/sh
# SPDX-License-Identifier: MIT
# The native packages of build/deb (make deb) as an integrator meets them: installs them
# the way the README says, lays out a sample device and adds a user with the tools
# package, builds the example daemon from the development package's examples through
# pkg-config and through the CMake package (no path of this tree), runs it on that
# device, and runs wsuh-host-check on the installed sample host. It installs into /usr:
# meant for a fresh machine or a throwaway container, as root. The packages that make deb
# built are used while no file of the tree is newer; otherwise they are built again first.
set -eu
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "check-debs: run it as root (it installs the packages)" >&2; exit 1; }
arch=$(dpkg --print-architecture)
packages=build/deb/$arch

# The newest .changes of build/deb, if no file of the tree is newer than it.
fresh_build() {
  changes=$(ls -t "$packages"/*.changes 2>/dev/null | head -n 1)
  [ -n "$changes" ] || return 1
  newer=$(find . \( -path ./build -o -path ./.git -o -path ./tests/e2e/node_modules \) -prune -o \
    -type f -newer "$changes" -print | head -n 1)
  [ -z "$newer" ] || { echo "check-debs: $newer is newer than $changes"; return 1; }
}
if fresh_build; then
  echo "check-debs: using the packages make deb built in $packages"
else
  tools/build-debs.sh
fi

. tools/install-steps.sh
# The four packages by name: a glob of *.deb would take the -dbgsym ones too.
version=$(dpkg-parsechangelog -S Version)
debs=""
for package in libwssecurity-uh1 libwssecurity-uh-sample-host1 libwssecurity-uh-dev wssecurity-uh-tools; do
  debs="$debs $(pwd)/$packages/${package}_${version}_$arch.deb"
done
# shellcheck disable=SC2086 # one word per package
step "installing the packages of $packages" \
  env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
  -o Dpkg::Use-Pty=0 $debs

work=$(pwd)/build/deb-check
rm -rf "$work"
mkdir -p "$work"
examples=/usr/share/doc/libwssecurity-uh-dev/examples
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
device=$work/device
step "laying out a sample device with wsuh" wsuh init --device "$device"
echo 'S3cure-pass' >"$work/password"
step "adding alice (Administrator) with wsuh" sh -c \
  "wsuh --device '$device' user add alice --level Administrator --password-stdin <'$work/password'"

step "building $examples/daemon.c through pkg-config" sh -c \
  "cc -o '$work/daemon' $examples/daemon.c \$(pkg-config --cflags --libs wssecurity-uh wssecurity-uh-sample-host)"
step "building $examples through the CMake package" \
  cmake -S "$examples" -B "$work/cmake"
step "building it" cmake --build "$work/cmake"

for daemon in "$work/daemon" "$work/cmake/wsuh-example-daemon"; do
  echo "check-debs: $daemon on the device, as alice:"
  status=0
  sh "$examples/on-device.sh" "$device" "$daemon" alice tds:SystemReboot <"$work/password" || status=$?
  [ $status -eq 0 ] || { echo "check-debs: exit status $status, not 0" >&2; exit 1; }
done
echo "check-debs: wsuh-host-check /usr/lib/$multiarch/libwssecurity-uh-sample-host.so.1:"
WSUH_SAMPLE_HOST_PARAMETERS=$device/etc/wsd/parameters.conf \
  wsuh-host-check "/usr/lib/$multiarch/libwssecurity-uh-sample-host.so.1"
