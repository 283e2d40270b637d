"""PyVISA's backend ``@zelquip``: PyVISA programs talk to networked
oscilloscopes over zelquip, unchanged but for the backend's name.

    import pyvisa
    rm = pyvisa.ResourceManager("@zelquip")
    scope = rm.open_resource("TCPIP::scope-3.lab::1861::SOCKET", read_termination="\\n")
    print(scope.query("*IDN?"))

Resources are TCPIP[board]::HOST::PORT::SOCKET, HOST a name, an IPv4
address, or an IPv6 one in brackets ("TCPIP::[::1]::1861::SOCKET"). The
instrument frames every message, so a reply ends with its own END: a read
stops there, at the termination character where one is enabled, or at the
count, and what a read leaves of a reply the next read gets.

Everything here stands on the zelquip module: one implementation of the
protocol. PyVISA 1.11 is all it needs.
"""

from __future__ import annotations

import contextlib
import ctypes
import itertools
import os
import sys
import threading
from typing import Any, Dict, Iterable, Iterator, List, NoReturn, Optional, Set, Tuple

from pyvisa import constants, errors, highlevel, resources, rname
from pyvisa import logger as _pyvisa_log
from pyvisa.constants import ResourceAttribute, StatusCode
from pyvisa.util import LibraryPath

try:
    import zelquip
except ImportError as why:  # the library itself is missing: say so on use
    zelquip = None  # type: ignore[assignment]
    _missing = str(why)
else:
    _missing = ""

__all__ = ["WRAPPER_CLASS", "TCPIPSocket", "ZelquipVisaLibrary"]

__version__ = zelquip.__version__ if zelquip is not None else "unknown"

#: Where list_resources() looks: ranges as zelquip --scan takes them, separated
#: by commas ("192.0.2.0/24,198.51.100.7").
SCAN_VARIABLE = "ZELQUIP_SCAN"

#: The longest wait the library keeps, in milliseconds (a day): an infinite
#: timeout waits that long at most.
LONGEST_MILLISECONDS = 86_400_000

#: The shortest wait the link keeps: an immediate timeout reads back as it.
SHORTEST_MILLISECONDS = 1


def _statuses() -> Dict[int, StatusCode]:
    if zelquip is None:
        return {}
    return {
        zelquip.BAD_ARGUMENT: StatusCode.error_invalid_parameter,
        zelquip.BAD_ADDRESS: StatusCode.error_invalid_resource_name,
        zelquip.UNKNOWN_HOST: StatusCode.error_resource_not_found,
        zelquip.NO_CONNECTION: StatusCode.error_resource_not_found,
        zelquip.TIMEOUT: StatusCode.error_timeout,
        zelquip.CLOSED: StatusCode.error_connection_lost,
        zelquip.PROTOCOL: StatusCode.error_io,
        zelquip.TOO_LONG: StatusCode.error_io,
        zelquip.CANCELLED: StatusCode.error_abort,
        zelquip.NO_MEMORY: StatusCode.error_allocation,
        zelquip.SYSTEM: StatusCode.error_system_error,
    }


#: The library's failures as VISA's status codes (bindings/python/README.md lists them).
STATUS_OF_RESULT = _statuses()


class _Failure(Exception):
    """A status code to report, with the words that tell why."""

    def __init__(self, status: StatusCode, text: str = "") -> None:
        super().__init__(text)
        self.status = status
        self.text = text


def _failure_of(error: "zelquip.Error") -> _Failure:
    return _Failure(STATUS_OF_RESULT.get(error.result, StatusCode.error_system_error), str(error))


def _parse_name(resource_name: str) -> rname.ResourceName:
    """PyVISA's own parse, which splits at every "::", with an IPv6 host in
    brackets taken out first and put back after."""
    host = None
    start = resource_name.find("::[")
    if start >= 0:
        end = resource_name.find("]", start)
        if end < 0:
            raise rname.InvalidResourceName(f"no ']' closes the address in {resource_name!r}")
        host = resource_name[start + 3 : end]
        resource_name = resource_name[: start + 2] + "ipv6-host" + resource_name[end + 1 :]
    parsed = rname.parse_resource_name(resource_name)
    if host is not None:
        if not isinstance(parsed, rname.TCPIPSocket) or parsed.host_address != "ipv6-host":
            raise rname.InvalidResourceName("an address in brackets is a SOCKET's host")
        parsed.host_address = host
        parsed.user = None
    return parsed


def _socket_name(parsed: rname.ResourceName) -> str:
    host = parsed.host_address
    if ":" in host:
        host = f"[{host}]"
    return f"TCPIP{parsed.board}::{host}::{parsed.port}::SOCKET"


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


