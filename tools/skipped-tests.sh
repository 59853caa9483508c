#!/bin/sh
# SPDX-License-Identifier: MIT
# The tests a ctest run skipped, each with the reason it gave: ctest's own summary names
# them without one. Reads the JUnit file of `ctest --output-junit FILE`; the reason is the
# line after GoogleTest's "Skipped", or else the last line the test printed.
# Usage: tools/skipped-tests.sh JUNIT_FILE
set -eu
[ -f "${1:?usage: $0 JUNIT_FILE}" ] || exit 0
awk '
  function unescaped(text) {
    gsub(/&lt;/, "<", text); gsub(/&gt;/, ">", text); gsub(/&quot;/, "\"", text)
    gsub(/&apos;/, "\047", text); gsub(/&amp;/, "\\&", text)
    return text
  }
  /<testcase / {
    name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name)
    skipped = $0 ~ /status="notrun"/; output = 0; reason = ""; last = ""; after_skip = 0
    next
  }
  skipped && /<system-out>/ { output = 1; sub(/.*<system-out>/, "") }
  skipped && output {
    line = $0
    if (sub(/<\/system-out>.*/, "", line)) output = 0
    if (after_skip && reason == "") reason = line
    if (line ~ /: Skipped$/) after_skip = 1
    else if (line != "" && line !~ /^\[/) last = line
  }
  skipped && /<\/testcase>/ {
    found[++count] = "  " name ": " unescaped(reason != "" ? reason : last)
    skipped = 0
  }
  END {
    if (count == 0) exit
    print count == 1 ? "1 test was skipped:" : count " tests were skipped:"
    for (i = 1; i <= count; ++i) print found[i]
  }
' "$1"
