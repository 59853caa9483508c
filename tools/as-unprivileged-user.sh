#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a command as a user without privileges, as a package build daemon runs a build's
# tests: as root, as USER (made first when missing: a system user without a home or a
# login shell); as anyone else, as that user. The command starts in the current directory
# with HOME set to DIR, made afresh and the user's own, for what it writes (logs); the
# environment is otherwise as it is. Refuses, naming it, a clone that USER cannot read.
# The current directory is the clone's root.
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
chown "$user:" "$home"
home=$(cd "$home" && pwd)
# Where a directory above the clone shuts the user out, the clone is brought within its
# reach for the command alone (tools/within-reach.sh).
# shellcheck disable=SC2016 # expanded by the inner shell
exec "$(dirname "$0")/within-reach.sh" "$user" . sh -ec '
  user=$1 home=$2
  shift 2
  if ! setpriv --reuid="$user" --regid="$user" --init-groups -- test -r . -a -x .; then
    echo "as-unprivileged-user: $user cannot read $(pwd): the clone and its build must be" \
      "readable by other users" >&2
    exit 1
  fi
  HOME=$home exec setpriv --reuid="$user" --regid="$user" --init-groups -- "$@"' \
  as-unprivileged-user "$user" "$home" "$@"