class ZelquipVisaLibrary(highlevel.VisaLibraryBase):
    """The ``@zelquip`` backend: TCPIP SOCKET resources over the zelquip
    library."""

    @staticmethod
    def get_library_paths() -> Iterable[LibraryPath]:
        return (LibraryPath("zelquip", "the zelquip backend"),)

    @staticmethod
    def get_debug_info() -> Dict[str, Any]:
        if zelquip is None:
            return {"Version": __version__, "Library": f"cannot be loaded: {_missing}"}
        return {
            "Version": __version__,
            "Library": f"{zelquip.version()} ({zelquip.library_path()})",
            "Resources": "TCPIP::HOST::PORT::SOCKET",
            "Scan": f"{SCAN_VARIABLE}={os.environ.get(SCAN_VARIABLE, '')}",
        }

    def _init(self) -> None:
        if zelquip is None:
            raise OSError(_missing)
        self._sessions: Dict[int, _Session] = {}
        self._managers: Set[int] = set()
        self._numbers = itertools.count(1)
        self._sessions_lock = threading.Lock()

    # --- Sessions ----------------------------------------------------------

    def _new_number(self) -> int:
        with self._sessions_lock:
            return next(self._numbers)

    def _fail(self, session: Any, status: StatusCode, text: str = "") -> NoReturn:
        """Records a failure and raises it as VisaIOError, with the words
        that tell why as a note."""
        try:
            self.handle_return_value(session, status)
        except errors.VisaIOError as error:
            if text:
                _add_note(error, f"zelquip: {text}")
            raise error from None
        raise AssertionError(f"{status!r} is no failure")

    def _session(self, session: Any) -> _Session:
        with self._sessions_lock:
            found = self._sessions.get(session)
        if found is None:
            raise _Failure(StatusCode.error_invalid_object)
        return found

    def _call(self, session: Any, work: Any, *arguments: Any) -> Any:
        """Runs work(found_session, *arguments) under the session's lock; a
        failure becomes VisaIOError."""
        try:
            found = self._session(session)
            with found.lock:
                result = work(found, *arguments)
        except _Failure as failure:
            self._fail(session, failure.status, failure.text)
        return result

    @property
    def resource_manager(self) -> Any:
        return self.__dict__.get("_manager")

    @resource_manager.setter
    def resource_manager(self, manager: Any) -> None:
        # PyVISA sets the manager it makes over this backend here: its
        # SOCKET resources are this backend's TCPIPSocket.
        self.__dict__["_manager"] = manager
        classes = getattr(type(manager), "_resource_classes", None)
        if isinstance(classes, dict):
            manager._resource_classes = {
                **classes,
                (constants.InterfaceType.tcpip, "SOCKET"): TCPIPSocket,
            }

    def open_default_resource_manager(self) -> Tuple[int, StatusCode]:
        number = self._new_number()
        with self._sessions_lock:
            self._managers.add(number)
        return number, self.handle_return_value(number, StatusCode.success)

    def open(
        self,
        session: Any,
        resource_name: str,
        access_mode: constants.AccessModes = constants.AccessModes.no_lock,
        open_timeout: int = constants.VI_TMO_IMMEDIATE,
    ) -> Tuple[int, StatusCode]:
        try:
            parsed = _parse_name(resource_name)
        except rname.InvalidResourceName as why:
            self._fail(None, StatusCode.error_invalid_resource_name, str(why))
        if not isinstance(parsed, rname.TCPIPSocket):
            self._fail(
                None,
                StatusCode.error_resource_not_found,
                f"{resource_name}: this backend has TCPIP::HOST::PORT::SOCKET resources only",
            )
        if access_mode not in (constants.AccessModes.no_lock, 0):
            self._fail(
                None, StatusCode.error_nonsupported_operation, "a message-framed link has no locks"
            )
        try:
            opened = _Session(resource_name, parsed)
        except _Failure as failure:
            self._fail(None, failure.status, f"{resource_name}: {failure.text}")
        number = self._new_number()
        with self._sessions_lock:
            self._sessions[number] = opened
        return number, self.handle_return_value(number, StatusCode.success)

    def close(self, session: Any) -> StatusCode:
        with self._sessions_lock:
            if session in self._managers:
                self._managers.discard(session)
                closing = list(self._sessions.values()) if not self._managers else []
                if not self._managers:
                    self._sessions.clear()
            else:
                found = self._sessions.pop(session, None)
                if found is None:
                    self._fail(session, StatusCode.error_invalid_object)
                closing = [found]
        for each in closing:
            each.instrument.close()
        return self.handle_return_value(session, StatusCode.success)

    def list_resources(self, session: Any, query: str = "?*::INSTR") -> Tuple[str, ...]:
        names: List[str] = []
        for text in os.environ.get(SCAN_VARIABLE, "").split(","):
            text = text.strip()
            if not text:
                continue
            try:
                found = zelquip.scan(text)
            except (zelquip.Error, ValueError) as error:
                self._fail(session, StatusCode.error_invalid_expression, f"{SCAN_VARIABLE}: {error}")
            for each in found:
                host = f"[{each.address}]" if ":" in each.address else each.address
                names.append(f"TCPIP::{host}::1861::SOCKET")
        with self._sessions_lock:
            names += [_socket_name(each.parsed) for each in self._sessions.values()]
        unique = list(dict.fromkeys(names))
        return tuple(rname.filter(unique, query))

    def parse_resource_extended(
        self, session: Any, resource_name: str
    ) -> Tuple[highlevel.ResourceInfo, StatusCode]:
        try:
            parsed = _parse_name(resource_name)
        except rname.InvalidResourceName:
            return (
                highlevel.ResourceInfo(constants.InterfaceType.unknown, 0, None, None, None),
                StatusCode.error_invalid_resource_name,
            )
        board = getattr(parsed, "board", None)
        try:
            number = int(board) if board is not None else None
        except ValueError:
            number = None
        name = _socket_name(parsed) if isinstance(parsed, rname.TCPIPSocket) else str(parsed)
        return (
            highlevel.ResourceInfo(
                parsed.interface_type_const, number, parsed.resource_class, name, None
            ),
            StatusCode.success,
        )

    # --- Reading and writing ------------------------------------------------

    def write(self, session: Any, data: bytes) -> Tuple[int, StatusCode]:
        count = self._call(session, _Session.write, data)
        return count, self.handle_return_value(session, StatusCode.success)

    def read(self, session: Any, count: int) -> Tuple[bytes, StatusCode]:
        data, status = self._call(session, _Session.read, count)
        return data, self.handle_return_value(session, status)

    buffer_write = write
    buffer_read = read

    @contextlib.contextmanager
    def termchar_set_aside(self, session: Any) -> Iterator[None]:
        """Within it, the session's reads do not stop at the termination
        character (read_bytes without break_on_termchar, whose bytes do not
        depend on it)."""
        try:
            found = self._session(session)
        except _Failure:
            yield  # the reads report the closed session
            return
        with found.lock:
            kept, found.termchar_enabled = found.termchar_enabled, False
        try:
            yield
        finally:
            with found.lock:
                found.termchar_enabled = kept

    def clear(self, session: Any) -> StatusCode:
        self._call(session, _Session.clear)
        return self.handle_return_value(session, StatusCode.success)

    def flush(self, session: Any, mask: constants.BufferOperation) -> StatusCode:
        def flush(found: _Session) -> None:
            B = constants.BufferOperation
            reads = B.discard_read_buffer | B.discard_read_buffer_no_io | B.discard_receive_buffer
            if mask & (reads | B.discard_receive_buffer2):
                found.discard_read(through_end=bool(mask & B.discard_read_buffer))
            if mask & (B.discard_write_buffer | B.discard_transmit_buffer):
                found.held = b""

        self._call(session, flush)
        return self.handle_return_value(session, StatusCode.success)

    # --- Attributes ---------------------------------------------------------

    def get_attribute(self, session: Any, attribute: int) -> Tuple[Any, StatusCode]:
        value = self._call(session, _Session.get, attribute)
        return value, self.handle_return_value(session, StatusCode.success)

    def set_attribute(self, session: Any, attribute: int, attribute_state: Any) -> StatusCode:
        self._call(session, _Session.set, attribute, attribute_state)
        return self.handle_return_value(session, StatusCode.success)

    # --- What a message-framed link over TCP does not have -------------------

    def _nonsupported(self, session: Any, what: str) -> NoReturn:
        self._fail(
            session, StatusCode.error_nonsupported_operation, f"a message-framed link has no {what}"
        )

    def lock(self, session: Any, lock_type: Any, timeout: int, requested_key: Any = None):
        self._nonsupported(session, "locks")

    def unlock(self, session: Any) -> StatusCode:
        self._nonsupported(session, "locks")

    def read_stb(self, session: Any) -> Tuple[int, StatusCode]:
        self._nonsupported(session, "service requests or status byte")

    def assert_trigger(self, session: Any, protocol: Any) -> StatusCode:
        self._nonsupported(session, "trigger command")

    def enable_event(self, session: Any, event_type: Any, mechanism: Any, context: Any = None):
        self._nonsupported(session, "events")

    def wait_on_event(self, session: Any, in_event_type: Any, timeout: int):
        self._nonsupported(session, "events")

    def install_handler(self, session: Any, event_type: Any, handler: Any, user_handle: Any):
        self._nonsupported(session, "events")

    def uninstall_handler(self, session: Any, event_type: Any, handler: Any, user_handle=None):
        self._nonsupported(session, "events")

    def disable_event(self, session: Any, event_type: Any, mechanism: Any) -> StatusCode:
        # No event is ever enabled: nothing to do (closing a resource asks).
        return self.handle_return_value(session, StatusCode.success)

    def discard_events(self, session: Any, event_type: Any, mechanism: Any) -> StatusCode:
        return self.handle_return_value(session, StatusCode.success)

    def gpib_control_ren(self, session: Any, mode: Any) -> StatusCode:
        self._nonsupported(session, "GPIB lines")

    def gpib_control_atn(self, session: Any, mode: Any) -> StatusCode:
        self._nonsupported(session, "GPIB lines")

    def gpib_command(self, session: Any, data: bytes):
        self._nonsupported(session, "GPIB commands")

    def gpib_send_ifc(self, session: Any) -> StatusCode:
        self._nonsupported(session, "GPIB lines")

    def gpib_pass_control(self, session: Any, primary_address: int, secondary_address: int):
        self._nonsupported(session, "GPIB control")


