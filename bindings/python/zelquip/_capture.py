"""Instrument.capture: many traces over time as an xarray Dataset laid out
as the file `zelquip --capture` writes (CF conventions), so that
Dataset.to_netcdf writes what the program writes."""

from __future__ import annotations

import datetime
import re
import time
from typing import Any, Dict, Optional, Tuple

# The module's struct codes of the sample types the program names, with
# their byte order.
_TYPES: Dict[str, Tuple[str, bool]] = {"int8": ("b", False), "uint8": ("B", False)}
for _bits, _code in ((16, "h"), (32, "i")):
    for _signed, _letter in (("int", _code), ("uint", _code.upper())):
        _TYPES[f"{_signed}{_bits}"] = (_letter, False)
        _TYPES[f"{_signed}{_bits}le"] = (_letter, False)
        _TYPES[f"{_signed}{_bits}be"] = (_letter, True)
for _bits, _code in ((32, "f"), (64, "d")):
    _TYPES[f"float{_bits}"] = (_code, False)
    _TYPES[f"float{_bits}le"] = (_code, False)
    _TYPES[f"float{_bits}be"] = (_code, True)
for _code in "bBhHiIfd":
    _TYPES.setdefault(_code, (_code, False))

# Each type as the file stores it (the classic format has signed integers
# alone: an unsigned one is stored in the signed type of its size, with
# _Unsigned), and the type's fill value.
_STORED = {"b": ("i1", -127), "B": ("i1", -127), "h": (">i2", -32767), "H": (">i2", -32767),
           "i": (">i4", -2147483647), "I": (">i4", -2147483647),
           "f": (">f4", 9.9692099683868690e36), "d": (">f8", 9.9692099683868690e36)}


def variable_name(target: str) -> str:
    """The name of an instrument's variable, as the program gives it: every
    character but letters, digits and underscores an underscore, and one
    before a leading digit."""
    name = re.sub(r"[^A-Za-z0-9_]", "_", target)
    return "_" + name if not name or name[0].isdigit() else name


def _utc_text(moment: datetime.datetime) -> str:
    return moment.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def capture(
    instrument: Any,
    count: int,
    query: str,
    datatype: str,
    every: Optional[float] = None,
    scale: float = 1.0,
    offset: float = 0.0,
    unit: Optional[str] = None,
    x_increment: Optional[float] = None,
    x_origin: float = 0.0,
) -> Any:
    try:
        import numpy
        import xarray
    except ImportError as why:
        raise ImportError(
            f"Instrument.capture needs numpy and xarray (python3-xarray): {why}"
        ) from None
    if isinstance(count, bool) or not isinstance(count, int) or count < 1:
        raise ValueError(f"count is a whole number of captures above 0, not {count!r}")
    if every is not None and not every > 0:
        raise ValueError(f"every is seconds above 0, or None, not {every!r}")
    if x_increment is not None and not x_increment > 0:
        raise ValueError(f"x_increment is seconds above 0, or None, not {x_increment!r}")
    if datatype not in _TYPES:
        raise ValueError(f"datatype is one of {', '.join(sorted(_TYPES))}, not {datatype!r}")
    code, big_endian = _TYPES[datatype]
    stored, fill = _STORED[code]

    identity = instrument.query("*IDN?")
    started_wall = datetime.datetime.now(datetime.timezone.utc)
    started = time.monotonic()
    slot = started
    times = numpy.empty(count, dtype="f8")
    traces = None
    for index in range(count):
        if every is not None and index > 0:
            slot += every
            if time.monotonic() < slot:
                time.sleep(slot - time.monotonic())
            else:
                slot = time.monotonic()  # late: not made up for
        times[index] = time.monotonic() - started
        values = instrument.query_binary_values(
            query, datatype=code, is_big_endian=big_endian, container=numpy.array
        )
        if traces is None:
            traces = numpy.empty((count, len(values)), dtype=stored)
        elif len(values) != traces.shape[1]:
            raise ValueError(
                f"a trace of {len(values)} samples, where the first had {traces.shape[1]}"
            )
        # The wire's values, as the file stores them: an unsigned type's
        # bits in the signed type of its size.
        traces[index] = values.view(values.dtype.str.replace("u", "i"))
    assert traces is not None
    name = variable_name(instrument._target)
    samples = f"{name}_sample"
    attributes: Dict[str, Any] = {"long_name": identity}
    if unit:
        attributes["units"] = unit
    if scale != 1.0 or offset != 0.0:
        attributes["scale_factor"] = float(scale)
        attributes["add_offset"] = float(offset)
    attributes["_FillValue"] = numpy.array(fill, dtype=stored)
    if code in "BHI":
        attributes["_Unsigned"] = "true"
    attributes["address"] = instrument._target
    attributes["identity"] = identity
    since = _utc_text(started_wall)
    coordinates: Dict[str, Any] = {
        "time": ("time", times, {
            "standard_name": "time", "long_name": "when the round started",
            "units": f"seconds since {since}", "calendar": "standard", "axis": "T"}),
    }
    if x_increment is not None:
        coordinates[samples] = (samples, x_origin + numpy.arange(traces.shape[1]) * x_increment,
                                {"long_name": "time of the sample", "units": "s"})
    from . import __version__

    raw = xarray.Dataset(
        {name: (("time", samples), traces, attributes)},
        coords=coordinates,
        attrs={
            "Conventions": "CF-1.8",
            "title": f"captures of {query}",
            "source": f"zelquip {__version__}",
            "query": query,
            "zelquip_version": __version__,
            "history": f"{since} zelquip.Instrument.capture({count}, {query!r}, {datatype!r})",
        },
    )
    # Decoded as a reader decodes the file: values in units, times as
    # datetime64, and the way back to the file kept in each encoding.
    return xarray.decode_cf(raw)
