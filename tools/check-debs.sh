#!/bin/sh
# SPDX-License-Identifier: MIT
# The native packages of build/deb (make deb) as an integrator meets them: installs them,
# lays out a sample device and adds a user with the tools package, builds the example
# daemon from the development package's examples through pkg-config and through the
# CMake package (no path of this tree), runs it on that device, and runs wsuh-host-check
# on the installed sample host. It installs into /usr: meant for a fresh machine
# (/work/shared/tools/fresh-machine.sh PROJECT "make deb-check"), as root.
set -eu
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "check-debs: run it as root (it installs the packages)" >&2; exit 1; }
arch=$(dpkg --print-architecture)
. tools/install-steps.sh
step "installing the packages of build/deb/$arch" \
  env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
  -o Dpkg::Use-Pty=0 "$(pwd)"/build/deb/"$arch"/*.deb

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
