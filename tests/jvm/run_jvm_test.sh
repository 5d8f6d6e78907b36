#!/usr/bin/env bash
# Runs one JUnit 5 test class in a JVM of its own: the i386 JVM under -Xcheck:jni, with the real
# plug-in and the simulator. CTest calls it once per tests/jvm/*Test.java (see CMakeLists.txt).
#
# What a test class gets:
#   - a fresh working directory, the JVM's current directory, so the plug-in's trace file
#     quarndexjnidebug.txt starts empty (property quarndex.test.trace names it);
#   - a registry stand-in under it, $QUARNDEX_REGISTRY (property quarndex.test.registry), whose
#     HKEY_LOCAL_MACHINE/SOFTWARE/Ostrel/Apps/QX/QXLOCATION holds the simulator's directory;
#   - the JVM's own console output (Java's and the plug-in's, stdout and stderr) in one file,
#     property quarndex.test.stdout; the plug-in's stream console lines are flushed, its
#     formatted output may stay in the C runtime's buffer until the JVM exits;
#   - $QUARNDEX_SYSLOG_SOCKET pointing at $workdir/syslog.sock (property quarndex.test.syslogSocket),
#     where nothing listens unless the class binds it, so no test writes into the host's system
#     log; quarndex.test.syslogSink names the helper that binds it and shows what arrived;
#   - quarndex.test.simulatorDir, quarndex.test.classpath (test classes and the plug-in jar, for
#     child JVMs), quarndex.test.variantJar (a plugins.QuarndexPlugin without pluginCallback).
#
# Directives, comment lines in the test source, read here:
#   // jvm-options: OPTIONS     further JVM options for this class (the line may repeat), e.g.
#                               // jvm-options: -Xmx32m -XX:+ExitOnOutOfMemoryError
#   // registry: none           no QXLOCATION value: the registry stand-in is an empty directory
#   // registry: simulator      the default described above
#   // named-objects: none      the class never initialises the plug-in: it neither takes
#                               CTest's RESOURCE_LOCK (read by CMake) nor the lock below
#   // processors: N            the JVM (and every process it starts) runs on only the first N
#                               processors this run may use, as on a machine of N: what must
#                               hold on the smallest machine is checked there on any
#   // hosted: differs WHY      (read by CMake) the class checks what differs by design in the
#                               hosted form: it is left out of the hosted run (label hosted)
#   // form: hosted             (read by CMake) the class holds the host's own cases: only the
#                               hosted run has it, the in-process build leaves it out
#
# $QUARNDEX_TEST_PLUGIN_DIR and $QUARNDEX_TEST_SIMULATOR_DIR, when set, take the place of
# --plugin-dir and --simulator-dir: the release test runs the classes against the shipped,
# stripped libraries.
#
# The named hand-off objects are the network namespace's (scripts/named_objects.sh). RESOURCE_LOCK
# keeps the classes of one CTest run apart; a class that uses them also holds an flock on the
# namespace's lock while its JVM runs, which keeps apart runs from different build directories
# in one namespace.
#
# The run fails when the JVM fails or when any console output, its own or a child JVM's
# (children/*/output.txt), holds a JNI check warning: -Xcheck:jni reports them but leaves the
# exit code 0.
#
# With --sanitizer-runtime LIB (the sanitized build, preset asan) the JVM runs with that
# AddressSanitizer runtime preloaded, as it must come first in the process, and the children
# inherit it. The run then also fails on any sanitizer report in the output: UBSan's
# "runtime error:" and AddressSanitizer's "ERROR: AddressSanitizer".
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/named_objects.sh"

usage() {
    echo "usage: $0 --java JAVA --junit-jar JAR --classpath CP --class NAME --source FILE" \
        "--workdir DIR --plugin-dir DIR --simulator-dir DIR --variant-jar JAR [--syslog-sink EXE]" \
        "[--time-limit S] [--sanitizer-runtime LIB] [--jvm-option OPTION]..." >&2
    exit 2
}

