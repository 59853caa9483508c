#!/bin/sh
# SPDX-License-Identifier: MIT
# The packages ship the release build: the libraries of build/deb/ARCH (make deb), read
# with nm from their -dbgsym packages' symbol tables, hold the same functions as the
# release preset's and the same .text, and neither holds a test hook. The development
# build keeps the hooks (wsuh::set_device_root, wsuh::set_exchange_bound_ms) and every
# unused function; --gc-sections and MinSizeRel drop them.
# Usage: tools/deb-library-check.sh [ARCH]   (builds the release preset of ARCH first)
set -eu
cd "$(dirname "$0")/.."
native=$(dpkg --print-architecture)
arch=${1:-$native}
case $arch in
  "$native") preset=release ;;
  armhf | arm64) preset=release-$arch ;;
  *) echo "deb-library-check: no release preset for $arch" >&2; exit 1 ;;
esac
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "${JOBS:-$(nproc)}" >/dev/null
nm=$(sed -n 's/^CMAKE_NM:FILEPATH=//p' "build/$preset/CMakeCache.txt")
size=${nm%nm}size

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The functions a library defines, by name, and its .text size.
functions() { "$nm" --defined-only -C "$1" | awk '$2 ~ /^[tTwW]$/ { $1 = ""; $2 = ""; print }' | sort; }
text_size() { "$size" -A "$1" | awk '$1 == ".text" { print $2 }'; }

# The libraries' file names carry the project's version.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "build/$preset/CMakeCache.txt")
status=0
for entry in libwssecurity-uh1:libwssecurity-uh.so.$version:. \
  libwssecurity-uh-sample-host1:libwssecurity-uh-sample-host.so.$version:host/sample; do
  package=${entry%%:*}
  rest=${entry#*:}
  file=${rest%%:*}
  release=build/$preset/${rest#*:}/$file
  for deb in "build/deb/$arch/${package}_"*".deb" "build/deb/$arch/${package}-dbgsym_"*".deb"; do
    dpkg-deb -x "$deb" "$work/$package"
  done
  shipped=$(find "$work/$package/usr/lib" -name "$file" -type f)
  # Nothing compared is no check: a library missing on either side fails.
  if [ -z "$shipped" ] || [ ! -f "$release" ]; then
    echo "deb-library-check: $file is missing from $package or from build/$preset" >&2
    status=1
    continue
  fi
  # The stripped library's symbol table went to its debug file, found by its build ID.
  build_id=$(readelf -n "$shipped" | sed -n 's/.*Build ID: //p')
  debug=$work/$package/usr/lib/debug/.build-id/$(echo "$build_id" | cut -c1-2)/$(echo "$build_id" | cut -c3-).debug
  functions "$debug" >"$work/$package.deb"
  functions "$release" >"$work/$package.release"
  hooks=$(grep -E 'set_device_root|set_exchange_bound_ms' "$work/$package.deb" || true)
  if [ -n "$hooks" ]; then
    echo "deb-library-check: $shipped holds test hooks:" $hooks >&2
    status=1
  fi
  if ! diff -u "$work/$package.release" "$work/$package.deb" >"$work/$package.diff"; then
    echo "deb-library-check: $file of $package and of build/$preset define different functions:" >&2
    cat "$work/$package.diff" >&2
    status=1
  fi
  deb_text=$(text_size "$shipped")
  release_text=$(text_size "$release")
  if [ "$deb_text" != "$release_text" ]; then
    echo "deb-library-check: $file: .text $deb_text bytes in $package, $release_text in build/$preset" >&2
    status=1
  fi
  [ $status -ne 0 ] ||
    echo "deb-library-check: $file of $package is build/$preset's: $(wc -l <"$work/$package.deb") functions, .text $deb_text bytes, no test hooks"
done
exit $status
