#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs every libFuzzer target of a fuzz build, seeded from the test fixtures and the kept
# regression inputs, until a time limit or a number of executions, in parallel jobs.
# Usage: tools/run-fuzzers.sh BUILD_DIR [SECONDS [RUNS [JOBS]]]
#   SECONDS  time limit per target (default 60; 0 for none)
#   RUNS     executions per target in all jobs together (default 0: no limit)
#   JOBS     fuzzing processes per target, sharing its corpus (default 1)
# FUZZ_TARGETS in the environment (names, space-separated) runs only those targets.
#
# Each target grows its own corpus in BUILD_DIR/corpus/<target>, kept between runs.
# A crash or leak leaves its input in BUILD_DIR/artifacts/<target>/: fix the fault, then
# keep the input in tests/data/regressions/<target>/, where the normal suite runs it.
set -eu
cd "$(dirname "$0")/.."

build=${1:?usage: tools/run-fuzzers.sh BUILD_DIR [SECONDS [RUNS [JOBS]]]}
seconds=${2:-60}
runs=${3:-0}
jobs=${4:-1}
[ "$jobs" -ge 1 ] || jobs=1
[ "$seconds" -gt 0 ] || [ "$runs" -gt 0 ] || { echo "run-fuzzers: give SECONDS or RUNS" >&2; exit 2; }
data=tests/data
seeds=$build/seeds

# One seed file per account and group name of the nss-wrapper files, and the three
# names that map to levels.
name_seeds() {
  mkdir -p "$seeds/account_mapping"
  cut -d: -f1 "$data/nss/passwd" "$data/nss/group" | sort -u | { cat; printf 'admin\noperator\nviewer\n'; } |
    while read -r name; do printf '%s' "$name" >"$seeds/account_mapping/$name"; done
}

# The users fixtures, as they are and as base64 texts.
base64_seeds() {
  mkdir -p "$seeds/base64"
  for file in "$data"/users/*; do
    cp "$file" "$seeds/base64/$(basename "$file")"
    base64 -w0 "$file" >"$seeds/base64/$(basename "$file").b64"
  done
}

# The policy fixtures as the policy_file target reads its input: each one alone as the
# default file (no current file), and every pair as default NUL current.
policy_file_seeds() {
  mkdir -p "$seeds/policy_file"
  for default in "$data"/policy/*; do
    cp "$default" "$seeds/policy_file/$(basename "$default")"
    for current in "$data"/policy/*; do
      { cat "$default"; printf '\0'; cat "$current"; } \
        >"$seeds/policy_file/$(basename "$default")+$(basename "$current")"
    done
  done
}

wanted() { [ -z "${FUZZ_TARGETS:-}" ] || case " $FUZZ_TARGETS " in *" $1 "*) true ;; *) false ;; esac; }

# run TARGET SEED_DIR... : runs the target's jobs through $launcher (empty, or an env
# command), each with its share of the runs, and adds up their executions.
run() {
  target=$1
  shift
  wanted "$target" || return 0
  corpus=""
  for dir in "$@" "$data/regressions/$target"; do [ -d "$dir" ] && corpus="$corpus $dir"; done
  artifacts=$build/artifacts/$target
  mkdir -p "$build/corpus/$target" "$artifacts"
  rm -f "$artifacts"/fuzz-*.log "$artifacts/failed-jobs"
  limits="-max_total_time=$seconds"
  [ "$runs" -eq 0 ] || limits="$limits -runs=$(((runs + jobs - 1) / jobs))"
  started=$(date +%s)
  job=1
  while [ "$job" -le "$jobs" ]; do
    # shellcheck disable=SC2086 # launcher, limits and corpus are word lists
    { $launcher "$build/tests/fuzz/${target}_fuzzer" $limits -print_final_stats=1 \
        -artifact_prefix="$artifacts/" "$build/corpus/$target" $corpus \
        >"$artifacts/fuzz-$job.log" 2>&1 || echo "$job" >>"$artifacts/failed-jobs"; } &
    job=$((job + 1))
  done
  wait
  executions=0
  for log in "$artifacts"/fuzz-*.log; do
    done_here=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    executions=$((executions + ${done_here:-0}))
  done
  status="ok"
  if [ -f "$artifacts/failed-jobs" ]; then
    status="FAILED (jobs $(tr '\n' ' ' <"$artifacts/failed-jobs")), see $artifacts/fuzz-*.log"
    rm -f "$artifacts/failed-jobs"
    failed=1
  fi
  printf '%-16s %12s executions in %s s, %s job(s): %s\n' "$target" "$executions" \
    "$(($(date +%s) - started))" "$jobs" "$status"
}

rm -rf "$seeds"
name_seeds
base64_seeds
policy_file_seeds
failed=0

launcher=""
run users_file "$data/users"
run base64 "$seeds/base64"
# Every accepted upload writes the policy and the URL policy file: keep its device tree
# in memory when the machine has a tmpfs for it.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then launcher="env TMPDIR=/dev/shm"; fi
run policy_transfer "$data/policy"
run policy_file "$seeds/policy_file"
launcher=""
# The ONVIF host's request path, when the host was built: the envelopes the end-to-end
# tests send (WSUH_E2E_REQUESTS=DIR in tests/e2e/client.mjs keeps them).
[ ! -x "$build/tests/fuzz/onvif_request_fuzzer" ] || run onvif_request "$data/onvif_requests"
nss_wrapper=$(/sbin/ldconfig -p | sed -n 's/^\tlibnss_wrapper\.so.* => //p' | head -n 1)
[ -n "$nss_wrapper" ] || { echo "libnss-wrapper is not installed" >&2; exit 1; }
launcher="env LD_PRELOAD=$nss_wrapper NSS_WRAPPER_PASSWD=$data/nss/passwd NSS_WRAPPER_GROUP=$data/nss/group"
run account_mapping "$seeds/account_mapping"

exit "$failed"
