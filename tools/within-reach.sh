#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a command (as root) so that USER reaches DIR at its own path: the builds' paths
# are absolute (programs, test lists), so the tree cannot move. Where a directory above
# DIR shuts USER out (a clone under /root), the command runs in a private mount namespace
# in which that directory is an empty one open to all, holding DIR alone, bound at its
# path; nothing changes outside the command. Elsewhere the command runs as it is.
# The command starts in the current directory, which is DIR or one inside it.
# Usage: tools/within-reach.sh USER DIR COMMAND [ARG...]
set -eu
user=$1
dir=$(cd "$2" && pwd -P)
shift 2

# The highest directory on the way to DIR that USER cannot pass, or nothing.
blocked=""
path=""
for part in $(echo "$dir" | tr '/' ' '); do
  path="$path/$part"
  if ! setpriv --reuid="$user" --regid="$user" --clear-groups -- test -x "$path"; then
    blocked=$path
    break
  fi
done
[ -n "$blocked" ] || exec "$@"

echo "$(basename "$0" .sh): $user cannot pass $blocked; $dir is bound at its path in a" \
  "mount namespace of the command's own" >&2
held=$(mktemp -d /tmp/within-reach.XXXXXX)
trap 'rmdir "$held"' EXIT
# shellcheck disable=SC2016 # expanded by the inner shell
unshare --mount --propagation private sh -ec '
  dir=$1 blocked=$2 held=$3 here=$4
  shift 4
  mount --bind "$dir" "$held"
  mount -t tmpfs -o mode=0755 within-reach "$blocked"
  mkdir -p "$dir"
  mount --bind "$held" "$dir"
  cd "$here"
  "$@"' within-reach "$dir" "$blocked" "$held" "$(pwd -P)" "$@"
