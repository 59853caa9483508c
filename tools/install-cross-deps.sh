#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs what cross-building for an ARM device and running the tests under qemu-user
# need, when any of it is missing: the target architecture in dpkg, Debian's cross
# compiler, qemu-user-static with its binfmt handler, and the target's GLib, json-glib (the
# sandbox's JSON), GoogleTest, libnss-wrapper and C++ runtime from Debian's multiarch
# archive.
# Usage: tools/install-cross-deps.sh armhf|arm64
set -eu

arch=${1:-}
case $arch in
  armhf) triplet=arm-linux-gnueabihf qemu=arm ;;
  arm64) triplet=aarch64-linux-gnu qemu=aarch64 ;;
  *) echo "usage: $0 armhf|arm64" >&2; exit 2 ;;
esac

host_packages="cmake make pkg-config g++-$triplet qemu-user-static dbus-daemon"
target_packages="libglib2.0-dev libjson-glib-dev libgtest-dev libnss-wrapper libstdc++6"

# installed PACKAGE ARCH: its instance for ARCH (or its one for all) is installed. With
# several architectures, dpkg-query answers once per instance.
installed() {
  dpkg-query -W -f='${db:Status-Status} ${Architecture}\n' "$1" 2>/dev/null |
    grep -qxE "installed ($2|all)"
}
native=$(dpkg --print-architecture)
missing_host=""
for package in $host_packages; do
  installed "$package" "$native" || missing_host="$missing_host $package"
done
missing_target=""
for package in $target_packages; do
  installed "$package" "$arch" || missing_target="$missing_target $package:$arch"
done
missing=$missing_host$missing_target
arch_known=yes
dpkg --print-foreign-architectures | grep -qx "$arch" || arch_known=no

# Tests start programs of the build (the distribution service, the sandbox command) as
# well as being started by ctest: the kernel needs qemu registered for the target's ELF
# files, which Debian's package leaves to systemd-binfmt or binfmt-support.
binfmt=/proc/sys/fs/binfmt_misc
handler_missing() { [ ! -e "$binfmt/qemu-$qemu" ]; }

if [ -z "$missing" ] && [ $arch_known = yes ] && ! handler_missing; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  [ -n "$missing" ] && echo "Missing for $arch:$missing" >&2
  [ $arch_known = no ] && echo "dpkg does not know the architecture $arch yet" >&2
  handler_missing && echo "qemu-$qemu is not registered with binfmt_misc" >&2
  echo "Run as root: $0 $arch" >&2
  exit 1
fi

. "$(dirname "$0")/install-steps.sh"
if [ $arch_known = no ] || [ -n "$missing" ]; then
  [ $arch_known = no ] && package_step "adding the architecture $arch to dpkg" dpkg --add-architecture "$arch"
  apt_update
fi
# shellcheck disable=SC2086 # one word per package
[ -z "$missing_host" ] || apt_install $missing_host

# Registered before the target's libraries arrive, so that their own set-up programs
# (GLib's module cache) run too.
if handler_missing; then
  [ -e "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null || true
fi
if handler_missing; then
  conf=/usr/lib/binfmt.d/qemu-$qemu.conf
  if [ -w "$binfmt/register" ] && [ -f "$conf" ]; then
    grep -v '^#' "$conf" >"$binfmt/register"
  else
    echo "warning: cannot register qemu-$qemu with binfmt_misc here: tests that start" >&2
    echo "programs of the build will fail with 'Exec format error' (see README, Device build)" >&2
  fi
fi

# shellcheck disable=SC2086 # one word per package
[ -z "$missing_target" ] || apt_install $missing_target
