#!/bin/sh
# SPDX-License-Identifier: MIT
# The ABI guard: compares the libraries of a release build (with debug information) with
# the baseline committed in abi/, which libabigail's abidw made of the released ABI. Any
# difference fails: a record's layout, a function's signature, a function added or
# removed. Only what the public headers declare counts.
# Usage: tools/abi-check.sh BUILD            compare BUILD's libraries with abi/
#        tools/abi-check.sh --update BUILD   write abi/ anew from BUILD (README: "Changing the ABI")
set -eu
cd "$(dirname "$0")/.."
update=false
if [ "${1:-}" = "--update" ]; then update=true; shift; fi
build=${1:?usage: tools/abi-check.sh [--update] BUILD}

# Each library: its file in the build, then the folders of its public headers.
libraries="libwssecurity-uh.so.1:.:include:host
libwssecurity-uh-sample-host.so.1:host/sample:host/sample:host"

# The same reading for both sides: what the exported functions reach, of the types the
# public headers define. The baseline keeps the header file names of its types (abidiff
# tells a public type by them; their lines do not count), no path of the machine that made
# it, and no architecture: it is the 64-bit ABI, the same on x86_64 and arm64.
read_options="--exported-interfaces-only --drop-private-types --no-architecture"

# The public headers include <glib.h>: GLib's types (gint, GHashTable, ...) are part of the
# interface they declare, so a parameter that goes from gint to guint is a change.
glib_headers=$(pkg-config --cflags-only-I glib-2.0 | sed 's/-I//g')

status=0
for entry in $libraries; do
  name=${entry%%:*}
  rest=${entry#*:}
  dir=${rest%%:*}
  headers=${rest#*:}
  library=$build/$name
  [ "$dir" = . ] || library=$build/$dir/$name
  baseline=abi/$name.abi
  [ -e "$library" ] || { echo "abi-check: $library is not built" >&2; exit 1; }
  header_options=""
  for folder in $(echo "$headers" | tr ':' ' ') $glib_headers; do
    header_options="$header_options --headers-dir $folder"
  done
  if $update; then
    # shellcheck disable=SC2086 # one word per option
    abidw $read_options --drop-undefined-syms --short-locs --no-corpus-path --no-comp-dir-path \
      $header_options --out-file "$baseline" "$library"
    # The source files by their place in the tree, whichever checkout built them.
    sed -i "s|path='$(pwd)/|path='|" "$baseline"
    echo "abi-check: wrote $baseline from $library"
    continue
  fi
  report=$(mktemp)
  result=0
  # shellcheck disable=SC2086
  abidiff $read_options --fail-no-debug-info --harmless \
    $(echo "$header_options" | sed 's/--headers-dir/--headers-dir2/g') \
    "$baseline" "$library" >"$report" 2>&1 || result=$?
  if [ "$result" -eq 0 ]; then
    echo "abi-check: $name: the same ABI as $baseline"
  else
    echo "abi-check: $name differs from $baseline (abidiff exit status $result):" >&2
    cat "$report" >&2
    status=1
  fi
  rm -f "$report"
done
if [ "$status" -ne 0 ]; then
  echo "abi-check: an intended change updates the baseline in the same commit (make abi-baseline);" \
    "README.md, \"Changing the ABI\", says when the SONAME and the symbol version move" >&2
fi
exit "$status"
