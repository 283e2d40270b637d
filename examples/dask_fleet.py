#!/usr/bin/python3
"""Acquires from a fleet of instruments at once on a Dask cluster.

    examples/dask_fleet.py TARGET... [--scheduler ADDRESS] [--timeout SECONDS]
    examples/dask_fleet.py --capture N [--every SECONDS] --to STORE.zarr
        [--query QUERY] [--samples TYPE] [--scale A] [--offset B] [--unit UNIT]
        TARGET... [--scheduler ADDRESS] [--timeout SECONDS]

One task per instrument runs on the cluster's workers; each opens its own
connection (connections are not sent between processes), reads the
identity and WAV:DATA? as int8 samples, and returns a summary. One JSON line
is printed per target, in the order given:

    {"target": ..., "identity": ..., "samples": N, "min": ..., "max": ...,
     "mean": ..., "milliseconds": ...}

or {"target": ..., "error": ..., "milliseconds": ...} for a target that
failed; one bad target never stops the others. The exit status is 0 when
every target answered, 1 when any failed, 2 for a usage error.

With --capture, each task captures N traces of its instrument (QUERY, by
default WAV:DATA?, as samples of TYPE, by default int8), one every SECONDS
from a start shared by every task, and writes them as its own variable of
the Zarr store STORE.zarr, laid out as `zelquip --capture` lays out its
NetCDF file (a variable per instrument over time and its own samples, in
UNIT, stored as the wire's values with scale_factor and add_offset, the
instrument's address and identity), with when each of its rounds started
as NAME_time; the store's time coordinate is that of the first target that
answered. `xarray.open_zarr(STORE)` gives the rack's captures as one data
set. The JSON line of a target then says {"target", "variable", "captures",
"milliseconds"}, or its error; an instrument that fails leaves no variable
and never stops the others.

Without --scheduler a local cluster of two worker processes does the work,
listening on loopback only. With --scheduler tcp://HOST:8786 the tasks go
to a running cluster: start `dask-scheduler` on one machine and
`dask-worker tcp://HOST:8786` on each machine that can reach instruments,
with python3-zelquip (or the zelquip module and its library) installed on
every worker.
"""

import argparse
import json
import sys
import time


def acquire(target: str, timeout: float) -> dict:
    """Runs on a worker: one instrument's identity and samples, summed up."""
    import numpy
    import zelquip

    started = time.monotonic()

    def elapsed() -> int:
        return round((time.monotonic() - started) * 1000)

    try:
        with zelquip.open(target, timeout=timeout) as scope:
            identity = scope.query("*IDN?")
            samples = scope.query_binary_values("WAV:DATA?", datatype="b", container=numpy.array)
    except zelquip.Error as error:
        return {"target": target, "error": str(error), "milliseconds": elapsed()}
    summary = {"target": target, "identity": identity, "samples": int(samples.size)}
    if samples.size:
        summary.update(
            min=int(samples.min()), max=int(samples.max()), mean=float(samples.mean())
        )
    else:
        summary.update(min=None, max=None, mean=None)
    summary["milliseconds"] = elapsed()
    return summary


def capture_to(target: str, store: str, settings: dict, start: float) -> dict:
    """Runs on a worker: one instrument's captures as its variable of the
    Zarr store."""
    import zelquip
    from zelquip import _capture

    started = time.monotonic()

    def elapsed() -> int:
        return round((time.monotonic() - started) * 1000)

    # The rounds of every task start together.
    time.sleep(max(0.0, start - time.time()))
    try:
        with zelquip.open(target, timeout=settings["timeout"]) as scope:
            data = scope.capture(
                settings["count"], settings["query"], settings["samples"],
                every=settings["every"], scale=settings["scale"], offset=settings["offset"],
                unit=settings["unit"])
    except (zelquip.Error, ValueError) as error:
        return {"target": target, "error": str(error), "milliseconds": elapsed()}
    name = _capture.variable_name(target)
    # The time coordinate is the store's, written once all are in; this
    # instrument's own times go beside its variable.
    own = data.drop_vars("time")
    own[f"{name}_time"] = ("time", data["time"].values, {"long_name": "when the round started"})
    own.attrs = settings["attributes"]
    own.to_zarr(store, mode="a", consolidated=False)
    return {"target": target, "variable": name, "captures": settings["count"],
            "milliseconds": elapsed(), "times": data["time"].values.astype("int64").tolist()}


