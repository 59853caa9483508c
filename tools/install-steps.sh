# SPDX-License-Identifier: MIT
# Sourced by the install scripts: each step is one line on standard output, and what apt
# and dpkg print goes to one log, shown only when a step fails.
# WSUH_INSTALL_LOG names the log (build/install.log in the project by default).
install_log=${WSUH_INSTALL_LOG:-$(cd "$(dirname "$0")/.." && pwd)/build/install.log}

# step TEXT COMMAND...: prints "NAME: TEXT" and runs COMMAND into the log.
step() {
  echo "$(basename "$0" .sh): $1"
  shift
  mkdir -p "$(dirname "$install_log")"
  if ! "$@" >>"$install_log" 2>&1 </dev/null; then
    echo "$(basename "$0" .sh): that failed; the end of $install_log:" >&2
    tail -n 25 "$install_log" >&2
    exit 1
  fi
}

# apt_install PACKAGE...: installs them, quietly and without recommended packages.
apt_install() {
  step "installing $* (apt's and dpkg's output: $install_log)" \
    env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    -o DPkg::Lock::Timeout=600 -o Dpkg::Use-Pty=0 "$@"
}

apt_update() { step "updating the package lists" env DEBIAN_FRONTEND=noninteractive apt-get update; }
