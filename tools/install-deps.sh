#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the Debian packages that building and testing need, when any is missing.
# Usage: tools/install-deps.sh [PACKAGE...]   (extra packages join the base set)
#        tools/install-deps.sh --missing [PACKAGE...]   names the missing ones, installs none
set -eu
report_only=no
if [ "${1:-}" = --missing ]; then report_only=yes; shift; fi

packages="cmake g++ make pkg-config libglib2.0-dev libjson-glib-dev dbus-daemon libgtest-dev libbenchmark-dev libnss-wrapper $*"

# The build machine's own instance counts: with the device architectures added
# (tools/install-cross-deps.sh), dpkg-query answers once per instance.
native=$(dpkg --print-architecture)
missing=""
for package in $packages; do
  dpkg-query -W -f='${db:Status-Status} ${Architecture}\n' "$package" 2>/dev/null |
    grep -qxE "installed ($native|all)" || missing="$missing $package"
done
if [ $report_only = yes ]; then
  echo "${missing# }"
  exit 0
fi
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages:$missing" >&2
  echo "Install them as root: apt-get update && apt-get install -y$missing" >&2
  exit 1
fi
. "$(dirname "$0")/install-steps.sh"
apt_update
# shellcheck disable=SC2086 # one word per package
apt_install $missing
