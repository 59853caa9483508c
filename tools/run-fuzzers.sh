#!/bin/sh
# Runs every libFuzzer target of a fuzz build for a bounded time each, seeded from the
# test fixtures and the kept regression inputs.
# Usage: tools/run-fuzzers.sh BUILD_DIR [SECONDS]   (default 60 s per target)
#
# Each target grows its own corpus in BUILD_DIR/corpus/<target>, kept between runs.
# A crash or leak leaves its input in BUILD_DIR/artifacts/<target>/: fix the fault, then
# keep the input in tests/data/regressions/<target>/, where the normal suite runs it.
set -eu
cd "$(dirname "$0")/.."

build=${1:?usage: tools/run-fuzzers.sh BUILD_DIR [SECONDS]}
seconds=${2:-60}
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

# run TARGET SEED_DIR... : runs the target through $launcher (empty, or an env command).
run() {
  target=$1
  shift
  corpus=""
  for dir in "$@" "$data/regressions/$target"; do [ -d "$dir" ] && corpus="$corpus $dir"; done
  mkdir -p "$build/corpus/$target" "$build/artifacts/$target"
  log=$build/artifacts/$target/fuzz.log
  status=0
  # shellcheck disable=SC2086 # launcher and corpus are word lists
  $launcher "$build/tests/fuzz/${target}_fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$target/" "$build/corpus/$target" $corpus >"$log" 2>&1 || status=$?
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  printf '%-16s %12s executions in %s s%s\n' "$target" "${executions:-?}" "$seconds" \
    "$([ "$status" -eq 0 ] || echo "  FAILED, see $log")"
  [ "$status" -eq 0 ] || failed=1
}

rm -rf "$seeds"
name_seeds
base64_seeds
failed=0

launcher=""
run users_file "$data/users"
run base64 "$seeds/base64"
# Every accepted upload writes the policy and the URL policy file: keep its device tree
# in memory when the machine has a tmpfs for it.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then launcher="env TMPDIR=/dev/shm"; fi
run policy_transfer "$data/policy"
launcher=""
# The ONVIF host's request path, when the host was built: the envelopes the end-to-end
# tests send (WSUH_E2E_REQUESTS=DIR in tests/e2e/client.mjs keeps them).
[ ! -x "$build/tests/fuzz/onvif_request_fuzzer" ] || run onvif_request "$data/onvif_requests"
nss_wrapper=$(/sbin/ldconfig -p | sed -n 's/^\tlibnss_wrapper\.so.* => //p' | head -n 1)
[ -n "$nss_wrapper" ] || { echo "libnss-wrapper is not installed" >&2; exit 1; }
launcher="env LD_PRELOAD=$nss_wrapper NSS_WRAPPER_PASSWD=$data/nss/passwd NSS_WRAPPER_GROUP=$data/nss/group"
run account_mapping "$seeds/account_mapping"

exit "$failed"
