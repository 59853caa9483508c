#!/bin/sh
# SPDX-License-Identifier: MIT
# Starts a test program where the machine's own device files are out of its reach.
# Usage: tests/support/isolated.sh PROGRAM [ARG...]
#
# As root, PROGRAM runs in a private mount namespace in which the library's directories
# (/etc/ws/security, /usr/etc/defaultfiles, /var/run/wsd) and the sample host's parameter
# store (/etc/wsd) are empty read-only file systems. Where the machine lacks one of them,
# its nearest existing parent is read-only instead, so that nothing can be made there. A
# test whose device paths leave its device tree then finds nothing and writes nothing;
# what it starts inherits the namespace. WSUH_TEST_ISOLATION=namespace tells the program.
#
# Where no mount namespace can be made (not root, or a root whose mount tree cannot be
# made private, as in a chroot whose / is no mount point), PROGRAM runs as it is, with
# WSUH_TEST_ISOLATION=none and WSUH_TEST_ISOLATION_REASON saying why; the device tree's
# own check of the library's paths (tests/support/device_tree.cpp) then keeps the tests
# off those files.
#
# Nothing of its own goes to standard output, which test discovery reads.
set -eu
guarded="/etc/ws/security /usr/etc/defaultfiles /var/run/wsd /etc/wsd"

if [ "${1:-}" != --in-its-own-namespace ]; then
  if [ "$(id -u)" -ne 0 ]; then
    reason="it runs without root"
  elif refusal=$(unshare --mount --propagation private true 2>&1); then
    # Private first: nothing mounted inside propagates back to the machine.
    exec unshare --mount --propagation private -- /bin/sh "$0" --in-its-own-namespace "$@"
  else
    reason="as root, but no private mount namespace can be made here ($(echo "$refusal" | head -n 1))"
  fi
  WSUH_TEST_ISOLATION=none WSUH_TEST_ISOLATION_REASON=$reason exec "$@"
fi
shift

fail() {
  echo "isolated.sh: $*; the test does not run" >&2
  exit 1
}
# Nothing is mounted unless this is a mount namespace of its own, not its starter's.
[ "$(readlink /proc/self/ns/mnt)" != "$(readlink "/proc/$PPID/ns/mnt")" ] ||
  fail "not in a mount namespace of its own"
read_only=" "
for directory in $guarded; do
  if [ -d "$directory" ]; then
    mount -t tmpfs -o ro,nosuid,nodev,mode=0755,size=4k wsuh-test-isolation "$directory" ||
      fail "cannot cover $directory"
    continue
  fi
  parent=$(dirname "$directory")
  while [ ! -e "$parent" ]; do parent=$(dirname "$parent"); done
  parent=$(readlink -f "$parent")
  case $read_only in *" $parent "*) continue ;; esac
  # Recursive, so that the mounts below it stay visible (and keep their own flags).
  { mount --rbind "$parent" "$parent" && mount -o remount,bind,ro "$parent"; } ||
    fail "cannot make $parent read-only"
  read_only="$read_only$parent "
done
WSUH_TEST_ISOLATION=namespace exec "$@"
