#!/usr/bin/env bash
# Builds zelquip and its simulated instrument, starts the simulator on
# 127.0.0.1, runs zelquip against it and stops the simulator.
#
#   ./demo.sh [ZELQUIP OPTIONS]     e.g. ./demo.sh, or ./demo.sh -c "*OPC?"
#   ZELQUIP_SIM_OPTIONS="--fault slow=1" ./demo.sh
set -euo pipefail
cd "$(dirname "$0")"

tools/setup-deps build
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELQUIP_TESTS=OFF > /dev/null
cmake --build build --target zelquip zelquip-sim > /dev/null

log=build/zelquip-sim.log
# shellcheck disable=SC2086  # the options are words on purpose
build/zelquip-sim ${ZELQUIP_SIM_OPTIONS:-} 127.0.0.1 2> "$log" &
simulator=$!
trap 'kill "$simulator" 2> /dev/null || true; wait "$simulator" 2> /dev/null || true' EXIT
for _ in $(seq 100); do
    if grep -q "listening on" "$log"; then
        break
    fi
    if ! kill -0 "$simulator" 2> /dev/null; then
        cat "$log" >&2
        exit 1
    fi
    sleep 0.05
done
echo "$ zelquip ${*:+$* }127.0.0.1" >&2
build/zelquip "$@" 127.0.0.1
