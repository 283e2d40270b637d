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

import ctypes
import ctypes.util
import os
import signal
import socket
import struct
import sys
import threading
from typing import Any, Callable, List, NamedTuple, Optional, Sequence, Tuple

from . import _memory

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


class _InterruptWatch:
    """Lets Ctrl-C end a wait of the library on the main thread.

    Python only notes a signal while the main thread is inside a C call; its
    handler runs when the call returns. So during each call this socket is
    Python's wakeup descriptor (signal.set_wakeup_fd): the handler writes the
    signal's number to it, and a thread of ours that waits on the other end
    cancels the wait, when the signal is SIGINT and Python has a handler for
    it (its own, which raises KeyboardInterrupt, or the program's). The call
    then returns and the handler runs at once; where it raises nothing, the
    call ends with Error (CANCELLED) all the same.
    The bytes are passed on to the descriptor that was there before (an
    asyncio loop's), so its signal handlers still run. One thread serves the
    whole process; a call costs no thread switch."""

    def __init__(self) -> None:
        self._ours, self._theirs = socket.socketpair()
        self._theirs.setblocking(False)
        # Guards what the watching thread looks at: whom to cancel, and
        # whether it did.
        self._lock = threading.Lock()
        self._cancel: Optional[Callable[[], None]] = None
        self._issued = False
        # The latest call on the main thread was ended by SIGINT.
        self.interrupted = False
        # The descriptor that was there before ours, as the latest call found
        # it; kept between calls, so that a call whose swap an interrupt cut
        # short still puts back what was there.
        self._previous = -1
        threading.Thread(target=self._watch, name="zelquip-interrupts", daemon=True).start()

    def close(self) -> None:
        self._ours.close()
        self._theirs.close()

    def _watch(self) -> None:
        ours = self._theirs.fileno()
        while True:
            try:
                numbers = self._ours.recv(64)
            except OSError:
                return
            if not numbers:
                return
            with self._lock:
                if (
                    self._cancel is not None
                    and signal.SIGINT in numbers
                    and callable(signal.getsignal(signal.SIGINT))
                ):
                    self._cancel()
                    self._issued = True
                previous = self._previous
            # Never to our own socket: the bytes would come back for ever.
            if previous >= 0 and previous != ours:
                try:
                    os.write(previous, numbers)
                except OSError:
                    pass

    def run(
        self,
        cancel: Callable[[], None],
        withdraw: Callable[[], None],
        function: Callable[..., Any],
        *arguments: Any,
    ) -> Any:
        ours = self._theirs.fileno()
        with self._lock:
            self._cancel, self._issued = cancel, False
        self.interrupted = False
        swapping = False
        try:
            # An interrupt may arrive as the swap returns, before its result
            # is kept: the finally below still puts back what was there.
            swapping = True
            try:
                previous = signal.set_wakeup_fd(ours)
            except ValueError:  # not the main interpreter's main thread
                swapping = False
                return function(*arguments)
            if previous != ours:
                self._previous = previous
            return function(*arguments)
        finally:
            with self._lock:
                self._cancel = None
                issued = self._issued
            self.interrupted = issued
            if swapping:
                signal.set_wakeup_fd(self._previous if self._previous != ours else -1)
            # A cancel made as the call returned was taken by no wait: it
            # must not end the next call.
            if issued:
                withdraw()


_watch: Optional[_InterruptWatch] = None


def _forget_watch_in_child() -> None:
    """A child of fork() shares the parent's socket but not its thread: it
    makes a watch of its own when it first needs one."""
    global _watch
    if _watch is not None:
        _watch.close()
    _watch = None


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_watch_in_child)


def _interruptible(
    cancel: Callable[[], None],
    withdraw: Callable[[], None],
    function: Callable[..., Any],
    *arguments: Any,
) -> Any:
    """Runs a blocking call of the library so that Ctrl-C ends it. Only the
    main thread receives KeyboardInterrupt; other threads make the call as
    it is (cancel() ends their waits)."""
    global _watch
    if threading.current_thread() is not threading.main_thread():
        return function(*arguments)
    if _watch is None:
        _watch = _InterruptWatch()
    return _watch.run(cancel, withdraw, function, *arguments)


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
            result = _interruptible(self.cancel, self._withdraw_cancel, function, handle, *arguments)
            if result == CANCELLED and self._closing:
                raise Error(CANCELLED, "the instrument was closed while the call waited")
            if result == CANCELLED and _watch is not None and _watch.interrupted:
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


def open(target: Any, timeout: float = 3.0) -> Instrument:  # noqa: A001 - the module's verb
    """Opens a connection: "host", "host:port", an IPv4 or IPv6 address,
    "[2001:db8::5]:18610"; port 1861 when none is given (text or bytes).
    `timeout`, in seconds, bounds each wait. Ctrl-C ends the opening at
    once."""
    return Instrument(target, timeout)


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
            result = _interruptible(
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
