#!/bin/sh
# SPDX-License-Identifier: MIT
# The library as a Yocto or Buildroot build consumes it: the README's sysroot commands as
# written, which install the release build for ARCH with DESTDIR into a sysroot that holds
# the target's own libraries (copied from the target's packages that Debian's multiarch
# archive installed) and cross-build the example daemon against it twice, through
# pkg-config with PKG_CONFIG_SYSROOT_DIR and through the CMake package with CMAKE_SYSROOT;
# then both run under qemu-user on a device tree. One line per step; the builds' output
# goes to the log in build/sysroot-ARCH.
# Usage: tools/sysroot-check.sh armhf|arm64
set -eu
cd "$(dirname "$0")/.."
arch=${1:?usage: $0 armhf|arm64}
case $arch in
  armhf) triplet=arm-linux-gnueabihf machine=ARM ;;
  arm64) triplet=aarch64-linux-gnu machine=AArch64 ;;
  *) echo "usage: $0 armhf|arm64" >&2; exit 2 ;;
esac
tools/install-cross-deps.sh "$arch"
. tools/install-steps.sh

work=$(pwd)/build/sysroot-$arch
sysroot=$work/sysroot
install_log=$work/build.log
rm -rf "$work"
mkdir -p "$sysroot"

# The target's base: every installed package of the architecture (GLib and what it
# needs, the C library) in a merged-/usr tree, absolute links made relative so that
# nothing leads out of it.
copy_target_packages() {
  mkdir -p "$sysroot/usr/lib" "$sysroot/usr/bin" "$sysroot/usr/sbin"
  for top in lib bin sbin; do ln -s "usr/$top" "$sysroot/$top"; done
  dpkg-query -W -f '${binary:Package} ${db:Status-Status}\n' |
    awk -v arch=":$arch" 'substr($1, length($1) - length(arch) + 1) == arch && $2 == "installed" { print $1 }' |
    xargs dpkg -L | sed 's|^/||' | grep -vxE '\.|lib|bin|sbin|lib32|lib64|usr|usr/lib' | sort -u |
    tar -C / --no-recursion -cf - -T - | tar -C "$sysroot" -xf -
  find "$sysroot" -type l | while read -r link; do
    target=$(readlink "$link")
    case $target in /*) ln -sfnr "$sysroot$target" "$link" ;; esac
  done
}
step "the target's packages into the sysroot $sysroot" copy_target_packages

# The README's commands (Device build, Sysroot builds) as written, from the project's root:
# the release build installed into the sysroot with DESTDIR, the example built through
# pkg-config and through the CMake package. For arm64 the same with that target's names.
readme_commands() {
  awk '/^### Sysroot builds/ { section = 1 } section && /^```sh$/ { block = 1; next }
    block && /^```$/ { exit } block' README.md |
    sed "s/arm-linux-gnueabihf/$triplet/g; s/release-armhf/release-$arch/g"
}
commands=$(readme_commands)
[ -n "$commands" ] || { echo "sysroot-check: no commands under Sysroot builds in README.md" >&2; exit 1; }
rm -rf build/ra build/example build/example-daemon
step "the README's sysroot commands, SYSROOT=$sysroot" env SYSROOT="$sysroot" JOBS="${JOBS:-$(nproc)}" \
  CMAKE_BUILD_PARALLEL_LEVEL="${JOBS:-$(nproc)}" sh -eux -c "$commands"

for daemon in build/example-daemon build/example/wsuh-example-daemon; do
  kind=$(readelf -h "$daemon" | sed -n 's/^ *Machine: *//p')
  needed=$(readelf -d "$daemon" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | paste -sd ' ')
  [ "$kind" = "$machine" ] || { echo "sysroot-check: $daemon is for $kind, not $machine" >&2; exit 1; }
  for library in libwssecurity-uh.so.1 libwssecurity-uh-sample-host.so.1; do
    case " $needed " in
      *" $library "*) ;;
      *) echo "sysroot-check: $daemon needs $needed, not $library" >&2; exit 1 ;;
    esac
  done
  echo "sysroot-check: $daemon: $kind, needs $needed"
done

# Run on a device tree, under qemu-user through binfmt_misc, the libraries the sysroot's.
device=$work/device
mkdir -p "$device/etc/ws/security" "$device/usr/etc/defaultfiles" "$device/etc/wsd"
cp tools/wsuh/device/usr/etc/defaultfiles/access_policy "$device/usr/etc/defaultfiles/"
cp tests/data/host/parameters.conf "$device/etc/wsd/"
printf '#Version 1.0\nalice:S3cure-pass:8\n' >"$device/etc/ws/security/ws_users"
status=0
echo S3cure-pass | LD_LIBRARY_PATH="$sysroot/usr/lib" \
  examples/on-device.sh "$device" build/example/wsuh-example-daemon alice tds:SystemReboot ||
  status=$?
case $status in
  0) echo "sysroot-check: the cross-built example ran on the device tree under qemu-user" ;;
  77) echo "sysroot-check: not run: no private mount namespace here" ;;
  *) echo "sysroot-check: the cross-built example ended with $status" >&2; exit 1 ;;
esac
