#!/usr/bin/env bash
# Runs the benchmarks (bench/) on the i386 JVM and, for the hosted form, on a 64-bit JVM, and
# writes build/bench/results/results.md and build/bench/results/bench.png. Not a test: run it on
# a quiet machine, as root. It takes some minutes.
#
# One JVM per mode, since the plug-in binds one storage library per process: "main" (commands,
# direct command, host information, snapshot requests, event delivery and scaling, against the
# simulator), "nulllib" (scaling against a library that shares nothing), "memory" (heap bytes
# with the allocation counter preloaded, resident size over a long run), "hosted" (the hosted
# form in the 64-bit JVM against its floors, and beside it an i386 JVM with the in-process
# plug-in, the two taking turns round by round), "hostedmemory" (heap allocations in the 64-bit
# JVM and the host, the host's resident size); then the report.
#
# BENCH_BUILD_DIR builds elsewhere (default build/bench, and BENCH_BUILD_DIR64, default
# build/bench64, for the hosted form's 64-bit side); BENCH_ROUNDS (default 15), BENCH_SCALE
# (batch-size factor, default 1) and BENCH_MODES (default "main nulllib memory hosted
# hostedmemory") shorten a trial run.
set -euo pipefail
umask 022  # the hosted form starts no host that lies in a folder others may write

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/named_objects.sh"
cd "$root"
build="$root/${BENCH_BUILD_DIR:-build/bench}"
build64="$root/${BENCH_BUILD_DIR64:-build/bench64}"
java=/usr/lib/jvm/java-17-openjdk-i386/bin/java
java64=/usr/lib/jvm/temurin-25-jdk-amd64/bin/java
[ -x "$java64" ] || java64=/usr/lib/jvm/java-17-openjdk-amd64/bin/java
rounds="${BENCH_ROUNDS:-15}"
scale="${BENCH_SCALE:-1}"
modes="${BENCH_MODES:-main nulllib memory hosted hostedmemory}"
# The two processors the hosted form's command and its floors are timed between (Hosted.pinned):
# BENCH_CPUS ("none": not pinned), else the two idlest over a second, of those the ones that take
# the fewest device interrupts, which steal time from a thread that waits on a cache line.
idlest_cpus() {
    local before
    before=$(grep '^cpu[0-9]' /proc/stat)
    sleep 1
    { echo "$before"; grep '^cpu[0-9]' /proc/stat; } |
        awk '{c = substr($1, 4); busy = $2 + $3 + $4 + $7 + $8; if (c in seen) print busy - first[c], c; else {seen[c]; first[c] = busy}}' |
        sort -k2,2 >"$work_tmp/busy"
    awk 'NR == 1 {n = NF; next} $1 ~ /^[0-9]+:$/ {for (i = 2; i <= n + 1; i++) sum[i - 2] += $i}
        END {for (c = 0; c < n; c++) print c, sum[c] + 0}' /proc/interrupts | sort -k1,1 |
        join -1 2 -2 1 "$work_tmp/busy" - | sort -n -k2,2 -k3,3 | head -2 | awk '{print $1}' | paste -sd,
}
work_tmp=$(mktemp -d)
trap 'rm -rf "$work_tmp"' EXIT
cpus="${BENCH_CPUS:-$(idlest_cpus)}"
bash scripts/setup-bench.sh
cmake --preset linux -B "$build" -DQUARNDEX_BENCH=ON >/dev/null
cmake --build "$build" --target bench_all
case " $modes " in
    *" hosted"*)
        cmake --preset linux64 -B "$build64" -DQUARNDEX_BENCH=ON -DQUARNDEX_CORE_BUILD="$build" >/dev/null
        cmake --build "$build64" --target bench_hosted ;;
esac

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

jvm_name() {
    "$1" -XshowSettings:properties -version 2>&1 |
        awk -F'= ' '/java.vm.name/ {n=$2} /java.runtime.version/ {v=$2} END {print n" "v}'
}
{
    echo "- machine: $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), $(free -g | awk '/Mem:/ {print $2}') GiB"
    echo "- system: $(uname -sr); JVM: $(jvm_name "$java"); for the hosted form: $(jvm_name "$java64")"
    echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC'); commit: $(git rev-parse --short HEAD 2>/dev/null || echo unknown)$(git diff --quiet 2>/dev/null || echo ' with local changes')"
    echo "- load average when started: $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "- the hosted form's command and floors timed between processors $cpus"
    echo "- command: \`bash scripts/bench.sh\` (rounds $rounds, batch factor $scale)"
} >"$results/machine.md"

classpath="$build/bench/quarndexbench.jar:$build/java/quarndexplugin.jar:$root/build/bench-deps/usr/share/java/jna.jar"
inprocess_jvm=("$java" -Djava.library.path="$build/plugin:$build/bench"
    -Djna.boot.library.path=/usr/lib/i386-linux-gnu/jni -Djna.boot.library.name=jnidispatch.system
    -Djna.nosys=false -Djna.nounpack=true)
# The 64-bit plug-in and its host (bridge/), and the 64-bit floor library.
hosted_jvm=("$java64" -Djava.library.path="$build64/bridge:$build64/bench"
    --enable-native-access=ALL-UNNAMED -Dbench.peer="$build/bench/quarndexbenchpeer" -Dbench.cpus="$cpus")

