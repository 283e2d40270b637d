"""One open resource: its connection, VISA's read over it (memory follows
the reply, never the count), its writes and its attributes."""

from __future__ import annotations

import ctypes
import threading
from typing import Any, Optional, Tuple

from pyvisa import constants, rname
from pyvisa.constants import ResourceAttribute, StatusCode

from ._failures import _Failure, _failure_of
from ._names import _socket_name

try:
    import zelquip
except ImportError:  # the backend says so when it is used
    zelquip = None  # type: ignore[assignment]

#: The longest wait the library keeps, in milliseconds (a day): an infinite
#: timeout waits that long at most.
LONGEST_MILLISECONDS = 86_400_000

#: The shortest wait the link keeps: an immediate timeout reads back as it.
SHORTEST_MILLISECONDS = 1


# "#9" and nine digits: the longest head of a definite-length block.
_LONGEST_BLOCK_HEAD = 11
# The most a read takes from the connection at a time into the session's
# own buffer, which is never larger: inside a block whose length is known it
# takes that much even where it was asked for less (the bytes are on their
# way anyway, and PyVISA's next reads of its chunk size are then served
# from the buffer instead of each being a call of the library). Larger
# pieces fall out of the processor's cache, and were slower.
_READ_AHEAD = 256 << 10
# Room for the few bytes that may follow a block (its line end), so that a
# read of the block and what follows it stays in one buffer.
_ROOM_AFTER_BLOCK = 64


def _reply_bytes(size: int) -> Any:
    """Memory for what one read returns, filled in place (see
    zelquip._memory.BytesToFill); MemoryError when none can be had."""
    return zelquip._memory.BytesToFill(size)


class _Output:
    """The bytes one read returns: small ones gathered in a bytearray; once
    a block of known length is being read, one bytes object sized for what
    the read can take of it, filled in place (from the session's buffer, or
    straight from the connection), so that nothing is copied or grown on
    the way to the caller and memory follows the reply, not the count."""

    def __init__(self) -> None:
        self.small = bytearray()
        self.filling: Optional[Any] = None
        self.length = 0

    def reserve(self, size: int) -> bool:
        """Room for `size` bytes in all, in one piece; False where no memory
        for it can be had (the read goes on piece by piece)."""
        if self.filling is not None and self.filling.size >= size:
            return True
        try:
            grown = _reply_bytes(size)
        except MemoryError:
            return False
        if self.filling is not None:
            ctypes.memmove(grown.address, self.filling.address, self.length)
            self.filling.release()
        elif self.length:
            ctypes.memmove(grown.address, bytes(self.small), self.length)
            self.small = bytearray()
        self.filling = grown
        return True

    def room(self) -> int:
        return self.filling.size - self.length if self.filling is not None else 0

    def add(self, piece: memoryview) -> None:
        size = len(piece)
        if self.filling is not None and self.room() < size and not self.reserve(
            self.length + size
        ):
            raise MemoryError(f"no memory for {self.length + size} bytes")
        if self.filling is not None:
            source = (ctypes.c_char * size).from_buffer(piece) if size else None
            if size:
                ctypes.memmove(self.filling.address + self.length, source, size)
            del source
        else:
            self.small += piece
        self.length += size

    def place(self) -> memoryview:
        """The free room of the bytes object, to be filled straight from the
        connection (then counted with filled())."""
        array = (ctypes.c_char * self.room()).from_address(self.filling.address + self.length)
        return memoryview(array).cast("B")

    def filled(self, count: int) -> None:
        self.length += count

    def done(self) -> bytes:
        if self.filling is None:
            return bytes(self.small)
        filling, self.filling = self.filling, None
        return filling.done(self.length)

    def release(self) -> None:
        if self.filling is not None:
            self.filling.release()
            self.filling = None