java="" junit_jar="" classpath="" class="" source="" workdir="" plugin_dir="" simulator_dir=""
variant_jar="" syslog_sink="" time_limit=540 sanitizer_runtime="" extra_options=()
while [ $# -gt 0 ]; do
    case "$1" in
        --java) java="$2" ;;
        --junit-jar) junit_jar="$2" ;;
        --classpath) classpath="$2" ;;
        --class) class="$2" ;;
        --source) source="$2" ;;
        --workdir) workdir="$2" ;;
        --plugin-dir) plugin_dir="$2" ;;
        --simulator-dir) simulator_dir="$2" ;;
        --variant-jar) variant_jar="$2" ;;
        --syslog-sink) syslog_sink="$2" ;;
        --time-limit) time_limit="$2" ;;
        --sanitizer-runtime) sanitizer_runtime="$2" ;;
        --jvm-option) extra_options+=("$2") ;;
        *) usage ;;
    esac
    [ $# -ge 2 ] || usage
    shift 2
done
plugin_dir=${QUARNDEX_TEST_PLUGIN_DIR:-$plugin_dir}
simulator_dir=${QUARNDEX_TEST_SIMULATOR_DIR:-$simulator_dir}
for required in java junit_jar classpath class source workdir plugin_dir simulator_dir variant_jar; do
    [ -n "${!required}" ] || usage
done

fail() {
    echo "run_jvm_test: $class: $*" >&2
    exit 1
}

[ -x "$java" ] || fail "no JVM at $java (run scripts/setup.sh)"
[ -f "$junit_jar" ] || fail "no JUnit console launcher at $junit_jar (run scripts/setup.sh)"
[ -f "$plugin_dir/libquarndexjni.so" ] || fail "the plug-in is not built: $plugin_dir/libquarndexjni.so"
[ -f "$simulator_dir/quarndex.dll" ] || fail "the simulator is not built: $simulator_dir/quarndex.dll"
[ -z "$sanitizer_runtime" ] || [ -f "$sanitizer_runtime" ] ||
    fail "no sanitizer runtime at $sanitizer_runtime (run scripts/setup.sh: lib32asan8)"

# ---- directives ----------------------------------------------------------------------------
jvm_options=("${extra_options[@]}")
registry_mode=simulator
named_objects=used
processors=""
while IFS= read -r line; do
    value="${line#*:}"
    value="${value#"${value%%[![:space:]]*}"}"
    value="${value%"${value##*[![:space:]]}"}"
    case "$line" in
        *"// jvm-options:"*) read -r -a more <<<"$value" && jvm_options+=("${more[@]}") ;;
        *"// registry:"*) registry_mode="$value" ;;
        *"// named-objects:"*) named_objects="$value" ;;
        *"// processors:"*) processors="$value" ;;
    esac
done < <(grep -E '^[[:space:]]*// (jvm-options|registry|named-objects|processors):' "$source")

# ---- the working directory and the registry stand-in --------------------------------------
rm -rf "$workdir" || fail "cannot clear $workdir"
mkdir -p "$workdir" || fail "cannot create $workdir"
workdir="$(cd "$workdir" && pwd)"
registry="$workdir/registry"
mkdir -p "$registry"
case "$registry_mode" in
    simulator)
        key="$registry/HKEY_LOCAL_MACHINE/SOFTWARE/Ostrel/Apps/QX"
        mkdir -p "$key"
        printf '%s' "$simulator_dir" >"$key/QXLOCATION"
        ;;
    none) ;;
    *) fail "unknown registry directive '$registry_mode' in $source" ;;
esac
export QUARNDEX_REGISTRY="$registry"
unset QUARNDEX_SIMULATOR_SCENARIO
export QUARNDEX_SYSLOG_SOCKET="$workdir/syslog.sock"

# ---- the named objects, across build directories ------------------------------------------
if [ "$named_objects" != none ]; then
    lock_file="$(named_objects_lock)"
    exec 9>>"$lock_file" || fail "cannot open $lock_file"
    flock -w 300 9 || fail "another run held the named objects for 300 s ($lock_file): another program using the plug-in in this network namespace, or a second test run"
