#!/usr/bin/env bash
# Sets up what is missing, builds zelquip for Linux, for Linux with
# AddressSanitizer and UBSan, for Windows (cross-built) and its fuzz targets,
# then runs everything: each fuzz target for ZELQUIP_FUZZ_SECONDS (default
# 60; 0 skips them), the Linux suite, the same suite sanitized (with the
# Windows program under Wine in the first), the library's test under
# ThreadSanitizer, the Windows build of the suite under Wine, and the
# packages (tools/package-check.sh: the Debian packages
# built, checked with lintian and taken apart, the library used by the
# example, the Windows zip). Nothing is installed beyond the tools that
# tools/setup-deps names.
set -euo pipefail
cd "$(dirname "$0")"

tools/setup-deps

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
# Wine runs without a display: its message boxes return at once.
unset DISPLAY

cmake -S . -B build-windows -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
cmake --build build-windows

# One private Wine prefix, made once (a first start takes a while), tracing
# only the message box, so tests can read the notices from the trace.
export WINEPREFIX="$PWD/build-windows/wine-prefix"
export WINEDEBUG=-all
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "test.sh: making the Wine prefix $WINEPREFIX" >&2
    "$wine" wineboot -i
fi
"$wine" reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /d user32.MessageBoxA /f > /dev/null
# One Wine server for the whole run: left to itself it exits a moment after
# its last client, and a program starting just then loses its connection.
"$wineserver" -w
"$wineserver" -p
trap '"$wineserver" -k 2> /dev/null || true' EXIT

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZELQUIP_TESTS=ON -DZELQUIP_WINDOWS_PROGRAM="$PWD/build-windows/zelquip.exe" -DZELQUIP_WINE="$wine"
cmake --build build

cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELQUIP_SANITIZE=ON
cmake --build build-sanitize

# The library's many threads under ThreadSanitizer: its test and the
# simulator it talks to.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELQUIP_THREAD_SANITIZER=ON
cmake --build build-tsan --target c_interface_test c_checks_main zelquip_fault_shim zelquip-sim

status=0
fuzz_seconds=${ZELQUIP_FUZZ_SECONDS:-60}
if [ "$fuzz_seconds" -gt 0 ]; then
    tools/fuzz.sh "$fuzz_seconds" || status=1
fi

# The suites one after another: they share the loopback addresses.
jobs=$(nproc)
ctest --test-dir build-sanitize --output-on-failure -j "$jobs" --timeout 180 || status=1
TSAN_OPTIONS=halt_on_error=1 build-tsan/c_interface_test || status=1
# Wine's system processes start with its first program: start them alone.
"$wine" build-windows/block_filter_test.exe --gtest_list_tests > /dev/null || true
# A second try for a Windows test program guards against Wine's own hiccups.
ctest --test-dir build-windows --output-on-failure -j "$jobs" --timeout 300 \
    --repeat until-pass:2 || status=1
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 120 || status=1
# The packages: built, checked with lintian, taken apart and used.
tools/package-check.sh || status=1
exit "$status"
