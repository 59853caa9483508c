#!/bin/sh
# SPDX-License-Identifier: MIT
# A tool's manual page against the tool: the options the page gives (in OPTIONS, and in
# COMMANDS for wsuh) are those the tool's help names, short forms included; the NAME line
# names wsuh, so that man -k wsuh lists every tool; and no example of the page loses a line
# continuation to scdoc (a backslash at the end of a line in a literal block is scdoc's
# escape of the line break; the page must write \\).
# Usage: man_options.sh PAGE.scd PROGRAM
set -eu
page=$1 program=$2
name=$(basename "$page" .1.scd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAILED: $name: $*" >&2; failures=$((failures + 1)); }

# The page's sections by heading: section NAME prints that section's lines.
section() { awk -v want="# $1" '/^# / { inside = ($0 == want); next } inside' "$page"; }

# Options of the page: the terms (lines not indented) of OPTIONS and COMMANDS.
{ section OPTIONS; section COMMANDS; } | grep -v "$(printf '^\t')" >"$work/terms" || true
# Long options as --name, short ones as -x.
options_in() { grep -oE -- '(^|[^a-zA-Z0-9-])--?[a-zA-Z0-9][a-zA-Z0-9-]*' "$1" | sed 's/^[^-]*//' |
  grep -vxE -- '-h|--help|-[0-9].*' | sort -u; }
options_in "$work/terms" >"$work/page.options"

# The program's help: --help, and for wsuh each command's own (wsuh help COMMAND).
status=0
"$program" --help >"$work/help" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "--help exits with $status"
if [ "$name" = wsuh ]; then
  commands=$(awk '/^Commands:/ { inside = 1; next } /^$/ { inside = 0 } inside {
      line = ""; for (i = 1; i <= NF && $i ~ /^[a-z-]+$/; ++i) line = line (line ? " " : "") $i; print line }' "$work/help")
  [ -n "$commands" ] || fail "wsuh --help lists no commands"
  echo "$commands" | while read -r command; do
    # shellcheck disable=SC2086 # a command is one or two words
    "$program" help $command >>"$work/help" 2>&1 || echo "$command" >>"$work/no-help"
  done
fi
# Shown as -a, --address=ADDRESS (GOption) or --device DIR: options only where one starts
# a word.
grep -oE -- '(^|[ ,[(|])--?[a-zA-Z][a-zA-Z0-9-]*' "$work/help" | sed 's/^[^-]*//' |
  grep -vxE -- '-h|--help' | sort -u >"$work/help.options"

if ! diff -u "$work/help.options" "$work/page.options" >"$work/diff"; then
  fail "the options of $program's help (-) and of $page (+) differ:
$(sed -n 's/^\([-+]-\)/  \1/p' "$work/diff")"
fi

grep -A2 '^# NAME' "$page" | grep -q 'wsuh' || fail "the NAME line does not name wsuh (man -k wsuh misses it)"

awk '/^```/ { literal = !literal; next } literal && /[^\\]\\$/ { print FILENAME ":" NR ": " $0 }' "$page" >"$work/lost"
[ ! -s "$work/lost" ] || fail "a line continuation that scdoc drops (write \\\\):
$(cat "$work/lost")"

[ "$failures" -eq 0 ] && echo "$name: $(wc -l <"$work/page.options") options, the page's and the program's alike"
[ "$failures" -eq 0 ]
