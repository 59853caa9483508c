#!/bin/sh
# SPDX-License-Identifier: MIT
# The source that Debian main takes: the tree repacked without what debian/copyright's
# Files-Excluded names (ONVIF's documents, which forbid modification), as
# wssecurity-uh_VERSION+dfsg.orig.tar.xz (mk-origtargz), then built from it as Debian
# builds a repacked upstream: a 3.0 (quilt) source package of version VERSION+dfsg-1 and
# its binary packages, with the test suite on (the tests that read ONVIF's documents skip,
# saying why), and lintian on both. Installs what it needs first (as root).
# Usage: tools/source-dfsg.sh   (everything in build/dfsg)
set -eu
cd "$(dirname "$0")/.."
tools/build-debs.sh --deps-only
tools/install-deps.sh devscripts xz-utils
version=$(dpkg-parsechangelog -S Version)
date=$(dpkg-parsechangelog -S Date)
epoch=$(dpkg-parsechangelog -S Timestamp)
work=$(pwd)/build/dfsg
rm -rf "$work"
mkdir -p "$work"

# The upstream tarball of the tree, as a release makes it (names in order, the
# changelog's date), then repacked.
upstream=$work/wssecurity-uh-$version.tar.xz
tar --exclude=./build --exclude=./.git --exclude=./tests/e2e/node_modules --sort=name \
  --mtime="@$epoch" --owner=0 --group=0 --numeric-owner --transform "s|^\\.|wssecurity-uh-$version|" \
  -cJf "$upstream" .
echo "source-dfsg: mk-origtargz --repack-suffix +dfsg, leaving out debian/copyright's Files-Excluded"
mk-origtargz --package wssecurity-uh --version "$version" --repack-suffix +dfsg --compression xz \
  --copyright-file debian/copyright --directory "$work" "$upstream"
orig=$work/wssecurity-uh_$version+dfsg.orig.tar.xz
[ -f "$orig" ] || { echo "source-dfsg: mk-origtargz made no $orig" >&2; exit 1; }
if tar -tJf "$orig" | grep -q '/tools/sample-policy/onvif/'; then
  echo "source-dfsg: $orig still holds tools/sample-policy/onvif" >&2
  exit 1
fi
echo "source-dfsg: $orig: $(tar -tJf "$orig" | wc -l) entries, none of tools/sample-policy/onvif"

# The repacked source, packaged as a distribution packages a repacked upstream: format
# 3.0 (quilt), a changelog of its own that starts at VERSION+dfsg-1, the native tree's
# packaging otherwise, and a copyright file without the paragraph of the files it lacks.
tree=$work/wssecurity-uh-$version+dfsg
mkdir -p "$tree"
tar -xJf "$orig" -C "$tree" --strip-components=1
echo "3.0 (quilt)" >"$tree/debian/source/format"
{
  echo "wssecurity-uh ($version+dfsg-1) unstable; urgency=medium"
  echo
  echo "  * Upstream release $version, repacked without ONVIF's documents, WSDLs"
  echo "    and schemas (debian/copyright, Files-Excluded)."
  echo
  echo " -- $(dpkg-parsechangelog -S Maintainer)  $date"
} >"$tree/debian/changelog"
awk '/^Files: tools\/sample-policy\/onvif\// { skip = 1 } skip && /^$/ { skip = 0; next } !skip' \
  debian/copyright >"$tree/debian/copyright"
# Not in Debian yet: its first upload has no bug (an ITP) of its own to close.
for package in $(sed -n 's/^Package: //p' debian/control); do
  printf '# Not in Debian yet: no ITP bug for the first upload to close.\n%s: initial-upload-closes-no-bugs\n' \
    "$package" >>"$tree/debian/$package.lintian-overrides"
done

log=$work/dpkg-buildpackage.log
DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-} parallel=${JOBS:-$(nproc)}"
export DEB_BUILD_OPTIONS
echo "source-dfsg: dpkg-buildpackage (source and binaries, DEB_BUILD_OPTIONS='$DEB_BUILD_OPTIONS'; its output: $log)"
if ! (cd "$tree" && dpkg-buildpackage -us -uc) >"$log" 2>&1; then
  echo "source-dfsg: dpkg-buildpackage failed; the end of $log:" >&2
  tail -n 60 "$log" >&2
  exit 1
fi
grep -E '^[0-9]+% tests passed' "$log" || true
# What skipped for want of ONVIF's documents, and why.
grep -E "ONVIF's documents are not in this source" "$log" | sed 's/^[0-9]*: /source-dfsg: skipped: /' | sort -u || true
changes=$(ls "$work"/*.changes)
echo "source-dfsg: lintian $changes"
lintian --pedantic --info --fail-on error,warning --tag-display-limit 0 "$changes"
for file in "$work"/*.dsc "$work"/*.orig.tar.xz "$work"/*.debian.tar.xz "$work"/*.deb; do
  echo "source-dfsg: built $file"
done
