#!/usr/bin/env bash
# Installs what the benchmarks need beside what scripts/setup.sh installs (run as root):
# JNA for the i386 JVM (the peers), gnuplot for the plot, valgrind for instruction profiles.
#
# Debian's libjna-java (the jar) depends on the amd64 libjna-jni, which conflicts with the i386
# one, so the jar is taken out of its package into build/bench-deps instead of being installed.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

packages=(libjna-jni:i386 gnuplot-nox valgrind)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup-bench: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

deps="$PWD/build/bench-deps"
jar="$deps/usr/share/java/jna.jar"
if [ ! -f "$jar" ]; then
  mkdir -p "$deps/download"
  (cd "$deps/download" && apt-get download libjna-java)
  dpkg-deb -x "$deps"/download/libjna-java_*.deb "$deps"
fi
test -f "$jar" || { echo "setup-bench: $jar is missing" >&2; exit 1; }
test -n "$(find /usr/lib/i386-linux-gnu/jni -name 'libjnidispatch*.so' 2>/dev/null)" ||
  { echo "setup-bench: the i386 libjnidispatch.so is missing" >&2; exit 1; }
