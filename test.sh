#!/usr/bin/env bash
# Sets up what is missing, builds zelquip for Linux, for Linux with clang's
# AddressSanitizer and UBSan and its fuzz targets in one tree, for Windows
# (cross-built), then runs everything: each fuzz target for
# ZELQUIP_FUZZ_SECONDS (default 60; 0 skips them), the Linux suite, the same
# suite sanitized (with the Windows program under Wine in the first), the
# library's test under ThreadSanitizer, the Windows build of the suite under
# Wine, and the packages (tools/package-check.sh: the Debian packages
# built, checked with lintian and taken apart, the library used by the
# example, the Windows zip). Nothing is installed beyond the tools that
# tools/setup-deps names.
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

# The build trees are CMakePresets.json's: linux, fuzz, tsan, windows.
timed "windows build" sh -c 'cmake --preset windows && cmake --build --preset windows'

# One private Wine prefix, made once (a first start takes a while), tracing
# only the message box, so tests can read the notices from the trace.
export WINEPREFIX="$PWD/build-windows/wine-prefix"
export WINEDEBUG=-all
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

timed "linux build" sh -c "cmake --preset linux -DZELQUIP_WINE=$wine && cmake --build --preset linux"

# The sanitized tree is clang's, with the fuzz targets: the fuzzer's
# coverage and the sanitizers link with everything, the tests included.
timed "fuzz build" sh -c 'cmake --preset fuzz && cmake --build --preset fuzz'

# The library's many threads under ThreadSanitizer: its test and the
# simulator it talks to.
timed "tsan build" sh -c 'cmake --preset tsan && cmake --build --preset tsan'

status=0
fuzz_seconds=${ZELQUIP_FUZZ_SECONDS:-60}
if [ "$fuzz_seconds" -gt 0 ]; then
    timed "fuzz targets" tools/fuzz.sh "$fuzz_seconds" || status=1
fi

# The suites one after another: they share the loopback addresses.
jobs=$(nproc)
timed "fuzz suite" ctest --preset fuzz -j "$jobs" || status=1
timed "tsan suite" ctest --preset tsan -j "$jobs" || status=1
# Wine's system processes start with its first program: start them alone.
"$wine" build-windows/block_filter_test.exe --gtest_list_tests > /dev/null || true
# A second try for a Windows test program guards against Wine's own hiccups.
timed "windows suite" ctest --preset windows -j "$jobs" || status=1
timed "linux suite" ctest --preset linux -j "$jobs" -LE wine || status=1
# The Linux suite's runs of the Windows programs under Wine, with the same
# second try.
timed "linux suite under Wine" ctest --preset linux -j "$jobs" -L wine --repeat until-pass:2 ||
    status=1
# The packages: built, checked with lintian, taken apart and used.
timed "packages" tools/package-check.sh || status=1
echo "test.sh: all: $((SECONDS - started)) s" >&2
exit "$status"
