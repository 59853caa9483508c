#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a command as a user without privileges, as a package build daemon runs a build's
# tests: as root, as USER (made first when missing: a system user without a home or a
# login shell); as anyone else, as that user. The command starts in the current directory
# with HOME set to DIR, made afresh and the user's own, for what it writes (logs); the
# environment is otherwise as it is. Refuses, naming it, a clone that USER cannot read.
# Usage: tools/as-unprivileged-user.sh USER DIR COMMAND [ARG...]
set -eu
user=$1
home=$2
shift 2
. "$(dirname "$0")/install-steps.sh"

rm -rf "$home"
mkdir -p "$home"
if [ "$(id -u)" -ne 0 ]; then
  HOME=$(cd "$home" && pwd) exec "$@"
fi
if ! id -u "$user" >/dev/null 2>&1; then
  step "making the user $user, without privileges, for the tests" \
    useradd --system --user-group --no-create-home --home-dir /nonexistent \
    --shell /usr/sbin/nologin "$user"
fi
if ! setpriv --reuid="$user" --regid="$user" --init-groups -- test -r . -a -x .; then
  echo "$(basename "$0" .sh): $user cannot read $(pwd): the clone and its build must be" \
    "readable by other users (a clone under /root is not)" >&2
  exit 1
fi
chown "$user:" "$home"
HOME=$(cd "$home" && pwd) exec setpriv --reuid="$user" --regid="$user" --init-groups -- "$@"
