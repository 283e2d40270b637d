"""The library itself: where it is looked for, its calls declared, its
results and the failures they raise."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
from typing import Any, List

# Results of the C interface (zelquip.h).
OK = 0
BAD_ARGUMENT = 1
BAD_ADDRESS = 2
UNKNOWN_HOST = 3
NO_CONNECTION = 4
TIMEOUT = 5
CLOSED = 6
PROTOCOL = 7
TOO_LONG = 8
CANCELLED = 9
NO_MEMORY = 10
SYSTEM = 11
MORE = 12  # no failure: a read filled the buffer and the reply goes on
DONE = 13  # no failure: a scan has no address left


class Error(OSError):
    """A call of the library failed: ``result`` is its code, the message its text."""

    def __init__(self, result: int, text: str) -> None:
        super().__init__(text)
        self.result = result
        self.text = text

    def __str__(self) -> str:
        return self.text


class Timeout(Error, TimeoutError):
    """No reply data came within the timeout."""


class ConnectionFailed(Error, ConnectionError):
    """Refused, unreachable, an unknown host, or closed by the instrument."""


_SINK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)


class _ScanResult(ctypes.Structure):
    _fields_ = [
        ("address", ctypes.c_char_p),
        ("identity", ctypes.c_char_p),
        ("error", ctypes.c_char_p),
        ("milliseconds", ctypes.c_longlong),
    ]



def _candidates() -> List[str]:
    """Where the library is looked for, in turn."""
    given = os.environ.get("ZELQUIP_LIBRARY")
    if given:
        return [given]
    here = os.path.dirname(os.path.abspath(__file__))
    if sys.platform == "win32":
        # Beside the module, in the Windows zip's bin folder, or on the PATH.
        in_zip = os.path.join(here, os.pardir, os.pardir, "bin", "zelquip.dll")
        return [os.path.join(here, "zelquip.dll"), os.path.normpath(in_zip), "zelquip.dll"]
    found = ctypes.util.find_library("zelquip")
    return [os.path.join(here, "libzelquip.so.1"), "libzelquip.so.1"] + ([found] if found else [])


def _load() -> ctypes.CDLL:
    tried = []
    for candidate in _candidates():
        try:
            library = ctypes.CDLL(candidate)
        except OSError as why:
            tried.append(f"{candidate} ({why})")
            continue
        _declare(library)
        return library
    raise ImportError(
        "zelquip: cannot load the zelquip library; tried "
        + "; ".join(tried)
        + ". Install libzelquip1, or set ZELQUIP_LIBRARY to the library's path."
    )


def _declare(lib: ctypes.CDLL) -> None:
    c = ctypes
    lib.zq_version.restype = c.c_char_p
    lib.zq_result_text.restype = c.c_char_p
    lib.zq_result_text.argtypes = [c.c_int]
    lib.zq_open.restype = c.c_void_p
    lib.zq_open.argtypes = [c.c_char_p, c.c_double, c.POINTER(c.c_int)]
    lib.zq_new.restype = c.c_void_p
    lib.zq_new.argtypes = [c.c_char_p, c.c_double, c.POINTER(c.c_int)]
    lib.zq_connect.argtypes = [c.c_void_p]
    lib.zq_cancel_withdraw.argtypes = [c.c_void_p]
    lib.zq_close.restype = None
    lib.zq_close.argtypes = [c.c_void_p]
    lib.zq_set_timeout.argtypes = [c.c_void_p, c.c_double]
    lib.zq_timeout.restype = c.c_double
    lib.zq_timeout.argtypes = [c.c_void_p]
    lib.zq_reopen.argtypes = [c.c_void_p]
    lib.zq_is_open.argtypes = [c.c_void_p]
    lib.zq_target.restype = c.c_char_p
    lib.zq_target.argtypes = [c.c_void_p]
    lib.zq_write.argtypes = [c.c_void_p, c.c_void_p, c.c_size_t]
    lib.zq_query.argtypes = [
        c.c_void_p,
        c.c_char_p,
        c.POINTER(c.c_void_p),
        c.POINTER(c.c_size_t),
        c.c_size_t,
    ]
    lib.zq_read.argtypes = [c.c_void_p, c.POINTER(c.c_void_p), c.POINTER(c.c_size_t), c.c_size_t]
    lib.zq_read_stream.argtypes = [c.c_void_p, _SINK, c.c_void_p]
    lib.zq_read_into.argtypes = [c.c_void_p, c.c_void_p, c.c_size_t, c.POINTER(c.c_size_t)]
    lib.zq_block_data.argtypes = [
        c.c_void_p,
        c.c_size_t,
        c.POINTER(c.c_void_p),
        c.POINTER(c.c_size_t),
    ]
    lib.zq_cancel.argtypes = [c.c_void_p]
    lib.zq_error_text.restype = c.c_char_p
    lib.zq_error_text.argtypes = [c.c_void_p]
    lib.zq_free.restype = None
    lib.zq_free.argtypes = [c.c_void_p]
    lib.zq_scan_start.restype = c.c_void_p
    lib.zq_scan_start.argtypes = [c.c_char_p, c.c_double, c.c_int, c.POINTER(c.c_int)]
    lib.zq_scan_next.argtypes = [c.c_void_p, c.POINTER(_ScanResult)]
    lib.zq_scan_cancel.argtypes = [c.c_void_p]
    lib.zq_scan_end.restype = None
    lib.zq_scan_end.argtypes = [c.c_void_p]


_lib = _load()


def version() -> str:
    """The library's version, "0.2.0"."""
    return _lib.zq_version().decode("ascii")


def library_path() -> str:
    """Where the library was loaded from, as it was named to the loader."""
    return str(_lib._name)


def _raise(result: int, text: str) -> None:
    if not text:
        text = _lib.zq_result_text(result).decode("latin-1")
    if result == TIMEOUT:
        raise Timeout(result, text)
    if result in (NO_CONNECTION, UNKNOWN_HOST, CLOSED):
        raise ConnectionFailed(result, text)
    raise Error(result, text)


def _target_bytes(target: Any, what: str) -> bytes:
    """A target or range as the library takes it: text or bytes, no NUL."""
    if isinstance(target, str):
        encoded = target.encode("latin-1")
    elif isinstance(target, (bytes, bytearray)):
        encoded = bytes(target)
    else:
        raise TypeError(f"the {what} is text or bytes, not {type(target).__name__}")
    if b"\0" in encoded:
        raise ValueError(f"the {what} holds a NUL character: {target!r}")
    return encoded
