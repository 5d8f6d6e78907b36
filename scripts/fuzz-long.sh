#!/usr/bin/env bash
# The long fuzz run (docs/reliability.md): every fuzz target at once, one process each, for its
# number of inputs (15 million in all by default; FUZZ_SCALE=2 doubles every count), then one
# table row per target. Fails when any target finds a fault; its input is under build/fuzz-long/.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset fuzz
cmake --build --preset fuzz -j "$(nproc)"

scale="${FUZZ_SCALE:-1}"
out=build/fuzz-long
rm -rf "$out" && mkdir -p "$out"

# target, inputs, longest input
targets=(
    "dispatcher 5000000 4096"
    "snapshot 2000000 1024"
    "eventlog 1000000 4200"
    "registry 2000000 512"
    "version 5000000 19"
)

run() {
    local name=$1 runs=$2 max_len=$3 start end status=0
    start=$(date +%s)
    bash tests/fuzz/run_fuzz_target.sh "build/fuzz/tests/fuzz/${name}_fuzz" \
        "tests/fuzz/corpus/$name" "$out/$name" -runs="$runs" -max_len="$max_len" \
        -seed=20261222 >"$out/$name.log" 2>&1 || status=$?
    end=$(date +%s)
    echo "$status $((end - start))" >"$out/$name.result"
}

for entry in "${targets[@]}"; do
    read -r name runs max_len <<<"$entry"
    run "$name" $((runs * scale)) "$max_len" &
done
wait

status=0
echo "| target | executions | time (s) | exec/s | findings |"
echo "|---|---:|---:|---:|---:|"
for entry in "${targets[@]}"; do
    read -r name _ _ <<<"$entry"
    read -r result seconds <"$out/$name.result"
    executions=$(awk '/stat::number_of_executed_units/ {print $2}' "$out/$name.log")
    speed=$(awk '/stat::average_exec_per_sec/ {print $2}' "$out/$name.log")
    findings=$(find "$out/$name" -maxdepth 1 -name 'crash-*' -o -maxdepth 1 -name 'leak-*' \
        -o -maxdepth 1 -name 'timeout-*' -o -maxdepth 1 -name 'oom-*' | wc -l)
    echo "| $name | ${executions:-0} | $seconds | ${speed:-0} | $findings |"
    [ "$result" = 0 ] || status=1
done
exit $status