def run_captures(client, arguments) -> bool:
    """The captures on the cluster into one Zarr store; True when any
    target failed."""
    import numpy
    import xarray
    import zarr

    import zelquip

    # What the store says of itself, written by every task alike.
    attributes = {
        "Conventions": "CF-1.8", "title": f"captures of {arguments.query}",
        "source": f"zelquip {zelquip.__version__}", "query": arguments.query,
        "zelquip_version": zelquip.__version__,
        "history": " ".join(["dask_fleet.py", *sys.argv[1:]]),
    }
    settings = {"count": arguments.capture, "every": arguments.every, "query": arguments.query,
                "samples": arguments.samples, "scale": arguments.scale,
                "offset": arguments.offset, "unit": arguments.unit,
                "timeout": arguments.timeout, "attributes": attributes}
    xarray.Dataset(attrs=attributes).to_zarr(arguments.to, mode="w", consolidated=False)
    start = time.time() + 2  # time for every worker to take its task
    futures = client.map(capture_to, arguments.targets, store=arguments.to, settings=settings,
                         start=start, pure=False)
    failed = False
    times = None
    for target, future in zip(arguments.targets, futures):
        try:
            summary = future.result()
        except Exception as error:  # a worker lost, a task that raised
            summary = {"target": target, "error": f"{type(error).__name__}: {error}"}
        failed |= "error" in summary
        own = summary.pop("times", None)
        if times is None and own is not None:
            times = numpy.array(own, dtype="datetime64[ns]")
        print(json.dumps(summary), flush=True)
    if times is not None:
        xarray.Dataset(coords={"time": ("time", times, {
            "standard_name": "time", "long_name": "when the round started", "axis": "T"})},
            attrs=attributes).to_zarr(arguments.to, mode="a", consolidated=False)
    zarr.consolidate_metadata(arguments.to)
    return failed


def main() -> int:
    parser = argparse.ArgumentParser(
        description="Acquire from every TARGET at once on a Dask cluster; one JSON line each."
    )
    parser.add_argument("targets", nargs="+", metavar="TARGET", help="HOST[:PORT] of an instrument")
    parser.add_argument(
        "--scheduler", metavar="ADDRESS", help="a running cluster's scheduler (tcp://HOST:8786)"
    )
    parser.add_argument(
        "--timeout", type=float, default=3.0, metavar="SECONDS", help="each wait's limit (3)"
    )
    parser.add_argument("--capture", type=int, metavar="N",
                        help="capture N traces from each target into --to")
    parser.add_argument("--every", type=float, metavar="SECONDS",
                        help="a capture every SECONDS (default: each when the last came)")
    parser.add_argument("--to", metavar="STORE.zarr", help="the Zarr store of the captures")
    parser.add_argument("--query", default="WAV:DATA?", help="the query of each trace (WAV:DATA?)")
    parser.add_argument("--samples", default="int8", metavar="TYPE",
                        help="how its samples are stored (int8)")
    parser.add_argument("--scale", type=float, default=1.0, metavar="A", help="values: sample * A")
    parser.add_argument("--offset", type=float, default=0.0, metavar="B", help="... + B")
    parser.add_argument("--unit", metavar="UNIT", help="what the values are in (V)")
    arguments = parser.parse_args()
    if not 0 < arguments.timeout <= 86400:
        parser.error("--timeout takes seconds above 0, at most a day")
    if arguments.capture is not None:
        if arguments.capture < 1:
            parser.error("--capture takes a whole number of captures above 0")
        if not arguments.to:
            parser.error("--capture needs --to STORE.zarr")
        if arguments.every is not None and not arguments.every > 0:
            parser.error("--every takes seconds above 0")
    elif arguments.to or arguments.every is not None:
        parser.error("--to and --every go with --capture")

    from dask.distributed import Client, LocalCluster

    cluster = None
    if arguments.scheduler:
        client = Client(arguments.scheduler)
    else:
        cluster = LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=None,
        )
        client = Client(cluster)
    failed = False
    try:
        if arguments.capture is not None:
            return 1 if run_captures(client, arguments) else 0
        # pure=False: the same target given twice is acquired twice.
        futures = client.map(
            acquire, arguments.targets, timeout=arguments.timeout, pure=False
        )
        for target, future in zip(arguments.targets, futures):
            try:
                summary = future.result()
            except Exception as error:  # a worker lost, a task that raised
                summary = {"target": target, "error": f"{type(error).__name__}: {error}"}
            failed |= "error" in summary
            print(json.dumps(summary), flush=True)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
