"""Scans: every address of a range that accepts a connection, and who it is."""

from __future__ import annotations

import ctypes
from typing import Any, List, NamedTuple, Optional

from . import _interrupts
from ._library import DONE, OK, _lib, _raise, _ScanResult, _target_bytes

class Found(NamedTuple):
    """One address of a scan that accepted a connection."""

    address: str
    identity: Optional[str]
    milliseconds: int
    error: str


def scan(range_: Any, timeout: float = 1.0, parallel: int = 0) -> List[Found]:
    """Every address of `range_` ("192.0.2.0/24", or one address) that
    accepted a connection on port 1861, in address order. Ctrl-C ends the
    scan at once."""
    encoded = _target_bytes(range_, "range")
    made = ctypes.c_int(0)
    session = _lib.zq_scan_start(encoded, ctypes.c_double(timeout), parallel, ctypes.byref(made))
    shown = encoded.decode("latin-1")
    if not session:
        _raise(made.value, f"{_lib.zq_result_text(made.value).decode()}: {shown}")
    rows: List[Found] = []
    row = _ScanResult()
    try:
        while True:
            result = _interrupts._interruptible(
                lambda: _lib.zq_scan_cancel(session),
                # The session ends with the call either way: nothing to withdraw.
                lambda: None,
                _lib.zq_scan_next,
                session,
                ctypes.byref(row),
            )
            if result == DONE:
                return rows
            if result != OK:
                _raise(result, f"{_lib.zq_result_text(result).decode()}: {shown}")
            identity = row.identity.decode("latin-1") if row.identity is not None else None
            rows.append(
                Found(row.address.decode("ascii"), identity, int(row.milliseconds),
                      row.error.decode("latin-1"))
            )
    finally:
        _lib.zq_scan_end(session)
