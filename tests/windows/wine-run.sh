#!/bin/sh
# Runs a Windows program under Wine in the build tree's own prefix: wine-run.sh PREFIX PROGRAM ARGS...
# The prefix is made once (wineboot -i), under a lock, by whichever run comes first; so CTest's
# test discovery, the prefix fixture and parallel tests may start in any order. Nothing outside
# the prefix is touched, and Wine's own debug output is off.
set -eu
WINEPREFIX=$1
shift
WINEDEBUG=-all
export WINEPREFIX WINEDEBUG
if [ ! -f "$WINEPREFIX/.quarndex-ready" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  flock "$WINEPREFIX.lock" sh -c '
    if [ ! -f "$WINEPREFIX/.quarndex-ready" ]; then
      wineboot -i >/dev/null 2>&1
      touch "$WINEPREFIX/.quarndex-ready"
    fi'
fi
exec wine "$@"
