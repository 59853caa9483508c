#!/bin/sh
# SPDX-License-Identifier: MIT
# Every native package is reproducible: the tree is built twice with dpkg-buildpackage -b,
# from two source directories of different names and depths, the second 400 days later
# (faketime), in another time zone, umask, locale and job count, and every .deb of the two
# builds (the -dbgsym ones too) must be the same file. A pair that differs is shown with
# diffoscope. The builds leave out the test suite (nocheck), which makes no file of a
# package. Installs what it needs first (as root).
# Usage: tools/reproducible-debs.sh   (the builds and their logs: build/reproducible)
set -eu
cd "$(dirname "$0")/.."
tools/build-debs.sh --deps-only
tools/install-deps.sh faketime diffoscope-minimal
. tools/install-steps.sh
version=$(dpkg-parsechangelog -S Version)
work=$(pwd)/build/reproducible
rm -rf "$work"

# build DIR UMASK COMMAND-PREFIX...: the tree copied to DIR, built there under the prefix.
build() {
  dir=$1 mask=$2
  shift 2
  mkdir -p "$dir"
  tar --exclude=./build --exclude=./.git --exclude=./tests/e2e/node_modules -cf - . | tar -xf - -C "$dir"
  log=$(dirname "$dir")/dpkg-buildpackage.log
  echo "reproducible-debs: building in $dir ($*; umask $mask; its output: $log)"
  if ! (cd "$dir" && umask "$mask" && "$@" dpkg-buildpackage -b -us -uc) >"$log" 2>&1; then
    echo "reproducible-debs: that build failed; the end of $log:" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
}
jobs=${JOBS:-$(nproc)}
first=$work/first/wssecurity-uh-$version
second=$work/second/from/a/deeper/and/longer/source/path/wssecurity-uh-$version
build "$first" 0022 env TZ=UTC LC_ALL=C.UTF-8 DEB_BUILD_OPTIONS="nocheck parallel=$jobs"
build "$second" 0002 faketime -f +400d env TZ=Pacific/Kiritimati LC_ALL=C LANG=C \
  DEB_BUILD_OPTIONS="nocheck parallel=$((jobs > 2 ? 2 : 1))"

status=0
count=0
for deb in "$(dirname "$first")"/*.deb; do
  name=$(basename "$deb")
  other=$(dirname "$second")/$name
  count=$((count + 1))
  if [ ! -f "$other" ]; then
    echo "reproducible-debs: $name: built only the first time" >&2
    status=1
  elif cmp -s "$deb" "$other"; then
    echo "reproducible-debs: $(sha256sum "$deb" | cut -d' ' -f1)  $name: the same in both builds"
  else
    report=$work/$name.diffoscope.txt
    diffoscope --text "$report" "$deb" "$other" >/dev/null 2>&1 || true
    echo "reproducible-debs: $name differs between the builds (diffoscope: $report):" >&2
    head -n 60 "$report" >&2
    status=1
  fi
done
[ "$count" -gt 0 ] || { echo "reproducible-debs: no packages built" >&2; exit 1; }
[ "$(ls "$(dirname "$second")"/*.deb | wc -l)" -eq "$count" ] ||
  { echo "reproducible-debs: the second build made other packages" >&2; status=1; }
[ $status -ne 0 ] || echo "reproducible-debs: all $count packages are the same, bit for bit"
exit $status
