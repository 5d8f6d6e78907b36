#!/usr/bin/env bash
# Runs the whole test suite from a fresh clone: installs what is missing, builds every tier and
# runs it through CTest (native unit tests, JVM tests, the JVM tests again in a 64-bit JVM through
# the hosted form, the same under the sanitizers, the bounded fuzz runs, the Windows tier under
# Wine, and the release).
set -euo pipefail
cd "$(dirname "$0")/.."
# The plug-in loads only a storage library that no other user could have changed, and reads only
# a registry tree of the same kind: what the build and the tests create must not be writable by
# group or others, whatever umask the caller has.
umask 022

bash scripts/setup.sh

jobs=$(nproc)
status=0

# Each tier in a network namespace of its own where one can be made (as root): the plug-in's
# named objects are names of that namespace (scripts/named_objects.sh), so neither a program that
# uses the plug-in on this machine nor a second test run can take them from the suite's JVMs.
isolated=()
if unshare --net true 2>/dev/null; then
    isolated=(unshare --net --)
else
    echo "test: no network namespace of its own (that takes root and unshare): while another" \
        "program uses the plug-in on this machine, JVM cases fail with \"Some instance of" \
        "quarndexjni already running...exiting\" or wait for the named objects' lock" >&2
fi

cmake --preset linux
cmake --build --preset linux -j "$jobs"
"${isolated[@]}" ctest --preset linux -j "$jobs" || status=1

# The hosted form: the 64-bit bridge over the host of build/linux, the JVM classes again in a
# 64-bit JVM (label hosted).
cmake --preset linux64
cmake --build --preset linux64 -j "$jobs"
"${isolated[@]}" ctest --preset linux64 -j "$jobs" || status=1

# The same unit and JVM tests with AddressSanitizer and UBSan, then each fuzz target for a
# bounded number of inputs (docs/reliability.md has the long runs).
cmake --preset asan
cmake --build --preset asan -j "$jobs"
"${isolated[@]}" ctest --preset asan -j "$jobs" || status=1

cmake --preset fuzz
cmake --build --preset fuzz -j "$jobs"
"${isolated[@]}" ctest --preset fuzz -j "$jobs" || status=1

cmake --preset windows
cmake --build --preset windows -j "$jobs"
"${isolated[@]}" ctest --preset windows || status=1

# The hosted form on Windows: the 64-bit DLL and the end-to-end tests built 64-bit, with the
# host and the simulator of build/windows, under 64-bit Wine (labels hosted, windows).
cmake --preset windows64 && cmake --build --preset windows64 -j "$jobs" && "${isolated[@]}" ctest --preset windows64 || status=1

# The release from two folders, signed, its symbols, the JVM and Windows tests against its
# stripped libraries, its installer under Wine (uses build/linux and build/windows).
"${isolated[@]}" bash tests/release/release_test.sh || status=1

exit $status
