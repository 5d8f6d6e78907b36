#!/usr/bin/env bash
# Runs the benchmarks (bench/) on the i386 JVM and writes build/bench/results/results.md and
# build/bench/results/bench.png. Not a test: run it on a quiet machine. It takes some minutes.
#
# Three JVMs, since the plug-in binds one storage library per process: "main" (commands, direct
# command, host information, snapshot requests, event delivery and scaling, against the
# simulator), "nulllib" (scaling against a library that shares nothing), "memory" (heap bytes
# with the allocation counter preloaded, resident size over a long run); then the report.
#
# BENCH_BUILD_DIR builds elsewhere (default build/bench); BENCH_ROUNDS (default 15),
# BENCH_SCALE (batch-size factor, default 1) and BENCH_MODES (default "main nulllib memory")
# shorten a trial run.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="$root/${BENCH_BUILD_DIR:-build/bench}"
java=/usr/lib/jvm/java-17-openjdk-i386/bin/java
rounds="${BENCH_ROUNDS:-15}"
scale="${BENCH_SCALE:-1}"

bash scripts/setup-bench.sh
cmake --preset linux -B "$build" -DQUARNDEX_BENCH=ON >/dev/null
cmake --build "$build" --target bench_all

results="$build/results"
work="$build/bench-work"
rm -rf "$results" "$work"
mkdir -p "$results" "$work"

# A registry stand-in per storage library, and an empty mount table: with it the flush finds no
# drive, so a snapshot request shows the plug-in's own work.
registry() {
    local key="$work/registry-$1/HKEY_LOCAL_MACHINE/SOFTWARE/Ostrel/Apps/QX"
    mkdir -p "$key"
    printf '%s' "$2" >"$key/QXLOCATION"
    echo "$work/registry-$1"
}
simulator_registry=$(registry simulator "$build/simulator")
null_registry=$(registry null "$build/bench/nulllib")
: >"$work/empty-mountinfo"

{
    echo "- machine: $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), $(free -g | awk '/Mem:/ {print $2}') GiB"
    echo "- system: $(uname -sr); JVM: $("$java" -XshowSettings:properties -version 2>&1 | awk -F'= ' '/java.vm.name/ {n=$2} /java.runtime.version/ {v=$2} END {print n" "v}')"
    echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC'); commit: $(git rev-parse --short HEAD 2>/dev/null || echo unknown)$(git diff --quiet 2>/dev/null || echo ' with local changes')"
    echo "- load average when started: $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "- command: \`bash scripts/bench.sh\` (rounds $rounds, batch factor $scale)"
} >"$results/machine.md"

classpath="$build/bench/quarndexbench.jar:$build/java/quarndexplugin.jar:$root/build/bench-deps/usr/share/java/jna.jar"
run() {
    local mode="$1" registry="$2"
    shift 2
    echo "bench: mode $mode" >&2
    mkdir -p "$work/$mode"
    # The plug-in's named objects are system-wide: each JVM waits while a JVM test run elsewhere
    # holds them, and holds them only while it runs.
    (exec 9>>"${QUARNDEX_NAMED_OBJECTS_LOCK:-/tmp/quarndex_named_objects.lock}"
        flock -w 900 9 || { echo "bench: the plug-in's named objects stayed in use by another run" >&2; exit 1; }
        cd "$work/$mode" &&
        QUARNDEX_REGISTRY="$registry" QUARNDEX_MOUNTINFO="$work/empty-mountinfo" \
        QUARNDEX_SYSLOG_SOCKET="$work/no-syslog.sock" \
        "$@" "$java" -Xms256m -Xmx256m -XX:+AlwaysPreTouch \
            -Djava.library.path="$build/plugin:$build/bench" \
            -Djna.boot.library.path=/usr/lib/i386-linux-gnu/jni -Djna.boot.library.name=jnidispatch.system \
            -Djna.nosys=false -Djna.nounpack=true \
            -Dbench.mode="$mode" -Dbench.out="$results" -Dbench.rounds="$rounds" -Dbench.scale="$scale" \
            -Dbench.empty="$build/bench/libquarndexbenchempty.so" \
            -Dbench.simulator="$build/simulator/quarndex.dll" \
            -Dbench.storage="$build/bench/nulllib/quarndex.dll" \
            -Dbench.emptyMountinfo="$work/empty-mountinfo" \
            -cp "$classpath" bench.Bench >"$work/$mode/console.txt")
}

unset QUARNDEX_SIMULATOR_SCENARIO
for mode in ${BENCH_MODES:-main nulllib memory}; do
    case "$mode" in
        main) run main "$simulator_registry" env ;;
        nulllib) run nulllib "$null_registry" env ;;
        memory) run memory "$simulator_registry" env LD_PRELOAD="$build/bench/libquarndexbenchallocs.so" ;;
        *) echo "bench: unknown mode $mode" >&2; exit 2 ;;
    esac
done
"$java" -cp "$classpath" -Dbench.mode=report -Dbench.out="$results" bench.Bench

(cd "$results" && gnuplot "$root/bench/plot.gp")
echo "bench: $results/results.md and $results/bench.png"
