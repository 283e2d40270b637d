"""The library's failures as VISA's status codes, with zelquip's words."""

from __future__ import annotations

from typing import Dict

from pyvisa.constants import StatusCode

try:
    import zelquip
except ImportError:  # the backend says so when it is used
    zelquip = None  # type: ignore[assignment]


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


def _add_note(error: BaseException, text: str) -> None:
    if hasattr(error, "add_note"):
        error.add_note(text)
    else:  # before Python 3.11: kept where a handler can read it
        error.__notes__ = [*getattr(error, "__notes__", []), text]  # type: ignore[attr-defined]