# launch MODE REGISTRY [COMMAND PREFIX...] -- JVM [OPTIONS...]: one bench JVM in $work/MODE,
# through the prefix (env with variables, unshare).
launch() {
    local mode="$1" registry="$2"
    shift 2
    local prefix=()
    while [ "$1" != -- ]; do prefix+=("$1"); shift; done
    shift
    mkdir -p "$work/$mode"
    cd "$work/$mode"
    exec env QUARNDEX_REGISTRY="$registry" QUARNDEX_MOUNTINFO="$work/empty-mountinfo" \
        QUARNDEX_SYSLOG_SOCKET="$work/no-syslog.sock" "${prefix[@]}" \
        "$@" -Xms256m -Xmx256m -XX:+AlwaysPreTouch \
            -Dbench.mode="$mode" -Dbench.out="$results" -Dbench.rounds="$rounds" -Dbench.scale="$scale" \
            -Dbench.empty="$build/bench/libquarndexbenchempty.so" \
            -Dbench.simulator="$build/simulator/quarndex.dll" \
            -Dbench.storage="$build/bench/nulllib/quarndex.dll" \
            -Dbench.emptyMountinfo="$work/empty-mountinfo" \
            -cp "$classpath" bench.Bench >"$work/$mode/console.txt"
}

run() {
    local mode="$1" registry="$2"
    shift 2
    echo "bench: mode $mode" >&2
    # The plug-in's named objects are system-wide: each JVM waits while a JVM test run elsewhere
    # holds them, and holds them only while it runs.
    (exec 9>>"$(named_objects_lock)"
        flock -w 900 9 || { echo "bench: the plug-in's named objects stayed in use by another run" >&2; exit 1; }
        launch "$mode" "$registry" "$@" -- "${inprocess_jvm[@]}")
}

# The hosted form's JVMs each run in a network namespace of their own: the plug-in's named
# objects are names in the abstract socket namespace, which is the network namespace's, so the
# in-process JVM and the host can hold theirs at the same time, and neither waits for a JVM test
# run elsewhere.
isolated=(unshare --net)

# The hosted JVM and, beside it, the in-process one, taking turns round by round through two
# FIFOs (Bench.Turn); the in-process one goes first and ends first, the hosted one then runs its
# scaling alone.
run_hosted_pair() {
    echo "bench: mode hosted, beside hosted-partner" >&2
    local turns="$work/turns"
    mkdir -p "$turns"
    mkfifo "$turns/first" "$turns/second"
    (launch hosted-partner "$simulator_registry" "${isolated[@]}" -- "${inprocess_jvm[@]}" \
        -Dbench.turnIn="$turns/first" -Dbench.turnOut="$turns/second") &
    local partner=$!
    (launch hosted "$simulator_registry" "${isolated[@]}" -- "${hosted_jvm[@]}" \
        -Dbench.turnIn="$turns/second" -Dbench.turnOut="$turns/first") &
    local hosted=$!
    local start
    exec {start}<>"$turns/first"
    printf t >&"$start"
    # A JVM that fails leaves the other waiting for its turn: that one is ended too.
    local status=0 first=""
    wait -n -p first "$partner" "$hosted" || status=$?
    [ "$status" -eq 0 ] && { wait "$([ "$first" = "$partner" ] && echo "$hosted" || echo "$partner")" || status=$?; }
    exec {start}>&-
    if [ "$status" -ne 0 ]; then
        kill "$partner" "$hosted" 2>/dev/null || true
        wait || true
        echo "bench: a JVM of the hosted pair failed (see $work/hosted*/console.txt)" >&2
        exit 1
    fi
}

# One LD_PRELOAD for the hosted JVM and its host: the dynamic loader reads $LIB as the folder
# of the process's own width (lib/x86_64-linux-gnu, lib/i386-linux-gnu).
preload="$work/preload"
mkdir -p "$preload/lib/x86_64-linux-gnu" "$preload/lib/i386-linux-gnu"
ln -sf "$build64/bench/libquarndexbenchallocs.so" "$preload/lib/x86_64-linux-gnu/"
ln -sf "$build/bench/libquarndexbenchallocs.so" "$preload/lib/i386-linux-gnu/"

unset QUARNDEX_SIMULATOR_SCENARIO
for mode in $modes; do
    case "$mode" in
        main) run main "$simulator_registry" ;;
        nulllib) run nulllib "$null_registry" ;;
        memory) run memory "$simulator_registry" LD_PRELOAD="$build/bench/libquarndexbenchallocs.so" ;;
        hosted) run_hosted_pair ;;
        hostedmemory)
            echo "bench: mode hostedmemory" >&2
            mkdir -p "$work/hostedmemory/allocs"
            (launch hostedmemory "$simulator_registry" "${isolated[@]}" \
                env LD_PRELOAD="$preload/\$LIB/libquarndexbenchallocs.so" \
                QUARNDEX_BENCH_ALLOC_DIR="$work/hostedmemory/allocs" -- "${hosted_jvm[@]}") ;;
        *) echo "bench: unknown mode $mode" >&2; exit 2 ;;
    esac
done
"$java" -cp "$classpath" -Dbench.mode=report -Dbench.out="$results" bench.Bench

# The plot shows the in-process figures: only when mode main and nulllib ran.
if [ -f "$results/ratios.dat" ] && [ -f "$results/scaling-null.dat" ]; then
    (cd "$results" && gnuplot "$root/bench/plot.gp")
    echo "bench: $results/results.md and $results/bench.png"
else
    echo "bench: $results/results.md"
fi
