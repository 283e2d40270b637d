#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and UBSan
# (the preset fuzz, whose tree test.sh builds whole and runs the suite in),
# and runs each for SECONDS (default 60) from the seed corpus in fuzz/corpus.
# New inputs go to build-fuzz/corpus; a finding stops the target and is kept
# in build-fuzz/findings.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
targets=(fuzz_link_read fuzz_console_reply fuzz_sim_frames fuzz_instrument_file)

cmake --preset fuzz > /dev/null
cmake --build --preset fuzz --target "${targets[@]}"

status=0
for target in "${targets[@]}"; do
    mkdir -p "build-fuzz/corpus/$target" "build-fuzz/findings/$target"
    log="build-fuzz/findings/$target.log"
    if (cd "build-fuzz/findings/$target" &&
        "../../$target" -max_total_time="$seconds" -print_final_stats=1 \
            "../../corpus/$target" "../../../fuzz/corpus/$target") > "$log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        echo "fuzz.sh: $target: $runs executions in $seconds s, no finding"
    else
        status=1
        echo "fuzz.sh: $target: FINDING (input kept in build-fuzz/findings/$target)"
        tail -n 40 "$log"
    fi
done
exit "$status"
