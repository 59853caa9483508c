#!/bin/sh
# Installs the Debian packages that building and testing need, when any is missing.
# Usage: tools/install-deps.sh [PACKAGE...]   (extra packages join the base set)
set -eu

packages="cmake g++ make pkg-config libglib2.0-dev dbus-daemon libgtest-dev libbenchmark-dev libnss-wrapper $*"

missing=""
for package in $packages; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing="$missing $package"
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages:$missing" >&2
  echo "Run: sudo apt-get update && sudo apt-get install -y$missing" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends$missing
