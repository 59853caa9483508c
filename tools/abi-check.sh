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
# One collation for the lists compared below, whatever the caller's locale.
export LC_ALL=C
update=false
if [ "${1:-}" = "--update" ]; then update=true; shift; fi
build=${1:?usage: tools/abi-check.sh [--update] BUILD}

# Each library: its file in the build, then the folders of its public headers. The third
# is no library of the release: the public headers' records and constants that no exported
# signature reaches (abi/public-types.c), built below.
probe=abi-public-types
libraries="libwssecurity-uh.so.1:.:include:host:$build/include
libwssecurity-uh-sample-host.so.1:host/sample:host/sample:host
libwssecurity-uh-public-types.so:$probe:include:host:host/sample:$build/include:$build/$probe"

# The same reading for both sides: what the exported functions reach, of the types the
# public headers define. The baseline keeps the header file names of its types (abidiff
# tells a public type by them; their lines do not count), no path of the machine that made
# it, and no architecture: it is the 64-bit ABI, the same on x86_64 and arm64.
read_options="--exported-interfaces-only --drop-private-types --no-architecture"

# The public headers include <glib.h>: GLib's types (gint, GHashTable, ...) are part of the
# interface they declare, so a parameter that goes from gint to guint is a change.
glib_headers=$(pkg-config --cflags-only-I glib-2.0 | sed 's/-I//g')

# The probe: every integer constant that the public headers #define (GLib's own left out,
# and the version numbers, which move with every release) as an enumerator of
# public-constants.h, and abi/public-types.c, which names them and the records in its
# signatures; compiled with debug information, as the release build is.
build_probe() {
  dir=$build/$probe
  cc=$(sed -n 's/^CMAKE_C_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
  # shellcheck disable=SC2046 # the compiler's flags are a word list
  set -- -I include -I host -I host/sample -I "$build/include" $(pkg-config --cflags glib-2.0)
  mkdir -p "$dir"
  printf '#include <wssecurity_uh.h>\n#include <wsd_host.h>\n#include <wsuh_sample_host.h>\n' |
    "$cc" "$@" -dM -E -x c - | sort >"$dir/headers.macros"
  printf '#include <glib.h>\n' | "$cc" "$@" -dM -E -x c - | sort >"$dir/glib.macros"
  {
    echo "/* Written by tools/abi-check.sh from the public headers' macros. */"
    echo "enum wsuh_public_constant {"
    comm -23 "$dir/headers.macros" "$dir/glib.macros" |
      awk '$1 == "#define" && $2 ~ /^(WSSECURITY_UH|WSUH|WSD)_[A-Z0-9_]*$/ && NF > 2 && $3 !~ /^"/ &&
        $2 !~ /_(MAJOR|MINOR|MICRO)_VERSION$/ { print "  ABI_" $2 " = (" $2 ")," }'
    echo "};"
  } >"$dir/public-constants.h"
  "$cc" "$@" -I "$dir" -g -O0 -fPIC -shared -o "$dir/libwssecurity-uh-public-types.so" abi/public-types.c
}
build_probe

status=0
for entry in $libraries; do
  name=${entry%%:*}
  rest=${entry#*:}
  dir=${rest%%:*}
  headers=${rest#*:}
  library=$build/$name
  [ "$dir" = . ] || library=$build/$dir/$name
  baseline=abi/$name.abi
  [ "$dir" != "$probe" ] || baseline=abi/public-types.abi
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