class _Session:
    """One open resource: its connection, the rest of a reply that a read
    left, and the attributes a script may set."""

    def __init__(self, name: str, parsed: rname.TCPIPSocket) -> None:
        self.name = name
        self.parsed = parsed
        self.lock = threading.RLock()
        self.timeout = 2000  # VISA's default, in milliseconds
        self.termchar = ord("\n")
        self.termchar_enabled = False
        self.send_end = True
        self.suppress_end = False
        self.held = b""  # written without END: sent with the next write that ends
        # The bytes of the reply under way taken from the connection but not
        # yet read, buffer[at:end]; `more` while the connection holds more
        # of it. Reads take from the connection only what they are asked
        # for, so memory follows the count, not the reply.
        self.buffer = bytearray()
        self.at = 0
        self.end = 0
        self.more = False
        # Where buffer[0] lies in the reply, the reply's first bytes (for
        # the IEEE 488.2 block that may start it), and where the data of
        # that block ends in the reply (None: no such block, or not known
        # yet): a termination character inside the data is data.
        self.base = 0
        self.head = b""
        self.block_end: Optional[int] = None
        self.unread = False  # a command went out since a reply last ended
        # The last read timed out, and zelquip closed the connection for it:
        # a read before the next write finds no reply, as a timeout.
        self.timed_out = False
        host = parsed.host_address
        target = f"[{host}]:{parsed.port}" if ":" in host else f"{host}:{parsed.port}"
        try:
            self.instrument = zelquip.open(target, timeout=self.timeout / 1000)
        except zelquip.Error as error:
            raise _failure_of(error) from None
        except ValueError as error:  # a NUL, or a character past Latin-1
            raise _Failure(StatusCode.error_invalid_resource_name, str(error)) from None

    # --- Reading and writing ----------------------------------------------

    def write(self, data: bytes) -> int:
        data = bytes(data)
        # A new command: the rest of an earlier reply is never read now (the
        # library drops what the connection holds of it).
        self._forget_reply()
        self.timed_out = False
        if not self.send_end:
            self.held += data
            return len(data)
        message, self.held = self.held + data, b""
        try:
            self.instrument.write_raw(message)
        except zelquip.Error as error:
            raise _failure_of(error) from None
        self.unread = True
        return len(data)

    def _forget_reply(self) -> None:
        self.at = self.end = self.base = 0
        self.more = False
        self.head = b""
        self.block_end = None

    def _note_head(self, got: int) -> None:
        """Reads the length of the IEEE 488.2 definite-length block that
        starts the reply ("#" n, n digits of length), once its first bytes
        are in."""
        if self.block_end is not None or len(self.head) >= _LONGEST_BLOCK_HEAD:
            return
        self.head += bytes(self.buffer[: min(got, _LONGEST_BLOCK_HEAD - len(self.head))])
        head = self.head
        if len(head) < 2 or head[:1] != b"#" or not head[1:2].isdigit() or head[1:2] == b"0":
            return
        digits = int(head[1:2])
        if len(head) >= 2 + digits and head[2 : 2 + digits].isdigit():
            self.block_end = 2 + digits + int(head[2 : 2 + digits])

    def _lost(self, error: "zelquip.Error") -> _Failure:
        """A read failed: the rest of the reply is gone."""
        self._forget_reply()
        # A read that timed out before its reply began leaves the connection
        # open, and the next read waits for that reply again; one that
        # stopped part way closed it.
        self.timed_out = isinstance(error, zelquip.Timeout) and not self.instrument.is_open
        return _failure_of(error)

    def _take(self, wanted: int) -> None:
        """Takes up to `wanted` more bytes of the reply under way (or of the
        next reply) from the connection into the session's buffer: they come
        at once, or the reply ends."""
        if self.timed_out and not self.instrument.is_open:
            raise _Failure(
                StatusCode.error_timeout,
                "no reply: the last reply stopped part way, and nothing was sent since",
            )
        going_on = self.more
        if going_on and self.block_end is not None:
            rest_of_block = self.block_end - (self.base + self.end)
            wanted = max(wanted, rest_of_block)
        wanted = max(1, min(wanted, _READ_AHEAD))
        if len(self.buffer) < _READ_AHEAD:
            self.buffer = zelquip._memory.unfilled_bytearray(_READ_AHEAD)
        try:
            got, self.more = self.instrument.read_into(memoryview(self.buffer)[:wanted])
        except zelquip.Error as error:
            raise self._lost(error) from None
        if going_on:
            self.base += self.end
        else:
            self.base, self.head, self.block_end = 0, b"", None
        self.at, self.end = 0, got
        self._note_head(got)

    def _take_straight(self, out: _Output, size: int) -> None:
        """Takes up to `size` more bytes of the reply (fewer where it ends
        first) from the connection straight into `out`, which has room."""
        # The buffer is empty: what comes next lies past it.
        self.base += self.end
        self.at = self.end = 0
        while size > 0 and self.more:
            place = out.place()[:size]
            try:
                got, self.more = self.instrument.read_into(place)
            except zelquip.Error as error:
                raise self._lost(error) from None
            finally:
                place.release()
            out.filled(got)
            self.base += got
            size -= got

    def read(self, count: int) -> Tuple[bytes, StatusCode]:
        """VISA's read: up to `count` bytes, ending at the reply's END (but
        with END suppressed), at the termination character where it is
        enabled, or at the count. Memory follows what comes, never the
        count asked for."""
        if count <= 0:
            return b"", StatusCode.success_max_count_read
        out = _Output()
        try:
            return self._read(out, count)
        except MemoryError:
            self._forget_reply()
            raise _Failure(
                StatusCode.error_allocation, f"no memory for a read of up to {count} bytes"
            ) from None
        finally:
            out.release()

    def _read(self, out: _Output, count: int) -> Tuple[bytes, StatusCode]:
        while True:
            left = count - out.length
            if self.at >= self.end and (self.more or out.length == 0 or self.suppress_end):
                rest = self._rest_of_block()
                if (
                    not self.termchar_enabled
                    and min(left, rest) > _READ_AHEAD
                    and out.reserve(out.length + min(left, rest + _ROOM_AFTER_BLOCK))
                ):
                    # Inside a large block: straight from the connection.
                    self._take_straight(out, min(left, rest))
                    ended = not self.more
                    if ended:
                        self.unread = False
                    if ended and not self.suppress_end:
                        return out.done(), StatusCode.success
                    if out.length >= count:
                        return out.done(), StatusCode.success_max_count_read
                    continue
                self._take(left)
                # A block of known length: the read's bytes in one piece.
                rest = self._rest_of_block() + (self.end - self.at)
                if min(left, rest) > _READ_AHEAD:
                    out.reserve(out.length + min(left, rest + _ROOM_AFTER_BLOCK))
            end = min(self.end, self.at + left)
            stop = -1
            if self.termchar_enabled:
                stop = self.buffer.find(self.termchar, self.at, end)
                if stop >= 0:
                    end = stop + 1
            piece = memoryview(self.buffer)[self.at : end]
            try:
                out.add(piece)
            finally:
                piece.release()
            self.at = end
            ended = self.at >= self.end and not self.more
            if ended:
                self.unread = False
            if ended and not self.suppress_end:
                return out.done(), StatusCode.success
            if stop >= 0:
                return out.done(), StatusCode.success_termination_character_read
            if out.length >= count:
                return out.done(), StatusCode.success_max_count_read
            # END suppressed: the read goes on into the next reply.

    def _rest_of_block(self) -> int:
        """How many bytes of the data of the block that starts the reply are
        still to come from the connection, past what the buffer holds (0:
        none, or no such block known)."""
        if self.block_end is None or not self.more:
            return 0
        return max(0, self.block_end - (self.base + self.end))

    def discard_read(self, through_end: bool) -> None:
        """Drops the bytes of the reply taken from the connection and not yet
        read; `through_end` also what the connection holds of it, to its
        END."""
        in_reply = self.at < self.end or self.more
        self.base += self.end
        self.at = self.end = 0
        while through_end and self.more:
            self._take(_READ_AHEAD)
            self.at = self.end
        if in_reply and not self.more:
            self.unread = False

    def clear(self) -> None:
        """Drops what is not read: the rest of a reply, and a reply still on
        its way (the connection is opened again, so it never arrives)."""
        self.held = b""
        self._forget_reply()
        if self.unread and self.instrument.is_open:
            try:
                self.instrument.reopen()
            except zelquip.Error as error:
                raise _failure_of(error) from None
        self.unread = False

    # --- Attributes --------------------------------------------------------

    def set_timeout(self, milliseconds: int) -> None:
        if milliseconds == constants.VI_TMO_INFINITE:
            kept, seconds = milliseconds, LONGEST_MILLISECONDS / 1000
        else:
            kept = min(max(int(milliseconds), SHORTEST_MILLISECONDS), LONGEST_MILLISECONDS)
            seconds = kept / 1000
        try:
            self.instrument.timeout = seconds
        except zelquip.Error as error:
            raise _failure_of(error) from None
        self.timeout = kept

    def get(self, attribute: int) -> Any:
        A = ResourceAttribute
        fixed = {
            A.resource_name: _socket_name(self.parsed),
            A.resource_class: "SOCKET",
            A.interface_type: constants.InterfaceType.tcpip,
            A.interface_number: int(self.parsed.board),
            A.tcpip_address: self.parsed.host_address,
            A.tcpip_hostname: self.parsed.host_address,
            A.tcpip_port: int(self.parsed.port),
            A.tcpip_nodelay: constants.VI_TRUE,
            A.tcpip_keepalive: constants.VI_FALSE,
            A.resource_lock_state: constants.AccessModes.no_lock,
            A.resource_manufacturer_name: "zelquip",
            A.resource_impl_version: _version_number(),
            A.io_prot: constants.IOProtocol.normal,
            A.dma_allow_enabled: constants.VI_FALSE,
        }
        if attribute in fixed:
            return fixed[attribute]
        if attribute == A.timeout_value:
            return self.timeout
        if attribute == A.termchar:
            return self.termchar
        if attribute == A.termchar_enabled:
            return constants.VI_TRUE if self.termchar_enabled else constants.VI_FALSE
        if attribute == A.send_end_enabled:
            return constants.VI_TRUE if self.send_end else constants.VI_FALSE
        if attribute == A.suppress_end_enabled:
            return constants.VI_TRUE if self.suppress_end else constants.VI_FALSE
        raise _Failure(StatusCode.error_nonsupported_attribute)

    def set(self, attribute: int, value: Any) -> None:
        try:
            self._set(attribute, value)
        except (TypeError, ValueError, OverflowError) as error:
            raise _Failure(StatusCode.error_nonsupported_attribute_state, str(error)) from None

    def _set(self, attribute: int, value: Any) -> None:
        A = ResourceAttribute
        if attribute == A.timeout_value:
            self.set_timeout(value)
        elif attribute == A.termchar:
            if not 0 <= int(value) <= 255:
                raise _Failure(StatusCode.error_nonsupported_attribute_state)
            self.termchar = int(value)
        elif attribute == A.termchar_enabled:
            self.termchar_enabled = bool(value)
        elif attribute == A.send_end_enabled:
            self.send_end = bool(value)
        elif attribute == A.suppress_end_enabled:
            self.suppress_end = bool(value)
        elif attribute in _SETTABLE_AS_THEY_ARE:
            # Options this link has one way only: setting that way is fine.
            if value != self.get(attribute):
                raise _Failure(StatusCode.error_nonsupported_attribute_state)
        else:
            try:
                self.get(attribute)
            except _Failure:
                raise
            raise _Failure(StatusCode.error_attribute_read_only)


_SETTABLE_AS_THEY_ARE = {
    ResourceAttribute.tcpip_nodelay,
    ResourceAttribute.tcpip_keepalive,
    ResourceAttribute.io_prot,
    ResourceAttribute.dma_allow_enabled,
}


def _version_number() -> int:
    """The library's version as VISA writes an implementation's: the major
    number in the top twelve bits, the minor in the next twelve, the patch
    in the last eight."""
    try:
        major, minor, patch = (int(part) for part in zelquip.version().split(".")[:3])
    except (ValueError, AttributeError):
        return 0
    return (major << 20) | (minor << 8) | patch
