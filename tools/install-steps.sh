# SPDX-License-Identifier: MIT
# Sourced by the install scripts: each step is one line on standard output, and what apt
# and dpkg print goes to one log, shown only when a step fails.
# WSUH_INSTALL_LOG names the log (build/install.log in the project by default).
install_log=${WSUH_INSTALL_LOG:-$(cd "$(dirname "$0")/.." && pwd)/build/install.log}
# How long a step of apt or dpkg waits for another one (an install in another terminal,
# unattended-upgrades) to let go of its lock, in seconds.
lock_wait=${WSUH_LOCK_WAIT:-600}

# step TEXT COMMAND...: prints "NAME: TEXT" and runs COMMAND into the log.
step() {
  echo "$(basename "$0" .sh): $1"
  shift
  mkdir -p "$(dirname "$install_log")"
  if ! "$@" >>"$install_log" 2>&1 </dev/null; then
    step_failed
  fi
}

step_failed() {
  echo "$(basename "$0" .sh): that failed; the end of $install_log:" >&2
  tail -n 25 "$install_log" >&2
  exit 1
}

# package_step TEXT COMMAND...: a step of apt or dpkg that waits for another one's lock.
# apt-get install and build-dep wait for dpkg's lock themselves (DPkg::Lock::Timeout);
# apt-get update's lock on the package lists, and dpkg's own commands, do not wait, so a
# run that failed on a lock held by another is tried again, every few seconds, until
# lock_wait has passed.
package_step() {
  echo "$(basename "$0" .sh): $1"
  shift
  mkdir -p "$(dirname "$install_log")"
  started=$(date +%s)
  told=no
  while :; do
    before=$(cat "$install_log" 2>/dev/null | wc -l)
    "$@" >>"$install_log" 2>&1 </dev/null && return 0
    tail -n "+$((before + 1))" "$install_log" |
      grep -qE 'Could not get lock|[Ll]ocked by another process|is another process using it' || step_failed
    [ $(($(date +%s) - started)) -lt "$lock_wait" ] || step_failed
    if [ $told = no ]; then
      echo "$(basename "$0" .sh): another apt or dpkg holds its lock; waiting up to $lock_wait s"
      told=yes
    fi
    sleep 3
  done
}

# apt_install PACKAGE...: installs them, quietly and without recommended packages.
apt_install() {
  package_step "installing $* (apt's and dpkg's output: $install_log)" \
    env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    -o DPkg::Lock::Timeout="$lock_wait" -o Dpkg::Use-Pty=0 "$@"
}

apt_update() {
  package_step "updating the package lists" env DEBIAN_FRONTEND=noninteractive apt-get update
}
