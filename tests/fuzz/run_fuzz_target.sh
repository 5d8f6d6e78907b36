#!/usr/bin/env bash
# Runs one fuzz target from its seed corpus and fails on any finding.
#
#   run_fuzz_target.sh TARGET SEED_CORPUS WORKDIR [libFuzzer options...]
#
# WORKDIR is made afresh: what the run adds to the corpus goes to WORKDIR/corpus (the seeds in
# the repository are only read), a finding's input to WORKDIR/ as crash-*, leak-* or timeout-*.
# An input that runs longer than 25 s is a finding too (a hang).
set -uo pipefail
[ $# -ge 3 ] || { echo "usage: $0 TARGET SEED_CORPUS WORKDIR [libFuzzer options...]" >&2; exit 2; }
target="$1" seeds="$2" workdir="$3"
shift 3
[ -x "$target" ] || { echo "run_fuzz_target: no fuzz target at $target" >&2; exit 1; }
[ -d "$seeds" ] || { echo "run_fuzz_target: no seed corpus at $seeds" >&2; exit 1; }
rm -rf "$workdir" && mkdir -p "$workdir/corpus" || exit 1
# Absolute paths: each target works in a temporary directory of its own once it has started.
seeds="$(cd "$seeds" && pwd)" workdir="$(cd "$workdir" && pwd)"

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=0:halt_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
"$target" -timeout=25 -print_final_stats=1 -artifact_prefix="$workdir/" "$@" \
    "$workdir/corpus" "$seeds"
status=$?
shopt -s nullglob
findings=("$workdir"/crash-* "$workdir"/leak-* "$workdir"/timeout-* "$workdir"/oom-*)
if [ $status -ne 0 ] || [ ${#findings[@]} -gt 0 ]; then
    echo "run_fuzz_target: $(basename "$target") found a fault (status $status): ${findings[*]}" >&2
    exit 1
fi
echo "run_fuzz_target: $(basename "$target") passed"
