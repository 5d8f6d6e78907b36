#!/usr/bin/env bash
# Instruction profiles of the plug-in's paths next to the floors', under valgrind's callgrind,
# which counts instructions whatever the machine's load (perf cannot count them on this kind of
# machine). Run after scripts/bench.sh, which builds everything and lays out the registry
# stand-ins. For each path it runs COUNT operations in a JVM of its own (interpreted, -Xint, so
# that valgrind keeps up), collects only inside the native function named, and prints the
# instructions per operation; callgrind_annotate build/bench/profile/callgrind.OP shows where.
#
#   bash bench/profile.sh [COUNT]     (default 2000)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/named_objects.sh"
build="$root/${BENCH_BUILD_DIR:-build/bench}"
work="$build/bench-work"
java=/usr/lib/jvm/java-17-openjdk-i386/bin/java
count="${1:-2000}"
[ -d "$work/registry-simulator" ] || { echo "profile: run scripts/bench.sh first" >&2; exit 1; }
out="$build/profile"
mkdir -p "$out"
classpath="$build/bench/quarndexbench.jar:$build/java/quarndexplugin.jar:$root/build/bench-deps/usr/share/java/jna.jar"

# operation, function collected (inclusive), operations counted
profiles=(
  "command Java_plugins_QuarndexPlugin_processNativeCommand"
  "floor Java_bench_Floor_command"
  "floorlib Java_bench_Floor_commandToLibrary"
  "direct Java_plugins_QuarndexPlugin_processNativeCommand"
  "host Java_plugins_QuarndexPlugin_processNativeCommand"
  "events quarndex::libraryEventCallback*"
  "floorevents *handoffCallback*"
)
for entry in "${profiles[@]}"; do
    read -r op method <<<"$entry"
    (exec 9>>"$(named_objects_lock)"
        flock -w 900 9
        cd "$out" && QUARNDEX_REGISTRY="$work/registry-simulator" QUARNDEX_MOUNTINFO="$work/empty-mountinfo" \
        valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.$op" \
        --toggle-collect="$method" --separate-threads=no \
        "$java" -Xint -XX:-UsePerfData -Djava.library.path="$build/plugin:$build/bench" \
        -Dbench.mode=profile -Dbench.op="$op" -Dbench.count="$count" \
        -Dbench.empty="$build/bench/libquarndexbenchempty.so" \
        -Dbench.simulator="$build/simulator/quarndex.dll" \
        -cp "$classpath" bench.Bench >"$out/console.$op.txt" 2>"$out/valgrind.$op.txt") || true
    total=$(callgrind_annotate "$out/callgrind.$op" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",","",$1); print $1}')
    echo "$op ($method): $(( ${total:-0} / count )) instructions per operation"
done
