#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs COMMAND as if TREE were the device's file system: in a private mount namespace
# the library's directories (/etc/ws/security, /usr/etc/defaultfiles, /var/run/wsd) and
# the sample host's parameter store (/etc/wsd) are TREE's own, so that a daemon linked
# with the library can be tried on a workstation. Nothing outside the namespace changes;
# what the daemon writes there lands in TREE.
# Usage: examples/on-device.sh TREE COMMAND [ARG...]
# Exit status: COMMAND's, or 77 where no private mount namespace can be made (without
# root it needs unprivileged user namespaces) or TREE cannot be laid over the device's
# directories.
set -eu
[ $# -ge 2 ] || { echo "usage: $0 TREE COMMAND [ARG...]" >&2; exit 2; }
tree=$(cd "$1" && pwd)
shift
directories="etc/ws/security usr/etc/defaultfiles var/run/wsd etc/wsd"

if [ "${WSUH_ON_DEVICE_NAMESPACE:-}" != "$tree" ]; then
  as_root=""
  [ "$(id -u)" -eq 0 ] || as_root=--map-root-user
  if ! unshare --mount $as_root true 2>/dev/null; then
    echo "$0: cannot make a private mount namespace here (unshare --mount $as_root)" >&2
    exit 77
  fi
  WSUH_ON_DEVICE_NAMESPACE=$tree exec unshare --mount --propagation private $as_root \
    -- /bin/sh "$0" "$tree" "$@"
fi

fail() { echo "$0: $*" >&2; exit 77; }
identity() { stat -L -c %d:%i "$1"; }
scratch=$(mktemp -d)
mount -t tmpfs wsuh-on-device "$scratch" || fail "cannot mount a tmpfs on $scratch"
# The tree as it is now, reached through a path that no overlay below can cover.
mkdir "$scratch/tree"
mount --bind "$tree" "$scratch/tree" || fail "cannot bind $tree to $scratch/tree"

# The directories the machine lacks are made in writable overlays of their nearest
# existing parents, which the namespace alone sees. Every overlay comes before any bind:
# an overlay laid over /etc after /etc/ws/security was bound would hide that bind, and
# the command would meet the machine's own files. Parents nearer the root come first, so
# that no overlay hides another.
parents=""
identities=""
for directory in $directories; do
  mkdir -p "$tree/$directory"
  identities="$identities $directory=$(identity "$tree/$directory")"
  parent=/$directory
  while [ ! -e "$parent" ]; do parent=$(dirname "$parent"); done
  [ "$parent" = "/$directory" ] || parents="$parents$(readlink -f "$parent")
"
done
for real in $(printf '%s' "$parents" | awk 'NF && !seen[$0]++ { print length($0), $0 }' |
  sort -n | cut -d' ' -f2-); do
  layer=$scratch/layer$(echo "$real" | tr / _)
  mkdir -p "$layer/upper" "$layer/work"
  mount -t overlay wsuh-on-device -o "lowerdir=$real,upperdir=$layer/upper,workdir=$layer/work" \
    "$real" || fail "cannot lay an overlay over $real"
done
for directory in $directories; do
  mkdir -p "/$directory"
  mount --bind "$scratch/tree/$directory" "/$directory" ||
    fail "cannot bind $tree/$directory to /$directory"
done

# Each device directory must now be the tree's own, or the command would read and write
# the machine's files.
for entry in $identities; do
  directory=${entry%%=*}
  [ "$(identity "/$directory")" = "${entry#*=}" ] ||
    fail "/$directory does not show $tree/$directory; $1 not run"
done
exec "$@"
