"""examples/dask_fleet.py on a local Dask cluster against four simulators,
one of them silent, on loopback (127.80.0.0/16 and nothing else)."""

import json
import os
import subprocess
import sys

import numpy

from support import IDENTITY, Simulator, triangle_bytes, use_network

use_network(80)

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "..", "examples", "dask_fleet.py")


def test_a_fleet_on_a_local_cluster_one_line_each_in_order():
    sizes = [1000, 250, 4000]
    answering = [
        Simulator("--wave", "triangle", "--points", str(size), "--identity", f"SCOPE-{i}")
        for i, size in enumerate(sizes)
    ]
    silent = Simulator("--fault", "silent")
    targets = [answering[0].address, silent.address, answering[1].address, answering[2].address]
    try:
        run = subprocess.run(
            [sys.executable, EXAMPLE, *targets, "--timeout", "1"],
            capture_output=True,
            text=True,
            timeout=180,
        )
    finally:
        for each in [*answering, silent]:
            each.stop()
    assert run.returncode == 1, run.stderr  # one target failed
    lines = [json.loads(line) for line in run.stdout.splitlines()]
    assert [line["target"] for line in lines] == targets
    quiet = lines.pop(1)
    assert "no reply within 1 s" in quiet["error"] and quiet["milliseconds"] >= 900
    for i, (line, size) in enumerate(zip(lines, sizes)):
        samples = numpy.frombuffer(triangle_bytes(size), dtype=numpy.int8)
        assert line["identity"] == f"SCOPE-{i}"
        assert line["samples"] == size
        assert (line["min"], line["max"]) == (int(samples.min()), int(samples.max()))
        assert abs(line["mean"] - float(samples.mean())) < 1e-9
        assert line["milliseconds"] >= 0 and "error" not in line


def test_usage_errors_and_every_target_answering():
    bad = subprocess.run(
        [sys.executable, EXAMPLE, "--timeout", "0", "127.80.0.1"], capture_output=True, text=True
    )
    assert bad.returncode == 2 and "--timeout" in bad.stderr and not bad.stdout
    running = Simulator()
    try:
        run = subprocess.run(
            [sys.executable, EXAMPLE, running.address, running.address],
            capture_output=True,
            text=True,
            timeout=180,
        )
    finally:
        running.stop()
    assert run.returncode == 0, run.stderr
    assert [json.loads(line)["identity"] for line in run.stdout.splitlines()] == [IDENTITY] * 2


def test_captures_of_a_fleet_into_one_zarr_store(tmp_path):
    """Three instruments, one silent: each answering one is its own
    variable of the store, its traces the module's values in volts; the
    silent one fails alone."""
    import xarray
    import zelquip

    sizes = [300, 700, 500]
    answering = [Simulator("--points", str(size), "--identity", f"SCOPE-{i}")
                 for i, size in enumerate(sizes)]
    silent = Simulator("--fault", "silent")
    targets = [answering[0].address, silent.address, answering[1].address, answering[2].address]
    store = tmp_path / "rack.zarr"
    try:
        expected = []
        for each in answering:
            with zelquip.open(each.address) as scope:
                expected.append(scope.query_binary_values("WAV:DATA?", datatype="b",
                                                          container=numpy.array))
        run = subprocess.run(
            [sys.executable, EXAMPLE, "--capture", "3", "--every", "0.1", "--to", str(store),
             "--scale", "0.01", "--offset", "1", "--unit", "V", *targets, "--timeout", "1"],
            capture_output=True, text=True, timeout=180)
    finally:
        for each in [*answering, silent]:
            each.stop()
    assert run.returncode == 1, run.stderr
    lines = [json.loads(line) for line in run.stdout.splitlines()]
    assert [line["target"] for line in lines] == targets
    assert "no reply within 1 s" in lines[1]["error"]
    with xarray.open_zarr(store) as data:
        assert data.attrs["Conventions"] == "CF-1.8"
        assert data.sizes["time"] == 3 and data["time"].dtype.kind == "M"
        for each, values in zip(answering, expected):
            name = "_" + each.address.replace(".", "_")
            trace = data[name]
            assert trace.attrs["units"] == "V" and trace.attrs["address"] == each.address
            for row in trace.values:
                numpy.testing.assert_allclose(row, values * 0.01 + 1, rtol=1e-6)
        assert "_" + silent.address.replace(".", "_") not in data

