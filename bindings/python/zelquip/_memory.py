"""Memory for large replies: buffers that are filled once, straight from the
connection, and never zeroed, grown or copied on the way to the caller.

Faulting in a fresh buffer a 4 KiB page at a time, and copying it, is what
taking a large reply costs most; so a buffer that is about to be filled is
made without zeroing, in large pages where the system offers them, and a
reply that the caller gets as bytes is filled in the bytes object itself
(as a C extension fills one that no one else has seen yet)."""

from __future__ import annotations

import ctypes
import sys
from typing import Any, Optional

_PAGE = 4096
_MADV_HUGEPAGE = 14


def _large_page_advice() -> Optional[Any]:
    """madvise(), where the system has it and large pages on advice."""
    if not sys.platform.startswith("linux"):
        return None
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        advise = libc.madvise
    except (OSError, AttributeError):
        return None
    advise.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    advise.restype = ctypes.c_int
    return advise


_advise = _large_page_advice()


def prefer_large_pages(address: int, size: int) -> None:
    """Asks for large pages for the whole pages of [address, address + size)."""
    if _advise is None or size < 2 * _PAGE:
        return
    start = -(-address // _PAGE) * _PAGE
    length = (address + size - start) // _PAGE * _PAGE
    if length > 0:
        _advise(start, length, _MADV_HUGEPAGE)


class _PythonApi:
    """CPython's own calls for making and sizing bytes and bytearrays, as
    function objects of our own (the shared ctypes.pythonapi ones keep
    their declarations for whoever else uses them)."""

    def __init__(self) -> None:
        c = ctypes
        api = c.pythonapi

        def call(name: str, result: Any, *arguments: Any) -> Any:
            return c.PYFUNCTYPE(result, *arguments)((name, api))

        # A new reference, kept as a number: ours until handed over.
        self.new_bytes = call("PyBytes_FromStringAndSize", c.c_void_p, c.c_void_p, c.c_ssize_t)
        self.resize_bytes = call("_PyBytes_Resize", c.c_int, c.POINTER(c.c_void_p), c.c_ssize_t)
        self.release = call("Py_DecRef", None, c.c_void_p)
        self.resize_bytearray = call("PyByteArray_Resize", c.c_int, c.py_object, c.c_ssize_t)


def _python_api() -> Optional[_PythonApi]:
    if getattr(ctypes, "pythonapi", None) is None or sys.implementation.name != "cpython":
        return None
    try:
        api = _PythonApi()
    except AttributeError:
        return None
    # Where a bytes object's data starts: checked, not assumed.
    probe = b"zelquip"
    if ctypes.string_at(id(probe) + bytes.__basicsize__ - 1, len(probe)) != probe:
        return None
    return api


_api = _python_api()
_BYTES_DATA = bytes.__basicsize__ - 1


def unfilled_bytearray(size: int) -> bytearray:
    """A bytearray of `size` bytes about to be filled: not zeroed first, in
    large pages where the system offers them. MemoryError as bytearray(size)."""
    if _api is None:
        return bytearray(size)
    whole = bytearray()
    _api.resize_bytearray(whole, size)
    if size >= 2 * _PAGE:
        place = ctypes.c_char.from_buffer(whole)
        address = ctypes.addressof(place)
        del place  # the bytearray may be resized again once this is gone
        prefer_large_pages(address, size)
    return whole


class BytesToFill:
    """A bytes object of at most `size` bytes that no one has seen yet, to
    be filled at `address` and handed over by done(length): the caller's
    bytes are the very memory the reply was read into. Where the
    interpreter offers no way to do this, a bytearray is filled and done()
    copies it. MemoryError when there is no room."""

    def __init__(self, size: int) -> None:
        self.size = size
        self._pointer = 0
        self._fallback: Optional[bytearray] = None
        if _api is None:
            self._fallback = bytearray(size)
            self.address = ctypes.addressof(ctypes.c_char.from_buffer(self._fallback))
            return
        self._pointer = _api.new_bytes(None, size) or 0
        if not self._pointer:
            raise MemoryError(f"no memory for a reply of {size} bytes")
        self.address = self._pointer + _BYTES_DATA
        prefer_large_pages(self.address, size)

    def done(self, length: int) -> bytes:
        """The first `length` bytes (at most size) as bytes; nothing is
        copied unless the interpreter offers no other way."""
        if not 0 <= length <= self.size:
            raise ValueError(f"{length} bytes do not fit in {self.size}")
        if self._fallback is not None:
            data, self._fallback = bytes(memoryview(self._fallback)[:length]), None
            return data
        slot = ctypes.c_void_p(self._pointer)
        self._pointer = 0
        if length != self.size:
            # In place: the object is ours alone. On failure it is freed
            # and MemoryError raised.
            _api.resize_bytes(ctypes.byref(slot), length)
        data = ctypes.cast(slot, ctypes.py_object).value
        _api.release(slot)
        return data

    def release(self) -> None:
        """Lets the memory go unused (a read that failed)."""
        self._fallback = None
        if self._pointer:
            pointer, self._pointer = self._pointer, 0
            _api.release(ctypes.c_void_p(pointer))

    def __del__(self) -> None:
        self.release()


class BytearrayToFill:
    """The same for a bytearray (a buffer the caller may change, such as
    the one a writable numpy array views): filled at `address`, handed over
    by done(length) without a copy."""

    def __init__(self, size: int) -> None:
        self.size = size
        self._whole: Optional[bytearray] = unfilled_bytearray(size)
        place = ctypes.c_char.from_buffer(self._whole) if size else None
        self.address = ctypes.addressof(place) if place is not None else 0
        del place  # the bytearray may be resized once this is gone

    def done(self, length: int) -> bytearray:
        if self._whole is None or not 0 <= length <= self.size:
            raise ValueError(f"{length} bytes do not fit in {self.size}")
        whole, self._whole = self._whole, None
        del whole[length:]  # a few bytes at most: shrinks in place
        return whole

    def release(self) -> None:
        self._whole = None

