#!/usr/bin/python3
"""The Python module against the C interface, through zelquip-sim.

- 10,000 query("*OPC?") on one connection, against the same loop in C
  (query_loop; goal: within 1.3x of its time);
- a 32 MiB and a 256 MiB IEEE 488.2 block read by query_binary_values into
  a numpy array and by query_raw into bytes, against the C streaming floor
  (minimal_stream_client, which reads into one reused buffer; goal: each
  within 1.3x of its time, query_raw within 1.5x of query_binary_values),
  with how much the process grew (goal: the reply and 16 MiB).

    bench/python_bench.py BUILD_DIR      (a tree with -DZELQUIP_BENCHMARKS=ON)
"""
import os
import subprocess
import sys
import time

ADDRESS = "127.0.9.5"
QUERIES = 10_000
BLOCKS = (32 << 20, 256 << 20)
RUNS = 3

CHILD = r"""
import resource, sys, time
import numpy, zelquip
mode, address = sys.argv[1], sys.argv[2]
with zelquip.open(address, timeout=10) as scope:
    if mode == "opc":
        start = time.perf_counter()
        for _ in range(int(sys.argv[3])):
            scope.query("*OPC?")
        print(time.perf_counter() - start)
    elif mode == "raw":
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        start = time.perf_counter()
        raw = scope.query_raw("WAV:DATA?")
        seconds = time.perf_counter() - start
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        digits = int(raw[1:2])
        print(seconds, int(raw[2:2 + digits]), grown)
    else:
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        start = time.perf_counter()
        wave = scope.query_binary_values("WAV:DATA?", datatype="b", container=numpy.array)
        seconds = time.perf_counter() - start
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        print(seconds, wave.nbytes, grown)
"""

def run(arguments, environment=None):
    return subprocess.run(arguments, check=True, capture_output=True, text=True,
                          env=environment).stdout.split()

def main():
    if len(sys.argv) < 2:
        sys.exit("usage: python_bench.py BUILD_DIR")
    build = os.path.abspath(sys.argv[1])
    here = os.path.dirname(os.path.abspath(__file__))
    environment = dict(os.environ,
                       ZELQUIP_LIBRARY=os.path.join(build, "library", "libzelquip.so.1"),
                       PYTHONPATH=os.path.join(here, "..", "bindings", "python"),
                       PYTHONDONTWRITEBYTECODE="1")
    simulators = {}
    try:
        for size in BLOCKS:
            address = ADDRESS if size == BLOCKS[-1] else "127.0.9.20"
            simulators[size] = (address, subprocess.Popen(
                [os.path.join(build, "zelquip-sim"), "--points", str(size), address],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(0.3)
        address = simulators[BLOCKS[-1]][0]
        c_best = min(float(run([os.path.join(build, "query_loop"), address,
                                str(QUERIES)])[0]) for _ in range(RUNS))
        py_best = min(float(run([sys.executable, "-c", CHILD, "opc", address, str(QUERIES)],
                                environment)[0]) for _ in range(RUNS))
        print(f"{QUERIES:,} *OPC? queries on one connection, best of {RUNS}:")
        print(f"  C interface loop   {c_best:7.3f} s")
        print(f"  Python query()     {py_best:7.3f} s  ({py_best / c_best:.2f}x the C time)")

        for size, (address, _) in simulators.items():
            floor = float("inf")
            for _ in range(RUNS):
                start = time.perf_counter()
                subprocess.run([os.path.join(build, "minimal_stream_client"), address],
                               check=True, stdout=subprocess.DEVNULL)
                floor = min(floor, time.perf_counter() - start)
            print(f"a {size >> 20} MiB block, best of {RUNS} (peak growth of the process):")
            print(f"  C streaming floor    {floor:7.3f} s")
            for mode in ("wave", "raw"):
                best, grown = float("inf"), 0
                for _ in range(RUNS):
                    seconds, got, kib = run([sys.executable, "-c", CHILD, mode, address],
                                            environment)
                    if int(got) != size:
                        sys.exit(f"python_bench: the block was {got} bytes")
                    best = min(best, float(seconds))
                    grown = max(grown, int(kib) >> 10)
                name = "query_binary_values" if mode == "wave" else "query_raw"
                print(f"  {name:20} {best:7.3f} s  ({best / floor:.2f}x the floor), "
                      f"grew {grown} MiB")
    finally:
        for _, simulator in simulators.values():
            simulator.terminate()
            simulator.wait()

if __name__ == "__main__":
    main()
