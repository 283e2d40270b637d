#!/usr/bin/python3
"""PyVISA's layer over zelquip: 10,000 query("*OPC?") on one connection
through pyvisa.ResourceManager("@zelquip"), against the same loop through
the zelquip module directly, both against zelquip-sim (goal: PyVISA adds at
most 1.5x), best of 3 runs each, interleaved.

    bench/pyvisa_bench.py BUILD_DIR      (a tree with -DZELQUIP_BENCHMARKS=ON)
"""
import os
import subprocess
import sys
import time

ADDRESS = "127.0.9.6"
QUERIES = 10_000
RUNS = 3

CHILD = r"""
import sys, time
mode, address, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
if mode == "pyvisa":
    import pyvisa
    rm = pyvisa.ResourceManager("@zelquip")
    scope = rm.open_resource(f"TCPIP::{address}::1861::SOCKET",
                             read_termination="\n", write_termination="\n")
else:
    import zelquip
    scope = zelquip.open(address)
assert scope.query("*OPC?") == "1"
start = time.perf_counter()
for _ in range(count):
    scope.query("*OPC?")
print(time.perf_counter() - start)
"""


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: pyvisa_bench.py BUILD_DIR")
    build = os.path.abspath(sys.argv[1])
    here = os.path.dirname(os.path.abspath(__file__))
    environment = dict(
        os.environ,
        ZELQUIP_LIBRARY=os.path.join(build, "library", "libzelquip.so.1"),
        PYTHONPATH=os.path.join(here, "..", "python"),
        PYTHONDONTWRITEBYTECODE="1",
    )
    simulator = subprocess.Popen(
        [os.path.join(build, "zelquip-sim"), ADDRESS],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    best = {"zelquip": float("inf"), "pyvisa": float("inf")}
    try:
        time.sleep(0.3)
        for _ in range(RUNS):
            for mode in best:
                out = subprocess.run(
                    [sys.executable, "-c", CHILD, mode, ADDRESS, str(QUERIES)],
                    check=True,
                    capture_output=True,
                    text=True,
                    env=environment,
                ).stdout
                best[mode] = min(best[mode], float(out))
    finally:
        simulator.terminate()
        simulator.wait()
    ratio = best["pyvisa"] / best["zelquip"]
    print(f"{QUERIES:,} *OPC? queries on one connection, best of {RUNS}:")
    print(f"  zelquip module       {best['zelquip']:7.3f} s")
    print(f"  PyVISA, @zelquip     {best['pyvisa']:7.3f} s  ({ratio:.2f}x; goal: 1.5x or less)")


if __name__ == "__main__":
    main()
