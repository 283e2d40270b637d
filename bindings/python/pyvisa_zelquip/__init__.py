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
import itertools
import os
import threading
from typing import Any, Dict, Iterable, Iterator, List, NoReturn, Set, Tuple

from pyvisa import constants, errors, highlevel, rname
from pyvisa.constants import StatusCode
from pyvisa.util import LibraryPath

from ._failures import STATUS_OF_RESULT, _add_note, _Failure  # noqa: F401 - public
from ._names import _parse_name, _socket_name
from ._resource import TCPIPSocket
from ._session import LONGEST_MILLISECONDS, SHORTEST_MILLISECONDS, _Session  # noqa: F401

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


WRAPPER_CLASS = ZelquipVisaLibrary
