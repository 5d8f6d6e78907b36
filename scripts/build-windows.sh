#!/usr/bin/env bash
# Builds the 32-bit Windows DLLs with the mingw-w64 cross-compiler:
#   build/windows/plugin/quarndexjni.dll   the plug-in, for a 32-bit Windows JVM
#   build/windows/simulator/quarndex.dll   the storage-library simulator
# With --test it also runs the Windows tests under Wine (CTest label windows).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

cmake --preset windows
cmake --build --preset windows -j "$(nproc)"
echo "build-windows: build/windows/plugin/quarndexjni.dll and build/windows/simulator/quarndex.dll"

if [ "${1:-}" = "--test" ]; then
  ctest --preset windows
fi