# PyVISA's read loops ask for pieces of the chunk size (20 KiB unless the
# program says otherwise); the bytes they gather do not depend on it, and
# memory follows the reply whatever a read asks for, so this resource's
# loops ask for at least this much at a time: a block comes in one read.
_LEAST_READ = 1 << 30


class TCPIPSocket(resources.TCPIPSocket):
    """PyVISA's TCPIP SOCKET resource, under its name. Its read loops are
    PyVISA's, through visalib.read, logging what PyVISA logs, with the same
    bytes; but each read asks for at least 1 GiB, so that a large block
    comes in one read straight into bytes of its size rather than in
    thousands of copied pieces, and read_bytes, which gathers its count
    whatever termination characters it meets, asks for the count at once
    with the termination character set aside (a block of binary data is
    full of them)."""

    def _reads_to_the_end(self, size: Optional[int]) -> List[bytes]:
        """PyVISA's loop of _read_raw: reads until one ends the message (END
        or the termination character)."""
        size = max(self.chunk_size if size is None else size, _LEAST_READ)
        pieces: List[bytes] = []
        with self.ignore_warning(
            StatusCode.success_device_not_present, StatusCode.success_max_count_read
        ):
            try:
                status = StatusCode.success_max_count_read
                while status == StatusCode.success_max_count_read:
                    # PyVISA's own words, as its loop logs them.
                    _pyvisa_log.debug(
                        "%s - reading %d bytes (last status %r)", self._resource_name, size, status
                    )
                    chunk, status = self.visalib.read(self.session, size)
                    pieces.append(chunk)
            except errors.VisaIOError as error:
                _pyvisa_log.debug(
                    "%s - exception while reading: %s\nBuffer content: %r",
                    self._resource_name,
                    error,
                    bytearray(b"".join(pieces)),
                )
                raise
        return pieces

    def _read_raw(self, size: Optional[int] = None) -> bytearray:
        gathered = bytearray()
        for piece in self._reads_to_the_end(size):
            gathered += piece
        return gathered

    def read_raw(self, size: Optional[int] = None) -> bytes:
        pieces = self._reads_to_the_end(size)
        if len(pieces) == 1 and type(pieces[0]) is bytes:
            return pieces[0]
        return b"".join(pieces)

    def read_bytes(
        self, count: int, chunk_size: Optional[int] = None, break_on_termchar: bool = False
    ) -> bytes:
        if break_on_termchar:
            return super().read_bytes(count, chunk_size, break_on_termchar)
        # The count at once: one read, straight into bytes of its size.
        chunk_size = max(chunk_size or self.chunk_size, count)
        pieces: List[bytes] = []
        got = 0
        with self.visalib.termchar_set_aside(self.session), self.ignore_warning(
            StatusCode.success_device_not_present, StatusCode.success_max_count_read
        ):
            try:
                status = None
                while got < count:
                    size = min(chunk_size, count - got)
                    _pyvisa_log.debug(
                        "%s - reading %d bytes (last status %r)", self._resource_name, size, status
                    )
                    chunk, status = self.visalib.read(self.session, size)
                    pieces.append(chunk)
                    got += len(chunk)
            except errors.VisaIOError as error:
                _pyvisa_log.debug(
                    "%s - exception while reading: %s\nBuffer content: %r",
                    self._resource_name,
                    error,
                    b"".join(pieces),
                )
                raise
        if len(pieces) == 1 and type(pieces[0]) is bytes:
            return pieces[0]
        return b"".join(pieces)


def _add_note(error: BaseException, text: str) -> None:
    if hasattr(error, "add_note"):
        error.add_note(text)
    else:  # before Python 3.11: kept where a handler can read it
        error.__notes__ = [*getattr(error, "__notes__", []), text]  # type: ignore[attr-defined]


WRAPPER_CLASS = ZelquipVisaLibrary
