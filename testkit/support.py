"""What the Python tests share: loopback addresses of their own, zelquip-sim
as a process, and instruments that the test plays itself.

Each test file takes its own 127.N.0.0/16 network, so files that run at the
same time never meet; within it the process's number picks a /24."""

import os
import socket
import struct
import subprocess
import threading
import time
from typing import Callable, List, Optional

SIM = os.environ["ZELQUIP_SIM_BINARY"]
IDENTITY = "ZELQUIP,SIMULATED-SCOPE,SIM00001,0.1.0"

_next_host = [0]
_network = [78]


def use_network(second_octet: int) -> None:
    """Addresses from 127.second_octet.0.0/16 from now on."""
    _network[0] = second_octet


def fresh_address() -> str:
    """A loopback address of this run's own for each instrument."""
    _next_host[0] += 1
    return f"127.{_network[0]}.{os.getpid() % 250}.{_next_host[0]}"


class Simulator:
    """zelquip-sim on an address of its own (or `listen`, "[::1]:PORT")."""

    def __init__(self, *options: str, listen: Optional[str] = None) -> None:
        self.address = listen or fresh_address()
        self.process = subprocess.Popen(
            [SIM, *options, self.address], stderr=subprocess.PIPE, text=True
        )
        line = self.process.stderr.readline()
        assert "listening on" in line, line

    def stop(self) -> None:
        self.process.terminate()
        self.process.wait(10)


def silent_address():
    """A loopback address where connection attempts get no answer: a
    listener whose accept queue is full. The address, and the listener and
    its fillers to keep."""
    import select

    address = fresh_address()
    listener = socket.socket()
    listener.bind((address, 1861))
    listener.listen(0)
    fillers = []
    for _ in range(8):
        filler = socket.socket()
        filler.setblocking(False)
        filler.connect_ex((address, 1861))
        fillers.append(filler)
        if not select.select([], [filler], [], 0.2)[1]:
            return address, [listener, *fillers]
    raise AssertionError("the accept queue never filled")


def frame(data: bytes, end: bool = True, flags: Optional[int] = None) -> bytes:
    """One block as instruments send it: the data flag, the end flag on the
    last block of a message, the length, the data."""
    if flags is None:
        flags = 0x80 | (0x01 if end else 0)
    return struct.pack(">BxxxI", flags, len(data)) + data


class Scripted:
    """An instrument the test plays: it takes connections on port 1861 of an
    address of its own, one at a time, and hands every message it gets to
    `answer`, which gives the bytes to send back (frames, b"" for nothing)
    or None to close the connection. `messages` keeps what came."""

    def __init__(self, answer: Callable[[bytes], Optional[bytes]]) -> None:
        self.address = fresh_address()
        self.answer = answer
        self.messages: List[bytes] = []
        self.listener = socket.create_server((self.address, 1861))
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self) -> None:
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            with connection:
                self._talk(connection)

    def _talk(self, connection: socket.socket) -> None:
        message = b""
        while True:
            header = _receive(connection, 8)
            if header is None:
                return
            flags, length = struct.unpack(">BxxxI", header)
            data = _receive(connection, length)
            if data is None:
                return
            message += data
            if not flags & 0x01:
                continue
            self.messages.append(message)
            if not self._reply(connection, message):
                return
            message = b""

    def _reply(self, connection: socket.socket, message: bytes) -> bool:
        """Sends what `answer` gives; False to close the connection."""
        reply = self.answer(message)
        if reply is None:
            return False
        connection.sendall(reply)
        return True

    def stop(self) -> None:
        self.listener.close()


class Trickling(Scripted):
    """An instrument that answers *IDN? at once and every other query with
    a frame that announces `length` bytes, an IEEE 488.2 block of samples,
    whose head comes at once and whose samples come one every `every`
    seconds, until the other side closes."""

    def __init__(self, identity: str = "ZELQUIP,TRICKLING,1,1", every: float = 0.3,
                 length: int = 100000) -> None:
        self.every, self.length = every, length
        super().__init__(lambda message: frame(identity.encode() + b"\n"))

    def _reply(self, connection: socket.socket, message: bytes) -> bool:
        if message.upper().startswith(b"*IDN?"):
            return super()._reply(connection, message)
        if not message.rstrip().endswith(b"?"):
            return True  # a command: no reply
        try:
            head = b"#9%09d" % (self.length - 11)
            connection.sendall(struct.pack(">BxxxI", 0x81, self.length) + head)
            for _ in range(self.length - len(head)):
                time.sleep(self.every)
                connection.sendall(b"x")
        except OSError:
            return False
        return True


class Echo(Scripted):
    """The echo instrument PyVISA's own message-based tests talk to: after
    "RECEIVE" it keeps every message until "SEND", then sends back what it
    kept, joined, as one reply."""

    def __init__(self) -> None:
        self.kept: Optional[bytes] = None
        super().__init__(self._echo)

    def _talk(self, connection: socket.socket) -> None:
        self.kept = None  # each connection starts afresh
        super()._talk(connection)

    def _echo(self, message: bytes) -> bytes:
        word = message.rstrip(b"\r\n")
        if self.kept is None:
            if word == b"RECEIVE":
                self.kept = b""
            return b""
        if word == b"SEND":
            reply, self.kept = self.kept, None
            return frame(reply)
        self.kept += message
        return b""


def _receive(connection: socket.socket, count: int) -> Optional[bytes]:
    data = b""
    while len(data) < count:
        try:
            piece = connection.recv(count - len(data))
        except OSError:
            return None
        if not piece:
            return None
        data += piece
    return data


def triangle_bytes(count: int) -> bytes:
    """The simulator's triangle wave (--wave triangle), one byte a sample:
    3, 5, ..., 251 rising over half of a period of 250, then falling."""
    period = 250
    return bytes(
        3 + 2 * phase if phase < period // 2 else 3 + 2 * (period - phase)
        for phase in (index % period for index in range(count))
    )
