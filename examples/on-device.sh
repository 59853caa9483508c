#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs COMMAND as if TREE were the device's file system: in a private mount namespace
# the library's directories (/etc/ws/security, /usr/etc/defaultfiles, /var/run/wsd) and
# the sample host's parameter store (/etc/wsd) are TREE's own, so that a daemon linked
# with the library can be tried on a workstation. Nothing outside the namespace changes;
# what the daemon writes there lands in TREE.
# Usage: examples/on-device.sh TREE COMMAND [ARG...]
# Exit status: COMMAND's, or 77 where no private mount namespace can be made (without
# root it needs unprivileged user namespaces).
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
scratch=$(mktemp -d)
mount -t tmpfs wsuh-on-device "$scratch" || fail "cannot mount a tmpfs on $scratch"
overlaid=" "
for directory in $directories; do
  target=/$directory
  mkdir -p "$tree/$directory"
  # A directory the machine lacks is made in a writable overlay of its nearest existing
  # parent, which the namespace alone sees.
  parent=$target
  while [ ! -e "$parent" ]; do parent=$(dirname "$parent"); done
  if [ "$parent" != "$target" ]; then
    real=$(readlink -f "$parent")
    case $overlaid in
      *" $real "*) ;;
      *)
        layer=$scratch/layer$(echo "$real" | tr / _)
        mkdir -p "$layer/upper" "$layer/work"
        mount -t overlay wsuh-on-device \
          -o "lowerdir=$real,upperdir=$layer/upper,workdir=$layer/work" "$real" ||
          fail "cannot lay an overlay over $real"
        overlaid="$overlaid$real "
        ;;
    esac
    mkdir -p "$target"
  fi
  mount --bind "$tree/$directory" "$target" || fail "cannot bind $tree/$directory to $target"
done
exec "$@"
