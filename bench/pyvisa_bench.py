#!/usr/bin/python3
"""PyVISA's layer over zelquip against the zelquip module directly, both
against zelquip-sim, in child processes of their own, interleaved, the
median of the rounds:

- 10,000 query("*OPC?") on one connection (goal: PyVISA adds at most 1.5x);
- query_binary_values of an 8 MiB and a 32 MiB int8 block into numpy, with
  the read termination "\\n" and without (goal: at most 1.5x the module's
  query_binary_values);
- write + read_raw of 32 MiB against the module's query_raw (goal: 1.2x);
- the peak memory of taking one 32 MiB wave (goal: the wave and 16 MiB);
- the same with PyVISA's idiom for large waves, chunk_size = 64 MiB (goal:
  within 1.1x of the default chunk size, the wave and 48 MiB at most), and
  1,000 *IDN? with chunk sizes of 64 MiB and 1 GiB (goal: as fast as with
  the default, nothing kept).

    bench/pyvisa_bench.py BUILD_DIR      (a tree with -DZELQUIP_BENCHMARKS=ON)
"""
import os
import statistics
import subprocess
import sys
import time

ADDRESS = "127.0.9.6"
QUERIES = 10_000
ROUNDS = 5
MIB = 1 << 20

CHILD = r"""
import resource, sys, time
work, mode, address, size = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
import numpy
if mode == "module":
    import zelquip
    scope = zelquip.open(address, timeout=30)
else:
    import pyvisa
    rm = pyvisa.ResourceManager("@zelquip")
    termination = None if "no-termination" in mode else "\n"
    scope = rm.open_resource(f"TCPIP::{address}::1861::SOCKET", read_termination=termination,
                             write_termination="\n", timeout=30000)
    if "chunk" in mode:  # PyVISA's idiom for large waveforms
        scope.chunk_size = int(mode.rsplit("-", 1)[1]) << 20
scope.query("*OPC?")
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
if work == "opc":
    for _ in range(size):
        scope.query("*OPC?")
elif work == "idn":
    for _ in range(size):
        scope.query("*IDN?")
elif work == "values":
    values = scope.query_binary_values("WAV:DATA?", datatype="b", container=numpy.array)
    assert len(values) == size, len(values)
elif mode == "module":
    raw = scope.query_raw("WAV:DATA?")
else:
    scope.write("WAV:DATA?")
    raw = scope.read_raw()
elapsed = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(elapsed, (peak - before) / 1024)
"""


def run(environment, work, mode, size):
    out = subprocess.run(
        [sys.executable, "-c", CHILD, work, mode, ADDRESS, str(size)],
        check=True,
        capture_output=True,
        text=True,
        env=environment,
    ).stdout.split()
    return float(out[0]), float(out[1])


def compare(environment, work, size, modes):
    """The median time of each mode over interleaved rounds, and the most
    memory each grew by."""
    times = {mode: [] for mode in modes}
    grown = {mode: 0.0 for mode in modes}
    for _ in range(ROUNDS):
        for mode in modes:
            seconds, mebibytes = run(environment, work, mode, size)
            times[mode].append(seconds)
            grown[mode] = max(grown[mode], mebibytes)
    return {mode: statistics.median(times[mode]) for mode in modes}, grown


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: pyvisa_bench.py BUILD_DIR")
    build = os.path.abspath(sys.argv[1])
    here = os.path.dirname(os.path.abspath(__file__))
    environment = dict(
        os.environ,
        ZELQUIP_LIBRARY=os.path.join(build, "library", "libzelquip.so.1"),
        PYTHONPATH=os.path.join(here, "..", "bindings", "python"),
        PYTHONDONTWRITEBYTECODE="1",
    )
    simulators = {}
    try:
        for points in (8 * MIB, 32 * MIB, 1000):
            address = ADDRESS if points == 1000 else f"127.0.9.{7 + points // (8 * MIB)}"
            simulators[points] = (address, subprocess.Popen(
                [os.path.join(build, "zelquip-sim"), "--points", str(points), address],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(0.3)
        medians, _ = compare(environment, "opc", QUERIES, ["module", "pyvisa"])
        print(f"{QUERIES:,} *OPC? on one connection, median of {ROUNDS} rounds:")
        print(f"  module {medians['module']:.3f} s, PyVISA {medians['pyvisa']:.3f} s: "
              f"{medians['pyvisa'] / medians['module']:.2f}x (goal: 1.5x or less)")
        use(ADDRESS)
        idn_modes = ["pyvisa", "pyvisa-chunk-64", "pyvisa-chunk-1024"]
        medians, grown = compare(environment, "idn", 1000, idn_modes)
        print("1,000 *IDN? by chunk size (PyVISA's default, 64 MiB, 1 GiB; goal: alike):")
        for mode in idn_modes:
            print(f"  {mode:22} {medians[mode]:.3f} s, grew {grown[mode]:.0f} MiB")
        chunked = ["pyvisa-chunk-64", "pyvisa-no-termination-chunk-64"]
        for points in (8 * MIB, 32 * MIB):
            use(simulators[points][0])
            modes = ["module", "pyvisa", "pyvisa-no-termination"] + chunked
            medians, grown = compare(environment, "values", points, modes)
            print(f"query_binary_values of {points // MIB} MiB int8 into numpy:")
            for mode in modes[1:]:
                print(f"  {mode:22} {medians[mode]:.3f} s: "
                      f"{medians[mode] / medians['module']:.2f}x the module's "
                      f"{medians['module']:.3f} s (goal: 1.5x); grew {grown[mode]:.0f} MiB "
                      f"(goal: {points // MIB + 16})")
        use(simulators[32 * MIB][0])
        medians, grown = compare(environment, "raw", 32 * MIB, ["module", "pyvisa-no-termination"])
        print(f"write + read_raw of 32 MiB: {medians['pyvisa-no-termination']:.3f} s, "
              f"{medians['pyvisa-no-termination'] / medians['module']:.2f}x query_raw's "
              f"{medians['module']:.3f} s (goal: 1.2x)")
    finally:
        for _, simulator in simulators.values():
            simulator.terminate()
            simulator.wait()


def use(address):
    global ADDRESS
    ADDRESS = address


if __name__ == "__main__":
    main()
