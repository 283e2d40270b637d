#!/usr/bin/python3
"""zelquip --capture against the same bytes through --block -o, against
zelquip-sim on loopback:

- 200 captures of a 4 MiB int8 block from one simulator at full pace,
  against the 200 same queries through `--block -o FILE` (goal: at most
  1.1x its time);
- 8 simulators side by side: the rate per instrument against one's (goal:
  at least 0.9x);
- the peak resident memory of the capture (goal: one trace per instrument
  and 16 MiB, whatever N).

    bench/capture_bench.py BUILD_DIR     (the bench preset's tree: build-bench)
"""
import os
import resource
import subprocess
import sys
import tempfile
import time

BLOCK = 4 << 20
ROUNDS = 200
RUNS = 3


def peak_of_children_kib():
    return resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss


def timed(arguments):
    start = time.perf_counter()
    subprocess.run(arguments, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return time.perf_counter() - start


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: capture_bench.py BUILD_DIR")
    build = os.path.abspath(sys.argv[1])
    zelquip = os.path.join(build, "zelquip")
    addresses = [f"127.0.9.{40 + i}" for i in range(8)]
    simulators = [subprocess.Popen([os.path.join(build, "zelquip-sim"), "--points", str(BLOCK),
                                    address], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL) for address in addresses]
    try:
        time.sleep(0.3)
        with tempfile.TemporaryDirectory() as folder:
            block = os.path.join(folder, "all.bin")
            run = os.path.join(folder, "run.nc")
            queries = [word for _ in range(ROUNDS) for word in ("-c", "WAV:DATA?")]
            block_best = min(timed([zelquip, "-q", "--block", "-o", block, *queries,
                                    addresses[0]]) for _ in range(RUNS))
            capture = [zelquip, "--capture", str(ROUNDS), "-c", "WAV:DATA?", "--samples", "int8",
                       "-q", "-o", run]
            before = peak_of_children_kib()
            one_best = min(timed([*capture, addresses[0]]) for _ in range(RUNS))
            one_peak = peak_of_children_kib()
            eight_best = min(timed([*capture, *addresses]) for _ in range(RUNS))
            eight_peak = peak_of_children_kib()
        mib = BLOCK * ROUNDS / (1 << 20)
        print(f"{ROUNDS} traces of {BLOCK >> 20} MiB from one simulator, best of {RUNS}:")
        print(f"  --block -o FILE   {block_best:7.2f} s  ({mib / block_best:6.0f} MiB/s)")
        print(f"  --capture         {one_best:7.2f} s  ({mib / one_best:6.0f} MiB/s, "
              f"{one_best / block_best:.2f}x; goal: 1.1x or less)")
        print(f"  from 8 side by side: {eight_best:.2f} s, "
              f"{one_best / eight_best:.2f}x the rate per instrument of one (goal: 0.9x)")
        print(f"  peak memory: {one_peak >> 10} MiB with one, {eight_peak >> 10} MiB with 8 "
              f"(goal: {(BLOCK >> 20) + 16} and {8 * (BLOCK >> 20) + 16}); before: "
              f"{before >> 10} MiB")
    finally:
        for each in simulators:
            each.terminate()
            each.wait()


if __name__ == "__main__":
    main()
