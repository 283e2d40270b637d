#!/usr/bin/python3
"""The Python module against the C interface, through zelquip-sim.

- 10,000 query("*OPC?") on one connection, against the same loop in C
  (query_loop; goal: within 1.3x of its time);
- a 256 MiB IEEE 488.2 block read by query_binary_values into a numpy
  array, against the C streaming floor (minimal_stream_client, which reads
  into one reused buffer; goal: at least 0.7x its rate), with the peak
  memory of the process that does it (goal: the data, one copy and 32 MiB
  at most).

    bench/python_bench.py BUILD_DIR      (a tree with -DZELQUIP_BENCHMARKS=ON)
"""
import os
import resource
import subprocess
import sys
import time

ADDRESS = "127.0.9.5"
QUERIES = 10_000
BLOCK = 256 << 20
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
    else:
        start = time.perf_counter()
        wave = scope.query_binary_values("WAV:DATA?", datatype="b", container=numpy.array)
        seconds = time.perf_counter() - start
        print(seconds, wave.nbytes)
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
    simulator = subprocess.Popen(
        [os.path.join(build, "zelquip-sim"), "--points", str(BLOCK), ADDRESS],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.3)
        c_best = min(float(run([os.path.join(build, "query_loop"), ADDRESS,
                                str(QUERIES)])[0]) for _ in range(RUNS))
        py_best = min(float(run([sys.executable, "-c", CHILD, "opc", ADDRESS, str(QUERIES)],
                                environment)[0]) for _ in range(RUNS))
        print(f"{QUERIES:,} *OPC? queries on one connection, best of {RUNS}:")
        print(f"  C interface loop   {c_best:7.3f} s")
        print(f"  Python query()     {py_best:7.3f} s  ({py_best / c_best:.2f}x the C time)")

        floor = 0.0
        for _ in range(RUNS):
            start = time.perf_counter()
            subprocess.run([os.path.join(build, "minimal_stream_client"), ADDRESS],
                           check=True, stdout=subprocess.DEVNULL)
            floor = max(floor, BLOCK / (time.perf_counter() - start) / (1 << 20))
        rate = 0.0
        for _ in range(RUNS):
            seconds, size = run([sys.executable, "-c", CHILD, "wave", ADDRESS], environment)
            if int(size) < BLOCK:
                sys.exit(f"python_bench: the block was {size} bytes")
            rate = max(rate, int(size) / float(seconds) / (1 << 20))
        # The largest of the waited-for children: the Python reader, whose
        # 256 MiB dwarfs the C programs.
        peak_kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        print(f"a 256 MiB block into numpy, best of {RUNS}:")
        print(f"  C streaming floor          {floor:7.0f} MiB/s")
        print(f"  query_binary_values        {rate:7.0f} MiB/s  ({rate / floor:.2f}x the floor)")
        print(f"  peak memory of its process {peak_kib / 1024:7.0f} MiB "
              f"(the data is {BLOCK >> 20} MiB)")
    finally:
        simulator.terminate()
        simulator.wait()

if __name__ == "__main__":
    main()
