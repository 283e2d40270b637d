"""The TCPIP SOCKET resource this backend's resource manager opens."""

from __future__ import annotations

from typing import List, Optional

from pyvisa import errors, resources
from pyvisa import logger as _pyvisa_log
from pyvisa.constants import StatusCode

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
