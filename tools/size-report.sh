#!/bin/sh
# SPDX-License-Identifier: MIT
# The footprint of the library as it ships: installs each configured release build
# stripped, then reports its sections (text, data, bss, in bytes), its file size and the
# shared libraries it needs.
# Usage: tools/size-report.sh PRESET...   (release, release-armhf, release-arm64; each built)
set -eu
cd "$(dirname "$0")/.."

row() { printf '%-14s %-7s %7s %7s %7s %7s  %s\n' "$@"; }

row build machine text data bss file NEEDED
for preset in "$@"; do
  build=build/$preset
  stage=build/size/$preset
  [ -f "$build/CMakeCache.txt" ] || { echo "$preset: not configured (cmake --preset $preset)" >&2; exit 1; }
  rm -rf "$stage"
  cmake --install "$build" --prefix "$PWD/$stage" --strip >/dev/null
  library=$(find "$stage" -name 'libwssecurity-uh.so.*.*.*' -type f)
  # The toolchain's own binutils: they know the target's ELF files.
  strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$build/CMakeCache.txt")
  readelf=$(sed -n 's/^CMAKE_READELF:FILEPATH=//p' "$build/CMakeCache.txt")
  machine=$("$readelf" -h "$library" | sed -n 's/^ *Machine: *//p' |
    sed 's/.*X86-64$/x86_64/; s/^ARM$/armhf/; s/^AArch64$/arm64/')
  needed=$("$readelf" -d "$library" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | paste -sd ' ')
  # shellcheck disable=SC2046 # text, data and bss as three fields
  row "$preset" "$machine" $("${strip%strip}size" -B "$library" | awk 'NR == 2 { print $1, $2, $3 }') \
    "$(stat -c %s "$library")" "$needed"
done
