"""An instrument: one connection, its calls, and its read paths (text,
raw replies straight into the bytes they give, numbers straight into the
array, pieces into the caller's buffer)."""

from __future__ import annotations

import ctypes
import struct
import threading
from typing import Any, Callable, Optional, Sequence, Tuple

from . import _interrupts, _memory
from ._library import CANCELLED, CLOSED, MORE, OK, Error, _lib, _raise, _target_bytes
from ._replies import (
    _FIRST_PIECE,
    _FORMATS,
    _LONGEST_BLOCK_HEAD,
    _ROOM_AFTER_BLOCK,
    _block_size,
    _block_values,
    _bytes_of,
    _is_numpy_array,
    _Reply,
    _text_of,
)

class Instrument:
    """A connection to one instrument (what :func:`open` returns).

    One call at a time: threads that share an instrument take turns, each
    query (its command and its reply) whole. :meth:`cancel` and
    :meth:`close` may be called from any thread; close() ends a wait under
    way and waits for its call to return."""

    # close() from another thread is ending the call under way.
    _closing = False

    def __init__(self, target: Any, timeout: float = 3.0) -> None:
        self._handle: Optional[int] = None
        # One call at a time, a query's command and reply together.
        self._lock = threading.RLock()
        # Guards the handle itself, for cancel() and close() from any thread.
        self._handle_lock = threading.Lock()
        encoded = _target_bytes(target, "target")
        self._target = encoded.decode("latin-1")
        result = ctypes.c_int(0)
        handle = _lib.zq_new(encoded, ctypes.c_double(timeout), ctypes.byref(result))
        if not handle:
            _raise(result.value, f"{_lib.zq_result_text(result.value).decode()}: {self._target}")
        self._handle = handle
        try:
            self._call(_lib.zq_connect)
        except BaseException:
            # Ctrl-C, or a failure: what was made goes, open or not.
            self.close()
            raise

    # --- The connection ------------------------------------------------------

    def _live(self) -> int:
        if not self._handle:
            raise Error(CLOSED, "the instrument has been closed")
        return self._handle

    def _check(self, result: int) -> None:
        if result != OK:
            _raise(result, (_lib.zq_error_text(self._handle) or b"").decode("latin-1"))

    def _call(self, function: Callable[..., int], *arguments: Any) -> int:
        """One call of the library on this connection that may wait; Ctrl-C
        ends the wait. Its result, which is OK or MORE: a failure raises."""
        with self._lock:
            handle = self._live()
            result = _interrupts._interruptible(self.cancel, self._withdraw_cancel, function, handle, *arguments)
            if result == CANCELLED and self._closing:
                raise Error(CANCELLED, "the instrument was closed while the call waited")
            if result == CANCELLED and _interrupts.latest_interrupted():
                raise Error(CANCELLED, "interrupted by SIGINT while the call waited")
            if result != MORE:
                self._check(result)
            return int(result)

    def _withdraw_cancel(self) -> None:
        with self._handle_lock:
            if self._handle:
                _lib.zq_cancel_withdraw(self._handle)

    @property
    def timeout(self) -> float:
        """The limit on each wait, in seconds."""
        # Held as a call is, so that close() on another thread cannot free
        # the connection under it.
        with self._lock:
            return float(_lib.zq_timeout(self._live()))

    @timeout.setter
    def timeout(self, seconds: float) -> None:
        with self._lock:
            self._check(_lib.zq_set_timeout(self._live(), ctypes.c_double(seconds)))

    def cancel(self) -> None:
        """Ends the wait under way (from another thread) with an Error; made
        while none is under way, it ends the next one."""
        with self._handle_lock:
            if self._handle:
                _lib.zq_cancel(self._handle)

    @property
    def is_open(self) -> bool:
        """Whether the connection is open now: a failed read or write closes
        it (but for a read that timed out before its reply began, which
        leaves it open for that reply), and the next write opens it again."""
        with self._lock:
            return bool(self._handle) and bool(_lib.zq_is_open(self._handle))

    def reopen(self) -> None:
        """Closes the connection and opens it again."""
        self._call(_lib.zq_reopen)

    def close(self) -> None:
        """Closes the connection; the instrument cannot be used after. From
        another thread while a call waits, it ends the wait first."""
        if not self._handle:
            return
        if not self._lock.acquire(blocking=False):
            self._closing = True
            self.cancel()
            self._lock.acquire()
        try:
            with self._handle_lock:
                handle, self._handle = self._handle, None
            if handle:
                _lib.zq_close(handle)
        finally:
            self._lock.release()

    def __enter__(self) -> "Instrument":
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_handle", None):
            self.close()

    def __repr__(self) -> str:
        # A call under way on another thread is not waited for.
        if not self._lock.acquire(blocking=False):
            return f"<zelquip.Instrument {self._target!r} in use>"
        try:
            if not self._handle:
                state = "closed for good"
            else:
                state = "open" if _lib.zq_is_open(self._handle) else "closed"
        finally:
            self._lock.release()
        return f"<zelquip.Instrument {self._target!r} {state}>"

    # --- Sending and reading -------------------------------------------------

    def write_raw(self, data: bytes) -> None:
        """Sends `data` as one message, exactly as given."""
        buffer = bytes(data)
        self._call(_lib.zq_write, buffer, len(buffer))

    def write(self, command: str) -> None:
        """Sends a command; a line feed is added when it has none."""
        if not command.endswith("\n"):
            command += "\n"
        self.write_raw(command.encode("latin-1"))

    def _read_reply(self, max_bytes: Optional[int], command: Optional[str] = None) -> _Reply:
        """One reply; with `command`, sent first, in the same call."""
        if max_bytes is not None and (
            isinstance(max_bytes, bool) or not isinstance(max_bytes, int) or max_bytes < 1
        ):
            raise ValueError(f"max_bytes is a number of bytes above 0, or None, not {max_bytes!r}")
        pointer = ctypes.c_void_p()
        length = ctypes.c_size_t()
        most = 0 if max_bytes is None else max_bytes
        reply = _Reply()
        try:
            if command is None:
                self._call(_lib.zq_read, ctypes.byref(pointer), ctypes.byref(length), most)
            else:
                self._call(
                    _lib.zq_query,
                    command.encode("latin-1"),
                    ctypes.byref(pointer),
                    ctypes.byref(length),
                    most,
                )
        except BaseException:
            # Ctrl-C as a read returned: its reply is let go, not lost.
            if pointer.value:
                _lib.zq_free(pointer)
            raise
        # Plain stores, which no interrupt comes between: from here on the
        # reply frees it.
        reply.pointer, reply.length = pointer.value or 0, length.value
        return reply

    def _query(self, command: str) -> _Reply:
        if "\0" in command:  # the library's query takes a C string
            with self._lock:
                self.write(command)
                return self._read_reply(None)
        return self._read_reply(None, command)

    def read_into(self, buffer: Any) -> Tuple[int, bool]:
        """Reads the reply's next bytes into `buffer` (a writable buffer: a
        bytearray, a memoryview, a numpy array), waiting until it is full or
        the reply has ended: (bytes stored, whether more of the same reply
        remains). The next read of any kind goes on with what remains; a
        write drops it."""
        view = memoryview(buffer)
        if view.readonly or not view.contiguous:
            raise TypeError("read_into needs a writable, contiguous buffer")
        view = view.cast("B")
        length = ctypes.c_size_t()
        place = (ctypes.c_char * len(view)).from_buffer(view) if len(view) else None
        result = self._call(_lib.zq_read_into, place, len(view), ctypes.byref(length))
        return length.value, result == MORE

    def read_raw(self, max_bytes: Optional[int] = None) -> bytes:
        """One reply, exactly as received (at most `max_bytes`, else Error)."""
        if max_bytes is None:
            return self._whole_reply()
        return _bytes_of(self._read_reply(max_bytes))

    def _whole_reply(self, writable: bool = False) -> Any:
        """The next reply as bytes (a bytearray where `writable`), read
        straight into them: its first bytes tell the length of the IEEE
        488.2 block that may start it, and the rest goes from the connection
        into a buffer of that size."""
        with self._lock:
            first = bytearray(_FIRST_PIECE)
            got, more = self.read_into(first)
            kind = bytearray if writable else bytes
            if not more:
                return kind(memoryview(first)[:got])
            announced = _block_size(bytes(first[:_LONGEST_BLOCK_HEAD]))
            if announced is None or announced < got:
                return kind(first[:got] + self._rest_as_bytes())
            try:
                filling = (
                    _memory.BytearrayToFill(announced + _ROOM_AFTER_BLOCK)
                    if writable
                    else _memory.BytesToFill(announced + _ROOM_AFTER_BLOCK)
                )
            except MemoryError:
                # No room for what the head announces (it may lie): the
                # library's buffer grows as the bytes come instead.
                return kind(first[:got] + self._rest_as_bytes())
            try:
                ctypes.memmove(filling.address, bytes(first[:got]), got)
                done = got
                length = ctypes.c_size_t()
                while more and done < filling.size:
                    result = self._call(
                        _lib.zq_read_into,
                        ctypes.c_void_p(filling.address + done),
                        filling.size - done,
                        ctypes.byref(length),
                    )
                    done += length.value
                    more = result == MORE
                if more:  # more came than the head announced and the room after it
                    return filling.done(done) + self._rest_as_bytes()
                return filling.done(done)
            finally:
                filling.release()

    def _rest_as_bytes(self) -> bytes:
        """What is left of the reply under way, whole."""
        return _bytes_of(self._read_reply(None))

    def read(self) -> str:
        """One reply as text, its trailing line end removed."""
        return _text_of(self.read_raw())

    def query_raw(self, command: str) -> bytes:
        """Sends a command (a line feed added when it has none) and gives its
        reply exactly as received."""
        with self._lock:
            self.write(command)
            return self._whole_reply()

    def query(self, command: str) -> str:
        """Sends a command and gives its reply as text, without its line end."""
        return _text_of(self.query_raw(command))

    def query_ascii_values(
        self,
        command: str,
        converter: Callable[[str], Any] = float,
        separator: str = ",",
        container: Callable[[Sequence[Any]], Any] = list,
    ) -> Any:
        """The reply's values, split at `separator` and converted."""
        text = self.query(command).strip()
        values = [converter(part.strip()) for part in text.split(separator) if part.strip()]
        return container(values)

    def query_binary_values(
        self,
        command: str,
        datatype: str = "B",
        is_big_endian: bool = False,
        container: Callable[[Sequence[Any]], Any] = list,
    ) -> Any:
        """The IEEE 488.2 block of the reply as values of `datatype` (a struct
        code: b B h H i I q Q f d). With ``container=numpy.array`` the values
        are read into one buffer that becomes the array."""
        if datatype not in _FORMATS:
            raise ValueError(f"datatype must be one of {' '.join(_FORMATS)}, not {datatype!r}")
        if _is_numpy_array(container):
            import numpy

            # Straight from the connection into the buffer the array views.
            with self._lock:
                self.write(command)
                whole = self._whole_reply(writable=True)
            place = (ctypes.c_char * len(whole)).from_buffer(whole) if whole else None
            try:
                start, count = _block_values(
                    ctypes.addressof(place) if place is not None else 0, len(whole), command,
                    datatype)
            finally:
                del place
            dtype = numpy.dtype(datatype).newbyteorder(">" if is_big_endian else "<")
            return numpy.frombuffer(whole, dtype=dtype, count=count, offset=start)
        reply = self._query(command)
        start, count = _block_values(reply.pointer, reply.length, command, datatype)
        raw = ctypes.string_at(reply.pointer + start, count * _FORMATS[datatype])
        order = ">" if is_big_endian else "<"
        return container(list(struct.unpack(f"{order}{count}{datatype}", raw)))

    def capture(
        self,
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
        """`count` traces, the reply to `query` each (an IEEE 488.2 block of
        samples of `datatype`: "int8", "int16be", "float32", ... or a struct
        code), one every `every` seconds (None: each as soon as the last
        came), as an xarray Dataset laid out as the NetCDF file `zelquip
        --capture` writes: the traces in `unit` (times `scale` plus
        `offset`) over a datetime64 time coordinate, the samples' times
        (`x_origin` + i * `x_increment`) where given. Dataset.to_netcdf
        writes the file the program writes. Needs numpy and xarray."""
        from . import _capture

        return _capture.capture(
            self, count, query, datatype, every, scale, offset, unit, x_increment, x_origin
        )


def open(target: Any, timeout: float = 3.0) -> Instrument:  # noqa: A001 - the module's verb
    """Opens a connection: "host", "host:port", an IPv4 or IPv6 address,
    "[2001:db8::5]:18610"; port 1861 when none is given (text or bytes).
    `timeout`, in seconds, bounds each wait. Ctrl-C ends the opening at
    once."""
    return Instrument(target, timeout)
