"""Networked oscilloscopes from Python, over the zelquip library.

    import zelquip
    with zelquip.open("scope-3.lab:1861", timeout=3.0) as scope:
        print(scope.query("*IDN?"))

Errors are exceptions: :class:`Error` (an :class:`OSError`) with the
library's result code and text, :class:`Timeout` and
:class:`ConnectionFailed`. Text is ASCII with every other byte kept by
latin-1, so nothing is lost and nothing raises UnicodeDecodeError.
"""

from __future__ import annotations

from . import _memory
from ._instrument import Instrument, open
from ._library import (
    BAD_ADDRESS,
    BAD_ARGUMENT,
    CANCELLED,
    CLOSED,
    DONE,
    MORE,
    NO_CONNECTION,
    NO_MEMORY,
    OK,
    PROTOCOL,
    SYSTEM,
    TIMEOUT,
    TOO_LONG,
    UNKNOWN_HOST,
    ConnectionFailed,
    Error,
    Timeout,
    _lib,
    library_path,
    version,
)
from ._scan import Found, scan

__version__ = "0.2.0"

__all__ = [
    "ConnectionFailed",
    "Error",
    "Found",
    "Instrument",
    "Timeout",
    "open",
    "scan",
]
