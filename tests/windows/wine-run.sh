#!/bin/sh
# Runs a Windows program under Wine in the build tree's own prefix:
#   wine-run.sh PREFIX PROGRAM ARGS...
# The prefix is a 32-bit one unless WINEARCH says win64 (the hosted form's 64-bit tier): with
# 64-bit Wine installed, Wine would otherwise make every new prefix a 64-bit one, in which the
# 32-bit DLLs live in SysWOW64 and the 32-bit registry view is not the one the tests read.
# Nothing outside the prefix is touched (but Wine's sockets in /tmp/.wine-UID), and Wine's own
# debug output is off.
#
# The wine server, and the Windows services that the first program of a server starts, would
# inherit that program's output pipe, and CTest waits for the pipe to close: seconds after the
# test itself. So, under a lock, the server is started here detached from every pipe, and the
# services are started with it by a program of our own that writes nowhere. The prefix itself
# is made once (wineboot -i) the same way. CTest's test discovery, the prefix fixture and
# parallel tests may come in any order.
set -eu
WINEPREFIX=$1
shift
WINEDEBUG=-all
WINEARCH=${WINEARCH:-win32}
# No desktop menu entries or file associations in the user's home.
WINEDLLOVERRIDES="winemenubuilder.exe="
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES WINEARCH

mkdir -p "$WINEPREFIX"
exec 9>"$WINEPREFIX.lock"
flock 9
if [ ! -f "$WINEPREFIX/.quarndex-ready" ]; then
  wineserver -p3 </dev/null >/dev/null 2>&1 9>&- || true
  # No .NET or HTML engine is needed: skip their installers.
  WINEDLLOVERRIDES="$WINEDLLOVERRIDES;mscoree,mshtml=" wineboot -i </dev/null >/dev/null 2>&1 9>&-
  touch "$WINEPREFIX/.quarndex-ready"
elif wineserver -p3 </dev/null >/dev/null 2>&1 9>&-; then
  # A new server (none was running): let a silent program start the services.
  wine cmd /c exit 0 </dev/null >/dev/null 2>&1 9>&-
fi
# The server stays 3 seconds after its last program.
exec 9>&-
exec wine "$@"
