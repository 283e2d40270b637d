#!/usr/bin/env bash
# Sets up what is missing, then runs each build tree's whole cycle, a
# workflow of CMakePresets.json (configure, build, its tests): Windows
# (cross-built, its tests under Wine), Linux (its suite, with the Python and
# browser tests, and the Windows programs under Wine), Linux with clang's
# AddressSanitizer and UBSan and the fuzz targets in one tree, each fuzz
# target for ZELQUIP_FUZZ_SECONDS (default 60; 0 skips them), the library's
# test under ThreadSanitizer; then the packages (tools/package-check.sh: the
# Debian packages built, checked with lintian and taken apart, the library
# used by the example, the Windows zip). Nothing is installed beyond the
# tools that tools/setup-deps names.
set -euo pipefail
cd "$(dirname "$0")"

# Each step says what it cost, so a slow run shows where its minutes went
# (docs/testing.md lists the usual figures).
started=$SECONDS
timed() {
    local name=$1 begun=$SECONDS result=0
    shift
    "$@" || result=$?
    echo "test.sh: $name: $((SECONDS - begun)) s" >&2
    return "$result"
}

timed "installs" tools/setup-deps

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
# Wine runs without a display: its message boxes return at once.
unset DISPLAY

# One private Wine prefix, made once (a first start takes a while), tracing
# only the message box, so tests can read the notices from the trace.
export WINEPREFIX="$PWD/build-windows/wine-prefix"
export WINEDEBUG=-all
mkdir -p build-windows
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "test.sh: making the Wine prefix $WINEPREFIX" >&2
    timed "Wine prefix" "$wine" wineboot -i
fi
"$wine" reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /d user32.MessageBoxA /f > /dev/null
# One Wine server for the whole run: left to itself it exits a moment after
# its last client, and a program starting just then loses its connection.
"$wineserver" -w
"$wineserver" -p
trap '"$wineserver" -k 2> /dev/null || true' EXIT

# Wine's system processes start with its first program: started alone.
"$wine" cmd /c exit > /dev/null 2>&1 || true

# The trees one after another: their suites share the loopback addresses.
# Each suite runs as many tests at once as there are cores.
export CTEST_PARALLEL_LEVEL=$(nproc)
status=0
timed "windows" cmake --workflow --preset windows || status=1
timed "linux" cmake --workflow --preset linux || status=1
# The sanitized tree is clang's, with the fuzz targets: the fuzzer's
# coverage and the sanitizers link with everything, the tests included.
timed "fuzz" cmake --workflow --preset fuzz || status=1
fuzz_seconds=${ZELQUIP_FUZZ_SECONDS:-60}
if [ "$fuzz_seconds" -gt 0 ]; then
    timed "fuzz targets" tools/fuzz.sh "$fuzz_seconds" || status=1
fi
# The library's many threads under ThreadSanitizer: its test and the
# simulator it talks to.
timed "tsan" cmake --workflow --preset tsan || status=1
# The packages: built, checked with lintian, taken apart and used.
timed "packages" tools/package-check.sh || status=1
echo "test.sh: all: $((SECONDS - started)) s" >&2
exit "$status"