fi

# ---- the sanitizer runtime -----------------------------------------------------------------
# The JVM takes SIGSEGV (and SIGBUS, SIGFPE) for its own purposes, null checks and safepoints
# among them: the runtime must leave those signals to it. Its own allocations are never freed
# before exit, so leak checking would fail every run. The report goes to stderr, which the
# output file holds, and the first finding ends the process.
sanitizer_env=()
if [ -n "$sanitizer_runtime" ]; then
    sanitizer_env=(env
        "LD_PRELOAD=$sanitizer_runtime"
        "ASAN_OPTIONS=detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0:allow_user_segv_handler=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=0"
        "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
fi

# ---- the processors ------------------------------------------------------------------------
# The first N of this process's affinity list ("0-3,8,10-11"), as taskset takes them.
confinement=()
if [ -n "$processors" ]; then
    [[ "$processors" =~ ^[1-9][0-9]*$ ]] || fail "bad processors directive '$processors' in $source"
    allowed="$(taskset -pc $$)" || fail "taskset cannot read this process's processors"
    chosen=()
    IFS=, read -r -a ranges <<<"${allowed##*: }"
    for range in "${ranges[@]}"; do
        for ((cpu = ${range%-*}; cpu <= ${range#*-} && ${#chosen[@]} < processors; cpu++)); do
            chosen+=("$cpu")
        done
    done
    [ "${#chosen[@]}" -eq "$processors" ] ||
        fail "this run may use ${#chosen[@]} processors, the class asks for $processors"
    confinement=(taskset -c "$(IFS=,; echo "${chosen[*]}")")
fi

# ---- the run -------------------------------------------------------------------------------
output="$workdir/output.txt"
cd "$workdir" || fail "cannot enter $workdir"
timeout --kill-after=10 "$time_limit" "${confinement[@]}" "${sanitizer_env[@]}" "$java" -Xcheck:jni \
    "${jvm_options[@]}" \
    -Djava.library.path="$plugin_dir" \
    -Dquarndex.test.workdir="$workdir" \
    -Dquarndex.test.trace="$workdir/quarndexjnidebug.txt" \
    -Dquarndex.test.registry="$registry" \
    -Dquarndex.test.stdout="$output" \
    -Dquarndex.test.simulatorDir="$simulator_dir" \
    -Dquarndex.test.classpath="$classpath" \
    -Dquarndex.test.variantJar="$variant_jar" \
    -Dquarndex.test.syslogSocket="$QUARNDEX_SYSLOG_SOCKET" \
    -Dquarndex.test.syslogSink="$syslog_sink" \
    -jar "$junit_jar" \
    --disable-banner --disable-ansi-colors --details=tree --fail-if-no-tests \
    --config=junit.jupiter.execution.timeout.default='120 s' \
    --config=junit.jupiter.execution.timeout.thread.mode.default=SEPARATE_THREAD \
    --class-path "$classpath" --select-class "$class" >"$output" 2>&1
status=$?
cat "$output"

# ---- the verdict ---------------------------------------------------------------------------
warnings_pattern='WARNING in native method|WARNING: JNI|FATAL ERROR in native method'
shopt -s nullglob
logs=("$output" "$workdir"/children/*/output.txt)
if grep -E -H -n "$warnings_pattern" "${logs[@]}" >&2; then
    fail "JNI check warnings in the output (above)"
fi
sanitizer_pattern='ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer'
if [ -n "$sanitizer_runtime" ] && grep -a -E -H -n "$sanitizer_pattern" "${logs[@]}" >&2; then
    fail "sanitizer reports in the output (above)"
fi
case $status in
    0) ;;
    124 | 137) fail "the JVM did not finish within $time_limit s and was killed" ;;
    *) fail "the JVM ended with status $status" ;;
esac
echo "run_jvm_test: $class passed"
