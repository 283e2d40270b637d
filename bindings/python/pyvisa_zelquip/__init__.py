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

import ctypes
import itertools
import os
import sys
import threading
from typing import Any, Dict, Iterable, List, NoReturn, Optional, Set, Tuple

from pyvisa import constants, errors, highlevel, resources, rname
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
# Inside a block whose length is known, a read takes up to this much of
# the block, more than it was asked for: the bytes are on their way anyway,
# and PyVISA's next reads (20 KiB each) are then served from the buffer
# instead of each being a call of the library. Larger pieces fall out of
# the processor's cache, and were slower.
_READ_AHEAD = 256 << 10
_ROOM_AFTER_BLOCK = 64 << 10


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


def _bytearray_resize() -> Optional[Any]:
    resize = getattr(getattr(ctypes, "pythonapi", None), "PyByteArray_Resize", None)
    if resize is None or sys.implementation.name != "cpython":
        return None
    resize.argtypes = [ctypes.py_object, ctypes.c_ssize_t]
    resize.restype = ctypes.c_int
    return resize


_advise = _large_page_advice()
_resize = _bytearray_resize()
_MADV_HUGEPAGE = 14
_PAGE = 4096


def _unfilled_bytearray(size: int) -> bytearray:
    """A bytearray of `size` bytes about to be filled: its pages are not
    zeroed first, and are taken in large pages where the system offers
    them, so that filling a large one costs a few page faults, not one per
    4 KiB (the cost that dominates taking a large reply)."""
    whole = bytearray()
    if _resize is None:
        return bytearray(size)
    _resize(whole, size)  # raises MemoryError as bytearray(size) would
    if _advise is not None and size >= 2 * _PAGE:
        place = ctypes.c_char.from_buffer(whole)
        address = ctypes.addressof(place)
        del place  # the bytearray may be resized again once this is gone
        start = -(-address // _PAGE) * _PAGE
        _advise(start, (address + size - start) // _PAGE * _PAGE, _MADV_HUGEPAGE)
    return whole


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

    def _take(self, wanted: int) -> None:
        """Takes up to `wanted` more bytes of the reply under way (or of the
        next reply) from the connection: they come at once, or the reply
        ends."""
        if self.timed_out and not self.instrument.is_open:
            raise _Failure(
                StatusCode.error_timeout,
                "no reply: the last read timed out, and nothing was sent since",
            )
        going_on = self.more
        if going_on and self.block_end is not None:
            rest_of_block = self.block_end - (self.base + self.end)
            wanted = max(wanted, min(_READ_AHEAD, rest_of_block))
        if len(self.buffer) < wanted:
            self.buffer = bytearray(wanted)
        try:
            got, self.more = self.instrument.read_into(memoryview(self.buffer)[:wanted])
        except zelquip.Error as error:
            self._forget_reply()
            self.timed_out = isinstance(error, zelquip.Timeout)
            raise _failure_of(error) from None
        if going_on:
            self.base += self.end
        else:
            self.base, self.head, self.block_end = 0, b"", None
        self.at, self.end = 0, got
        self._note_head(got)

    def read(self, count: int) -> Tuple[bytes, StatusCode]:
        if count <= 0:
            return b"", StatusCode.success_max_count_read
        pieces: List[bytes] = []
        wanted = count
        while True:
            if self.at >= self.end and (self.more or not pieces or self.suppress_end):
                self._take(wanted)
            end = min(self.end, self.at + wanted)
            stop = -1
            if self.termchar_enabled:
                # Not inside the data of a block that starts the reply.
                start = self.at
                if self.block_end is not None:
                    start = max(start, min(end, self.block_end - self.base))
                stop = self.buffer.find(self.termchar, start, end)
                if stop >= 0:
                    end = stop + 1
            pieces.append(bytes(memoryview(self.buffer)[self.at : end]))
            wanted -= end - self.at
            self.at = end
            ended = self.at >= self.end and not self.more
            if ended:
                self.unread = False
            if ended and not self.suppress_end:
                status = StatusCode.success
            elif stop >= 0:
                status = StatusCode.success_termination_character_read
            elif wanted == 0:
                status = StatusCode.success_max_count_read
            else:
                continue  # END suppressed: the read goes on into the next reply
            return b"".join(pieces), status

    def gather(
        self, piece: int, count: Optional[int] = None, break_on_end: bool = False
    ) -> Tuple[bytearray, StatusCode]:
        """PyVISA's read loops in one call, with the same bytes and status:
        reads of `piece` bytes until one ends the message (END or the
        termination character) when `count` is None, else until `count`
        bytes are in or, with `break_on_end`, a read ends the message. The
        bytes are gathered into one buffer, and the rest of a large block
        goes from the connection straight into it, sized once."""
        gathered = bytearray()
        status = StatusCode.success_max_count_read
        while True:
            left = None if count is None else count - len(gathered)
            if left is not None and left <= 0:
                return gathered, status
            rest = self._rest_of_block()
            if left is not None:
                rest = min(rest, left)
            filled = None
            if rest > _READ_AHEAD and not self.suppress_end:
                try:
                    filled = self._fill(gathered, rest)
                except MemoryError:
                    pass  # no room for all a head announces: piece by piece
            if filled is not None:
                gathered = filled
                ended = self.at >= self.end and not self.more
                if ended:
                    self.unread = False
                status = StatusCode.success if ended else StatusCode.success_max_count_read
            else:
                chunk, status = self.read(piece if left is None else min(piece, left))
                gathered += chunk
            if count is None and status != StatusCode.success_max_count_read:
                return gathered, status
            if break_on_end and status in (
                StatusCode.success,
                StatusCode.success_termination_character_read,
            ):
                return gathered, status

    def _rest_of_block(self) -> int:
        """How many bytes of the data of the block that starts the reply are
        still to be read (0: none, or no such block known): never more than
        the reply still holds, once it has ended (a head may promise more
        than comes)."""
        if self.block_end is None:
            return 0
        rest = max(0, self.block_end - (self.base + self.at))
        return rest if self.more else min(rest, self.end - self.at)

    def _fill(self, gathered: bytearray, size: int) -> bytearray:
        """`gathered` and the next `size` bytes of the reply (fewer where the
        reply ends first), in one buffer: what is buffered, then straight
        from the connection."""
        # Room for the few bytes that may follow the block (a line end):
        # growing a buffer this large would copy it.
        whole = _unfilled_bytearray(len(gathered) + size + _ROOM_AFTER_BLOCK)
        view = memoryview(whole)[: len(gathered) + size]
        try:
            done = len(gathered)
            view[:done] = gathered
            buffered = min(self.end - self.at, size)
            view[done : done + buffered] = memoryview(self.buffer)[self.at : self.at + buffered]
            self.at += buffered
            done += buffered
            if done < len(view) and self.more:
                # The buffer is empty now: what comes next lies past it.
                self.base += self.end
                self.at = self.end = 0
                while done < len(view) and self.more:
                    try:
                        got, self.more = self.instrument.read_into(view[done:])
                    except zelquip.Error as error:
                        self._forget_reply()
                        self.timed_out = isinstance(error, zelquip.Timeout)
                        raise _failure_of(error) from None
                    done += got
                    self.base += got
        finally:
            view.release()
        del whole[done:]  # keeps the room: a bytearray shrinks in place
        return whole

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
        # SOCKET resources read through this backend's gather().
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

    def gather(
        self, session: Any, piece: int, count: Optional[int] = None, break_on_end: bool = False
    ) -> Tuple[bytearray, StatusCode]:
        """What a loop of read(session, piece) gathers, in one call: see
        _Session.gather."""
        data, status = self._call(session, _Session.gather, piece, count, break_on_end)
        return data, self.handle_return_value(session, status)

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


class TCPIPSocket(resources.TCPIPSocket):
    """PyVISA's TCPIP SOCKET resource, under its name, whose read loops are
    each one call of the backend: a reply is gathered into one buffer, not
    grown a `chunk_size` at a time (a large block comes straight into a
    buffer of its size). The bytes, statuses and failures are those of
    PyVISA's own loops."""

    def _read_raw(self, size: Optional[int] = None) -> bytearray:
        size = self.chunk_size if size is None else size
        with self.ignore_warning(
            StatusCode.success_device_not_present, StatusCode.success_max_count_read
        ):
            return self.visalib.gather(self.session, size)[0]

    def read_bytes(
        self, count: int, chunk_size: Optional[int] = None, break_on_termchar: bool = False
    ) -> bytes:
        with self.ignore_warning(
            StatusCode.success_device_not_present, StatusCode.success_max_count_read
        ):
            data, _ = self.visalib.gather(
                self.session, chunk_size or self.chunk_size, count, break_on_termchar
            )
        return bytes(data)


def _add_note(error: BaseException, text: str) -> None:
    if hasattr(error, "add_note"):
        error.add_note(text)
    else:  # before Python 3.11: kept where a handler can read it
        error.__notes__ = [*getattr(error, "__notes__", []), text]  # type: ignore[attr-defined]


WRAPPER_CLASS = ZelquipVisaLibrary
