#!/bin/sh
# SPDX-License-Identifier: MIT
# hardening-check (devscripts) on what ships: the release build's libraries (build/release)
# and every library and program the native packages install (build/deb/ARCH, make deb).
# Any item it reports missing fails; "unknown" (nothing to protect was found, as for
# stack-clash probes in functions with small frames) does not.
#
# One item is read from the objects instead: control-flow protection. Debian 12's C
# library is built without CET, so its crti.o and crtn.o carry no IBT/SHSTK note and the
# linker drops the note from every program and library linked with them, whatever they were
# compiled with: hardening-check says "no" for all of Debian's own binaries too. What it
# would see is checked where it is: every object of both builds carries the note
# (-fcf-protection).
# Usage: tools/hardening-check.sh   (after make release and make deb)
set -eu
cd "$(dirname "$0")/.."
arch=$(dpkg --print-architecture)
tools/install-deps.sh devscripts
status=0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for deb in build/deb/"$arch"/*.deb; do
  case $deb in *-dbgsym_*) continue ;; esac
  dpkg-deb -x "$deb" "$work"
done
files=$(find build/release -name 'lib*.so.*.*.*' -type f | sort)
# Programs: those on the path and the helpers that programs start (userdist-sim).
programs=$(find "$work" -type f \( -path '*/bin/*' -o -path '*/libexec/*' \) | sort)
[ -n "$programs" ] || { echo "hardening-check: no programs in build/deb/$arch (make deb first)" >&2; exit 1; }
files="$files $programs $(find "$work" -type f -name 'lib*.so.*' | sort)"

options=""
if [ "$arch" = amd64 ]; then
  options=--nocfprotection
  # Not what the example's tests build against the installed files as a user would, with
  # the user's own flags: none of it is part of the packages.
  objects=$(find build/release build/deb/"$arch"/*/obj-* -name '*.o' -type f -not -path '*/tests/examples/*')
  missing=""
  for object in $objects; do
    readelf -n "$object" | grep -q 'x86 feature: IBT, SHSTK' || missing="$missing $object"
  done
  if [ -n "$missing" ]; then
    echo "hardening-check: objects without control-flow protection (IBT, SHSTK):$missing" >&2
    status=1
  else
    echo "hardening-check: control-flow protection (IBT, SHSTK) in all $(echo "$objects" | wc -l) objects of build/release and the package build"
  fi
fi
# shellcheck disable=SC2086 # one word per file
if ! hardening-check $options $files >"$work/report" 2>&1; then status=1; fi
sed "s|$work||" "$work/report"
[ $status -eq 0 ] && echo "hardening-check: every item it can see is there, in $(echo $files | wc -w) files"
exit $status
