#!/bin/sh
# SPDX-License-Identifier: MIT
# make lint: clang-tidy (the checks of .clang-tidy) and cppcheck over the library, the sample
# host and the tools; any finding fails. The compile commands come from the lint preset's
# configuration (build/lint); nothing is compiled.
# Usage: tools/lint.sh [JOBS]
set -eu
cd "$(dirname "$0")/.."
jobs=${1:-$(nproc)}
root=$(pwd)
# What ships and what integrators run; the tests and benchmarks are not linted.
sources="common distribution host policy url_policy users tools"
files=$(git ls-files $(for dir in $sources; do printf '%s/*.c %s/*.cpp ' "$dir" "$dir"; done))
# shellcheck disable=SC2086 # one word per file
count=$(echo $files | wc -w)

echo "lint: clang-tidy on $count files"
pattern=$(echo "$sources" | tr ' ' '|')
run-clang-tidy -quiet -j "$jobs" -p build/lint \
  -header-filter "^$root/($pattern|include)/" "^$root/($pattern)/.*\.(c|cpp)$" \
  >build/lint/clang-tidy.log 2>&1 || {
  sed 's/\x1b\[[0-9;]*m//g' build/lint/clang-tidy.log | grep -E '(warning|error):' | sed "s|$root/||" | sort -u >&2
  echo "lint: clang-tidy found the above (its whole output: build/lint/clang-tidy.log)" >&2
  exit 1
}

echo "lint: cppcheck on $count files"
# Without the system's headers (cppcheck's advice): its gtk and posix libraries describe
# GLib and POSIX. __CPPCHECK__ is named so that common/log.h gives it the logging macros in
# a form it can expand; cppcheck defines it only for configurations of its own.
# shellcheck disable=SC2086
cppcheck -j "$jobs" -q --std=c++20 --library=gtk --library=posix \
  -I include -I host -I host/sample -I . -D__CPPCHECK__ -DWSSECURITY_UH_BUILDING -D__GNUC__ \
  --enable=warning,performance,portability --inline-suppr --suppress=missingIncludeSystem \
  --error-exitcode=1 --template='{file}:{line}: {severity}: {message} [{id}]' $files
echo "lint: clean"
