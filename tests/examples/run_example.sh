#!/bin/sh
# SPDX-License-Identifier: MIT
# The example daemon as an integrator builds it: against a staged install of this build
# (cmake --install into a prefix of its own), once through pkg-config and once through
# the CMake package; then run on a small device tree, one request per case, and once more
# on a machine whose /etc would otherwise show through.
# Usage: run_example.sh BUILD_DIR SOURCE_DIR WORK_DIR CC LIBDIR [CFLAGS]
# $CMAKE names cmake (the one on PATH by default). Exit status 77 (skipped): no private
# mount namespace here to run it in.
set -eu
build=$1 source=$2 work=$3 cc=$4 libdir=$5 cflags=${6:-}
cmake=${CMAKE:-cmake}
rm -rf "$work"
mkdir -p "$work"
log=$work/build.log
step() { echo "run_example: $*"; }
quietly() { "$@" >>"$log" 2>&1 || { cat "$log"; exit 1; }; }

# Where no private mount namespace can be made the test is skipped at once, before the
# install and the builds spend their time.
mkdir -p "$work/probe"
"$source/examples/on-device.sh" "$work/probe" true 2>"$work/err" || {
  status=$?
  [ $status -ne 77 ] || { cat "$work/err" >&2; exit 77; }
}

step "staged install of $build into $work/stage"
prefix=$work/stage/usr
quietly "$cmake" --install "$build" --prefix "$prefix"

step "build through pkg-config"
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
# shellcheck disable=SC2046,SC2086 # pkg-config's and the build's flags are word lists
quietly "$cc" $cflags -o "$work/daemon-pkg-config" "$source/examples/daemon.c" \
  $(pkg-config --cflags --libs wssecurity-uh wssecurity-uh-sample-host)
step "build through the CMake package"
quietly "$cmake" -S "$source/examples" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags"
quietly "$cmake" --build "$work/cmake"

# A device with two users (carol's password holds a ':', so it is stored encoded) and the
# sample device's default policy.
device=$work/device
mkdir -p "$device/etc/ws/security" "$device/usr/etc/defaultfiles" "$device/etc/wsd"
cp "$source/tools/wsuh/device/usr/etc/defaultfiles/access_policy" "$device/usr/etc/defaultfiles/"
cp "$source/tests/data/host/parameters.conf" "$device/etc/wsd/"
printf '#Version 1.0\nalice:S3cure-pass:8\ncarol:c%%3Arol-pass:2\n' >"$device/etc/ws/security/ws_users"

export LD_LIBRARY_PATH="$prefix/$libdir"
failures=0
# expect DAEMON PASSWORD USER OPERATION STATUS LINE...: the exit status, and lines of the
# output. $machine, when set, is a command that on-device.sh runs under (see below).
machine=""
expect() {
  daemon=$1 password=$2 user=$3 operation=$4 wanted=$5
  shift 5
  status=0
  printf '%s\n' "$password" |
    $machine "$source/examples/on-device.sh" "$device" "$daemon" "$user" "$operation" \
      >"$work/out" 2>"$work/err" || status=$?
  if [ $status -eq 77 ] && [ -z "$machine" ]; then cat "$work/err" >&2; exit 77; fi
  missing=""
  for line in "$@"; do grep -qxF "$line" "$work/out" || missing="$missing
  $line"; done
  if [ $status -ne "$wanted" ] || [ -n "$missing" ]; then
    echo "FAILED: $user $operation: exit status $status (wanted $wanted); lines missing:$missing" >&2
    cat "$work/out" "$work/err" >&2
    failures=$((failures + 1))
  else
    echo "ok: $user $operation: exit status $status"
  fi
}
daemon=$work/daemon-pkg-config
expect "$daemon" S3cure-pass alice tds:SystemReboot 0 \
  "host: the URL policy may have changed; re-reading /var/run/wsd/url_policy" \
  "library: 2 users, root password not set" "alice: password accepted" \
  "alice may run tds:SystemReboot"
expect "$daemon" c:rol-pass carol tds:SystemReboot 3 "carol may not run tds:SystemReboot"
expect "$daemon" c:rol-pass carol trt:GetStreamUri 0 "carol may run trt:GetStreamUri"
expect "$daemon" wrong alice tds:SystemReboot 3 "alice: password refused"
expect "$daemon" wrong alice tds:GetSystemDateAndTime 0 \
  "an anonymous caller may run tds:GetSystemDateAndTime"
expect "$daemon" wrong alice tds:GetUsers 3 "an anonymous caller may not run tds:GetUsers"
expect "$work/cmake/wsuh-example-daemon" S3cure-pass alice tds:SystemReboot 0 \
  "alice may run tds:SystemReboot"
# A machine whose /etc has ws/security, with a users file of its own, and no wsd, made so
# in a mount namespace of this test's own (the machine itself is never touched): the
# daemon still meets the tree's users and nothing of the machine's.
on_machine=$work/machine
mkdir -p "$on_machine/upper/ws/security" "$on_machine/work"
printf '#Version 1.0\nmallory:machine-pass:8\n' >"$on_machine/upper/ws/security/ws_users"
cat >"$on_machine/run" <<'EOS'
#!/bin/sh
set -e
layers=$(dirname "$0")
[ ! -e /etc/wsd ] || mknod "$layers/upper/wsd" c 0 0
mount -t overlay wsuh-machine -o "lowerdir=/etc,upperdir=$layers/upper,workdir=$layers/work" /etc
[ -f /etc/ws/security/ws_users ] && [ ! -e /etc/wsd ]
exec "$@"
EOS
chmod +x "$on_machine/run"
as_root=""
[ "$(id -u)" -eq 0 ] || as_root=--map-root-user
machine="unshare --mount --propagation private $as_root -- $on_machine/run"
expect "$daemon" S3cure-pass alice tds:SystemReboot 0 \
  "library: 2 users, root password not set" "alice may run tds:SystemReboot"
expect "$daemon" machine-pass mallory tds:GetUsers 3 "mallory: password refused"
machine=""
if ! printf '#Version 1.0\nmallory:machine-pass:8\n' | cmp -s - "$on_machine/upper/ws/security/ws_users"; then
  echo "FAILED: the daemon wrote to the machine's /etc/ws/security" >&2
  failures=$((failures + 1))
fi

# The library wrote the device's URL policy, in the tree.
if ! grep -q '^users=alice;carol;$\|^users=carol;alice;$' "$device/var/run/wsd/url_policy"; then
  echo "FAILED: the URL policy does not list alice and carol for the streams" >&2
  cat "$device/var/run/wsd/url_policy" >&2
  failures=$((failures + 1))
fi
[ $failures -eq 0 ]
