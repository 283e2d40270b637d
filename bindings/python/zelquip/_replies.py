"""Replies as the library hands them over, and what a reply's first bytes
tell: the IEEE 488.2 block that may start it, and where its data lies."""

from __future__ import annotations

import ctypes
import sys
from typing import Any, Optional, Tuple

from ._library import OK, PROTOCOL, Error, _lib

class _Reply:
    """A reply the library allocated; freed when the last view of it goes."""

    # Where an interrupt cuts __init__ short, __del__ finds nothing to free.
    pointer = 0
    length = 0

    def __init__(self, pointer: int = 0, length: int = 0) -> None:
        self.pointer = pointer
        self.length = length

    def __del__(self) -> None:
        if self.pointer:
            _lib.zq_free(ctypes.c_void_p(self.pointer))
            self.pointer = 0

    def view(self, start: int, length: int) -> Any:
        """The bytes [start, start + length) without a copy, keeping this alive."""
        array = (ctypes.c_char * length).from_address(self.pointer + start)
        array._owner = self  # type: ignore[attr-defined]
        return array


_FORMATS = {"b": 1, "B": 1, "h": 2, "H": 2, "i": 4, "I": 4, "q": 8, "Q": 8, "f": 4, "d": 8}


# The first piece of a reply read to learn its length; "#9" and nine digits,
# the longest head of a definite-length block; room for the line end that
# follows a block, so that the reply stays in one buffer.
_FIRST_PIECE = 64 << 10
_LONGEST_BLOCK_HEAD = 11
_ROOM_AFTER_BLOCK = 64


def _block_size(head: bytes) -> Optional[int]:
    """The bytes of the IEEE 488.2 definite-length block ("#", n, n digits,
    data) whose head starts `head`, the head included; None when it starts
    no such block."""
    if len(head) < 2 or head[:1] != b"#" or not head[1:2].isdigit() or head[1:2] == b"0":
        return None
    digits = int(head[1:2])
    length = head[2 : 2 + digits]
    if len(length) != digits or not length.isdigit():
        return None
    return 2 + digits + int(length)


def _block_values(address: int, length: int, command: str, datatype: str) -> Tuple[int, int]:
    """Where the data of the IEEE 488.2 block of a reply at `address` starts
    in it, and how many values of `datatype` it holds; Error where it is no
    such block, or no whole number of values."""
    data = ctypes.c_void_p()
    data_length = ctypes.c_size_t()
    if not address or _lib.zq_block_data(
        ctypes.c_void_p(address), length, ctypes.byref(data), ctypes.byref(data_length)
    ) != OK:
        head = ctypes.string_at(address, min(length, _LONGEST_BLOCK_HEAD)) if address else b""
        announced = _block_size(head)
        if announced is not None and announced > length:
            raise Error(
                PROTOCOL,
                f"the block of the reply to {command!r} announces {announced} bytes "
                f"with its head, and {length} came",
            )
        if announced is not None:
            raise Error(
                PROTOCOL,
                f"the reply to {command!r} goes on for {length - announced} bytes "
                "past its block, more than a line end",
            )
        raise Error(PROTOCOL, f"the reply to {command!r} is no IEEE 488.2 block")
    size = _FORMATS[datatype]
    if data_length.value % size != 0:
        raise Error(
            PROTOCOL,
            f"the block of {data_length.value} bytes is no whole number of {datatype!r} "
            f"values of {size} bytes",
        )
    return (data.value or 0) - address, data_length.value // size


def _bytes_of(reply: _Reply) -> bytes:
    return ctypes.string_at(reply.pointer, reply.length) if reply.length else b""


def _text_of(reply: bytes) -> str:
    return reply.decode("latin-1").rstrip("\r\n")


def _is_numpy_array(container: Any) -> bool:
    numpy = sys.modules.get("numpy")
    return numpy is not None and container in (numpy.array, numpy.asarray)
