#!/usr/bin/python3
"""Acquires from a fleet of instruments at once on a Dask cluster.

    examples/dask_fleet.py TARGET... [--scheduler ADDRESS] [--timeout SECONDS]

One task per instrument runs on the cluster's workers; each opens its own
connection (connections are not sent between processes), reads the
identity and WAV:DATA? as int8 samples, and returns a summary. One JSON line
is printed per target, in the order given:

    {"target": ..., "identity": ..., "samples": N, "min": ..., "max": ...,
     "mean": ..., "milliseconds": ...}

or {"target": ..., "error": ..., "milliseconds": ...} for a target that
failed; one bad target never stops the others. The exit status is 0 when
every target answered, 1 when any failed, 2 for a usage error.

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
    arguments = parser.parse_args()
    if not 0 < arguments.timeout <= 86400:
        parser.error("--timeout takes seconds above 0, at most a day")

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
