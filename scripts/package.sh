#!/usr/bin/env bash
# Builds both systems and gathers what an installation needs into build/package/:
#   windows/  quarndexjni.dll, quarndex.dll (the simulator), quarndexplugin.jar, INSTALL.md
#   linux/    libquarndexjni.so, quarndex.dll (the simulator, an ELF file), quarndexplugin.jar,
#             INSTALL.md
# The presets' build folders are used (build/linux, build/windows); LINUX_BUILD and
# WINDOWS_BUILD name others.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)
linux=${LINUX_BUILD:-build/linux}
windows=${WINDOWS_BUILD:-build/windows}

cmake --preset linux -B "$linux"
cmake --build "$linux" -j "$jobs" --target quarndexjni quarndex_simulator quarndex_java
cmake --preset windows -B "$windows"
cmake --build "$windows" -j "$jobs" --target quarndexjni quarndex_simulator

package=build/package
rm -rf "$package"
mkdir -p "$package/windows" "$package/linux"

install -m 644 "$windows/plugin/quarndexjni.dll" "$windows/simulator/quarndex.dll" \
  "$linux/java/quarndexplugin.jar" "$package/windows/"
install -m 644 docs/install-windows.md "$package/windows/INSTALL.md"

install -m 755 "$linux/plugin/libquarndexjni.so" "$linux/simulator/quarndex.dll" "$package/linux/"
install -m 644 "$linux/java/quarndexplugin.jar" "$package/linux/"
install -m 644 docs/install-linux.md "$package/linux/INSTALL.md"

echo "package: $package"
find "$package" -type f | sort
