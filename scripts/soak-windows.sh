#!/usr/bin/env bash
# The long runs of quarndexjni.dll under Wine (docs/reliability.md): the soak with 1,000,000
# events, then the stop in 100 fresh processes. Each prints its figures ("soak: ...",
# "stop: ..."), or its verdict ("soak: FAILED: ..."), and both run whatever the first gave; the
# script answers 1 if either failed. QUARNDEX_SOAK_EVENTS_PER_THREAD (default 250000, 4
# simulator threads), QUARNDEX_SOAK_LIMIT_MS (default 60 s plus 1 ms per event),
# QUARNDEX_STOP_PROCESSES (default 100) and QUARNDEX_STOP_SEED (default 20261223000) change them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake --preset windows >/dev/null
cmake --build --preset windows
export QUARNDEX_SOAK_EVENTS_PER_THREAD=${QUARNDEX_SOAK_EVENTS_PER_THREAD:-250000}
export QUARNDEX_STOP_PROCESSES=${QUARNDEX_STOP_PROCESSES:-100}
export QUARNDEX_STOP_SEED=${QUARNDEX_STOP_SEED:-20261223000}
cd build/windows/tests/windows
status=0
for test in PluginDllSoak.CommandsAndEventsUnderLoadKeepTheirOwnBytes \
            PluginDllStop.EveryFreshProcessStopsCleanlyUnderLoad; do
  start=$(date +%s)
  verdict=passed
  sh "$root/tests/windows/wine-run.sh" "$root/build/windows/wineprefix" plugin_load_tests.exe \
    --gtest_filter="$test" || { verdict=failed; status=1; }
  echo "$test: $verdict, $(( $(date +%s) - start )) s"
done
exit $status
