#!/usr/bin/env bash
# Sets up what is missing, builds zelquip and runs every test.
set -euo pipefail
cd "$(dirname "$0")"

tools/setup-deps
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 120
