#!/usr/bin/env bash
# Builds the plug-in, the simulator and the demo for 32-bit Linux (preset linux) and runs the
# demo on the i386 JVM against the simulator: initialise, register for events, lend a thread to
# the event delivery, events raised on the simulator's threads, version, an ordinary command,
# alerts into the system log, stop, shutdown. Then prints the plug-in's trace file. The demo runs
# its steps in a child JVM and prints the plug-in's own console text, read through a pipe, after
# "plug-in> ", apart from its narration.
#
# The demo runs in build/linux/demo, with a registry stand-in there whose QXLOCATION names the
# simulator's directory. QUARNDEX_DEMO_BUILD_DIR builds elsewhere (a path under the repository).
# Its alerts go to a system log of its own, so they can be shown on a machine without a syslog
# daemon too: quarndex_syslog_sink binds the datagram socket demo/syslog.sock, which
# QUARNDEX_SYSLOG_SOCKET names, and writes every message that arrives to demo/syslog.txt.
#
# With --hosted the same demo runs in a 64-bit JVM (Temurin 25, else Debian's 64-bit JDK 17)
# through the hosted form: the 64-bit plug-in of build/linux64 and its 32-bit host.
set -euo pipefail
# The plug-in loads only a storage library that no other user could have changed, and reads only
# a registry tree of the same kind: what the build and the tests create must not be writable by
# group or others, whatever umask the caller has.
umask 022

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/named_objects.sh"
cd "$root"
build="$root/${QUARNDEX_DEMO_BUILD_DIR:-build/linux}"
java=/usr/lib/jvm/java-17-openjdk-i386/bin/java
plugin_dir="$build/plugin"
java_options=(-Xcheck:jni)
hosted=no
case "${1:-}" in
    --hosted) hosted=yes ;;
    "") ;;
    *) echo "usage: $0 [--hosted]" >&2; exit 2 ;;
esac

bash scripts/setup.sh
cmake --preset linux -B "$build"
cmake --build "$build" --target quarndexjni quarndexhost quarndex_simulator quarndex_demo \
    quarndex_syslog_sink
if [ "$hosted" = yes ]; then
    hosted_build="$root/build/linux64"
    cmake --preset linux64 -B "$hosted_build" -DQUARNDEX_CORE_BUILD="$build"
    cmake --build "$hosted_build" --target quarndexjni quarndex_host_beside_bridge
    plugin_dir="$hosted_build/bridge"
    java=/usr/lib/jvm/temurin-25-jdk-amd64/bin/java
    [ -x "$java" ] || java=/usr/lib/jvm/java-17-openjdk-amd64/bin/java
    # Since JDK 24 loading a native library needs native access granted, or draws a warning.
    "$java" --enable-native-access=ALL-UNNAMED -version >/dev/null 2>&1 &&
        java_options+=(--enable-native-access=ALL-UNNAMED)
fi

demo="$build/demo"
rm -rf "$demo"
key="$demo/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Ostrel/Apps/QX"
mkdir -p "$key"
printf '%s' "$build/simulator" >"$key/QXLOCATION"
export QUARNDEX_REGISTRY="$demo/registry"
unset QUARNDEX_SIMULATOR_SCENARIO

cd "$demo"
# The plug-in's named objects are the network namespace's: wait while a JVM test run in this
# namespace holds them.
exec 9>>"$(named_objects_lock)"
flock -w 300 9 || { echo "demo: the plug-in's named objects stayed in use by another run" >&2; exit 1; }
# The sink ends when its input closes, at the latest when this script ends.
syslog_socket="$demo/syslog.sock"
exec {sink_input}> >(exec "$build/tests/jvm/quarndex_syslog_sink" "$syslog_socket" >"$demo/syslog.txt")
for _ in $(seq 100); do
    [ -S "$syslog_socket" ] && break
    sleep 0.1
done
[ -S "$syslog_socket" ] || { echo "demo: the system-log socket $syslog_socket was not bound" >&2; exit 1; }
export QUARNDEX_SYSLOG_SOCKET="$syslog_socket"

status=0
"$java" "${java_options[@]}" -Djava.library.path="$plugin_dir" -Dquarndex.demo.syslog="$demo/syslog.txt" \
    -cp "$build/java/quarndexdemo.jar:$build/java/quarndexplugin.jar" demo.Demo || status=$?
exec {sink_input}>&-

echo
echo "== the trace file, $demo/quarndexjnidebug.txt"
cat quarndexjnidebug.txt 2>/dev/null || echo "(none was written)"
exit $status
