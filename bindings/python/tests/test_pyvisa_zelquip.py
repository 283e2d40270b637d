"""PyVISA programs over the backend @zelquip, used exactly as a script uses
it, against zelquip-sim and instruments the test plays, on loopback
(127.79.0.0/16 and ::1, nothing else)."""

import os
import struct
import subprocess
import sys
import time

import numpy
import pytest
import pyvisa
from pyvisa import constants
from pyvisa.constants import ResourceAttribute, StatusCode
from pyvisa.errors import VisaIOError

from support import (
    IDENTITY,
    Scripted,
    Simulator,
    fresh_address,
    frame,
    silent_address,
    triangle_bytes,
    use_network,
)

use_network(79)

POINTS = 1000  # four periods of the triangle, and then some


@pytest.fixture
def rm():
    manager = pyvisa.ResourceManager("@zelquip")
    yield manager
    manager.close()


@pytest.fixture
def simulator():
    running = Simulator("--wave", "triangle", "--points", str(POINTS))
    yield running
    running.stop()


def socket_name(address: str, board: str = "") -> str:
    return f"TCPIP{board}::{address}::1861::SOCKET"


def open_scope(rm, address, **settings):
    settings.setdefault("read_termination", "\n")
    settings.setdefault("write_termination", "\n")
    return rm.open_resource(socket_name(address), **settings)


def play(answers):
    """An instrument that answers the messages it gets with `answers` in
    turn (bytes to send, or None to close)."""
    queue = list(answers)
    return Scripted(lambda message: queue.pop(0) if queue else b"")


# --- Opening, names, closing ----------------------------------------------


def test_opens_by_name_queries_and_closes(rm, simulator):
    for board in ("", "0", "3"):
        with rm.open_resource(socket_name(simulator.address, board)) as scope:
            assert type(scope).__name__ == "TCPIPSocket"
            assert isinstance(scope, pyvisa.resources.TCPIPSocket)
            assert scope.resource_name == f"TCPIP{board or '0'}::{simulator.address}::1861::SOCKET"
            assert scope.interface_type == constants.InterfaceType.tcpip
            assert scope.query("*IDN?") == IDENTITY + "\n"  # no read termination set
            scope.read_termination = "\n"
            assert scope.query("*IDN?") == IDENTITY
            assert scope in rm.list_opened_resources()
        assert scope not in rm.list_opened_resources()
    kept = open_scope(rm, simulator.address)
    rm.close()
    with pytest.raises(pyvisa.errors.InvalidSession):
        kept.query("*IDN?")


def test_ipv6_hosts_in_brackets_and_written_whole(rm):
    port = 20000 + os.getpid() % 20000
    running = Simulator(listen=f"[::1]:{port}")
    try:
        for host in ("[::1]", "0:0:0:0:0:0:0:1"):
            with rm.open_resource(f"TCPIP::{host}::{port}::SOCKET", read_termination="\n") as scope:
                assert scope.query("*IDN?") == IDENTITY
                assert scope.get_visa_attribute(ResourceAttribute.tcpip_port) == port
        assert rm.resource_info(f"TCPIP::[::1]::{port}::SOCKET").resource_class == "SOCKET"
    finally:
        running.stop()


@pytest.mark.parametrize(
    "name, status",
    [
        ("GPIB::1::INSTR", StatusCode.error_resource_not_found),
        ("USB::0x1234::0x5678::SN1::INSTR", StatusCode.error_resource_not_found),
        ("ASRL1::INSTR", StatusCode.error_resource_not_found),
        ("TCPIP::127.79.0.1::INSTR", StatusCode.error_resource_not_found),
        ("TCPIP::127.79.0.1::SOCKET", StatusCode.error_invalid_resource_name),
        ("no resource at all", StatusCode.error_invalid_resource_name),
        ("TCPIP::[::1::1861::SOCKET", StatusCode.error_invalid_resource_name),
        ("TCPIP::127.79.0.1::0::SOCKET", StatusCode.error_invalid_resource_name),
        ("TCPIP::127.79.0.1::http::SOCKET", StatusCode.error_invalid_resource_name),
    ],
)
def test_names_of_other_kinds_are_refused_as_visa_errors(rm, name, status):
    with pytest.raises(VisaIOError) as refused:
        rm.open_resource(name)
    assert refused.value.error_code == status
    assert any("zelquip" in note for note in getattr(refused.value, "__notes__", []))
    assert rm.list_opened_resources() == []


# --- Reading in pieces ------------------------------------------------------


def test_a_reply_read_in_pieces_keeps_its_order(rm, simulator):
    scope = open_scope(rm, simulator.address)
    reply = (IDENTITY + "\n").encode()

    scope.write("*IDN?")
    assert scope.read_bytes(10) == reply[:10]
    assert scope.last_status == StatusCode.success_max_count_read
    assert scope.read_bytes(5) == reply[10:15]
    assert scope.read() == IDENTITY[15:]
    assert scope.last_status == StatusCode.success

    # read_raw(size) reads size bytes at a time until the reply's END.
    scope.write("*IDN?")
    assert scope.read_raw(7) == reply

    # A count larger than the reply: the low-level read stops at its END ...
    scope.write("*IDN?")
    assert scope.visalib.read(scope.session, 1000) == (reply, StatusCode.success)
    scope.write("*IDN?")
    assert scope.read_bytes(1000, break_on_termchar=True) == reply
    # ... and read_bytes without a break waits for bytes that never come.
    scope.timeout = 300
    scope.write("*IDN?")
    with pytest.raises(VisaIOError) as late:
        scope.read_bytes(len(reply) + 1)
    assert late.value.error_code == StatusCode.error_timeout


def test_a_new_query_drops_the_rest_of_a_half_read_reply(rm, simulator):
    scope = open_scope(rm, simulator.address)
    scope.write("WAV:DATA?")
    assert scope.read_bytes(6) == b"#41000"
    assert scope.query("*IDN?") == IDENTITY
    assert scope.query("*OPC?") == "1"


def test_terminations_both_ways():
    replies = {
        b"LINES?\n": frame(b"first\nsecond\n"),
        b"ONE?\n": frame(b"one"),
        b"SPLIT?\n": frame(b"tw") + frame(b"o\nthree\n"),  # two messages
    }
    instrument = Scripted(lambda message: replies.get(message, b""))
    rm = pyvisa.ResourceManager("@zelquip")
    try:
        scope = rm.open_resource(socket_name(instrument.address))
        # Written: the write termination (PyVISA's default \r\n, or another),
        # in the encoding asked for.
        scope.write("A?")
        scope.write_termination = "\n"
        scope.write("B?")
        scope.write("C\u00e9?", encoding="latin-1")
        scope.write_raw(b"raw")
        wait_for(lambda: len(instrument.messages) == 4)
        assert instrument.messages == [b"A?\r\n", b"B?\n", b"C\xe9?\n", b"raw"]

        # Read without a termination character: each reply whole, to its END.
        assert scope.query("LINES?") == "first\nsecond\n"
        # With one: a read stops there, and the rest is the next read's.
        scope.read_termination = "\n"
        assert scope.get_visa_attribute(ResourceAttribute.termchar_enabled)
        scope.write("LINES?")
        assert scope.read() == "first"
        assert scope.last_status == StatusCode.success_termination_character_read
        assert scope.read() == "second"
        # A reply that ends without it is read to its END, with a warning.
        with pytest.warns(UserWarning, match="termination"):
            assert scope.query("ONE?") == "one"
        # With END suppressed, a read goes on into the next message until
        # the termination character.
        scope.set_visa_attribute(ResourceAttribute.suppress_end_enabled, True)
        assert scope.query("SPLIT?") == "two"
        assert scope.read() == "three"
    finally:
        rm.close()
        instrument.stop()


def wait_for(condition, seconds=10.0):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "the instrument never got it"
        time.sleep(0.01)


def test_writes_without_end_make_one_message():
    instrument = play([frame(b"1\n")])
    rm = pyvisa.ResourceManager("@zelquip")
    try:
        scope = rm.open_resource(socket_name(instrument.address), write_termination="\n")
        scope.send_end = False
        assert scope.get_visa_attribute(ResourceAttribute.send_end_enabled) == constants.VI_FALSE
        scope.write_raw(b"WAV:")
        scope.write_raw(b"DATA")
        scope.send_end = True
        scope.write("?")
        scope.read_termination = "\n"
        assert scope.read() == "1"
        wait_for(lambda: instrument.messages)
        assert instrument.messages == [b"WAV:DATA?\n"]
    finally:
        rm.close()
        instrument.stop()


# --- Values -------------------------------------------------------------------


@pytest.mark.parametrize("datatype", list("bBhHiIqQfd"))
@pytest.mark.parametrize("big_endian", [False, True])
def test_binary_values_of_every_type(rm, simulator, datatype, big_endian):
    scope = open_scope(rm, simulator.address)
    size = struct.calcsize(datatype)
    data = triangle_bytes(POINTS)
    count = POINTS // size
    order = ">" if big_endian else "<"
    expected = struct.unpack(f"{order}{count}{datatype}", data[: count * size])
    for container in (list, tuple, numpy.array):
        values = scope.query_binary_values(
            "WAV:DATA?", datatype=datatype, is_big_endian=big_endian, container=container
        )
        assert type(values) is (numpy.ndarray if container is numpy.array else container)
        assert numpy.array_equal(numpy.array(values), numpy.array(expected), equal_nan=True)
    # The same, read after a write, the block's length taken from its header
    # with and without counting the termination.
    for expect_termination in (True, False):
        scope.write("WAV:DATA?")
        values = scope.read_binary_values(
            datatype="B", container=bytes, expect_termination=expect_termination
        )
        assert values == data


def test_blocks_full_of_line_feeds_as_the_module_reads_them(rm, monkeypatch):
    """A block full of line feeds: the values come byte for byte as the
    module gives them, in both byte orders, with the read termination and
    without, and the reply is taken from the connection in a handful of
    reads, not a read per line feed nor per chunk."""
    import zelquip

    data = bytes(range(256)) * 4096  # 1 MiB, 4,096 line feeds
    block = b"#7%07d" % len(data) + data + b"\n"
    instrument = Scripted(lambda message: frame(block))
    calls = []
    read_into = zelquip.Instrument.read_into

    def counted(self, buffer):
        calls.append(len(buffer))
        return read_into(self, buffer)

    monkeypatch.setattr(zelquip.Instrument, "read_into", counted)
    try:
        # The instrument takes one connection at a time.
        with zelquip.open(instrument.address) as direct:
            expected = {big_endian: direct.query_binary_values(
                "WAV:DATA?", datatype="h", is_big_endian=big_endian, container=numpy.array)
                for big_endian in (False, True)}
        for big_endian in (False, True):
            for termination in ("\n", None):
                scope = rm.open_resource(socket_name(instrument.address),
                                         read_termination=termination, write_termination="\n")
                calls.clear()
                values = scope.query_binary_values(
                    "WAV:DATA?", datatype="h", is_big_endian=big_endian, container=numpy.array)
                assert numpy.array_equal(values, expected[big_endian]), (big_endian, termination)
                assert len(calls) <= 8, len(calls)
                scope.close()
    finally:
        instrument.stop()


@pytest.mark.filterwarnings("ignore:read string doesn't end with termination")
@pytest.mark.parametrize("room", ["for the block", "for none of it"])
def test_a_large_reply_is_the_same_bytes_however_it_is_read(rm, monkeypatch, room):
    """read_raw, read_bytes whole, in pieces and to the END, and read: each
    gives the reply as it came, for a block in one frame, in several, cut
    short (its head promises more than comes) and one whose head promises
    a gigabyte, and where memory for the whole block cannot be had; with
    the termination character, a read stops at the first one, inside the
    block's data too, and leaves the rest for the next read, while
    read_bytes gathers its count whatever it meets; each leaves the
    connection at the next reply."""
    if room == "for none of it":
        import pyvisa_zelquip

        def no_room(size):
            raise MemoryError(size)

        monkeypatch.setattr(pyvisa_zelquip._session, "_reply_bytes", no_room)
    data = bytes(range(256)) * 4096  # 1 MiB, 4,096 line feeds
    whole = b"#7%07d" % len(data) + data + b"\n"
    replies = {
        b"ONE?": frame(whole),
        b"SPLIT?": frame(whole[:300_000], end=False) + frame(whole[300_000:700_001], end=False)
        + frame(whole[700_001:]),
        b"SHORT?": frame(b"#7%07d" % (2 * len(data)) + data),
        b"LIAR?": frame(b"#9999999999" + data[:300_000]),
    }
    trailer = frame(whole + b"tail\n")
    instrument = Scripted(lambda message: replies.get(message.strip(), trailer))
    whole_ways = {
        "read_bytes whole": lambda scope, size: scope.read_bytes(size),
        "read_bytes pieces": lambda scope, size: scope.read_bytes(11) + scope.read_bytes(20)
        + scope.read_bytes(size // 2) + scope.read_bytes(size - 31 - size // 2),
    }
    to_the_end = {
        **whole_ways,
        "read_raw": lambda scope, size: scope.read_raw(),
        "read_raw 1 MiB": lambda scope, size: scope.read_raw(1 << 20),
        "read_bytes pieces, then the rest": lambda scope, size: scope.read_bytes(11)
        + scope.read_bytes(20) + scope.read_bytes(size // 2) + scope.read_raw(),
        "read_bytes to the END": lambda scope, size: scope.read_bytes(
            4 * size, break_on_termchar=True),
        "read": lambda scope, size: scope.read(encoding="latin-1").encode("latin-1"),
    }
    try:
        for termination in ("\n", None):
            scope = rm.open_resource(socket_name(instrument.address), timeout=5000,
                                     read_termination=termination, write_termination="\n")
            for command, reply in replies.items():
                expected = reply[8:] if command != b"SPLIT?" else whole
                for way, read in (whole_ways if termination else to_the_end).items():
                    scope.write(command.decode())
                    got = read(scope, len(expected))
                    assert got == expected, (termination, command, way, len(got))
                    assert scope.last_status in (
                        StatusCode.success, StatusCode.success_max_count_read
                    ), (termination, command, way)
                if termination:
                    # The first line feed ends a read, the data's too.
                    scope.write(command.decode())
                    first = expected.index(b"\n") + 1
                    assert scope.read_raw() == expected[:first]
                    assert scope.last_status == StatusCode.success_termination_character_read
                    assert scope.read_bytes(len(expected) - first) == expected[first:]
            scope.write("TRAILER?")
            assert scope.read_bytes(20) == whole[:20]
            if termination:
                assert scope.read_bytes(len(whole) - 20) == whole[20:]
                assert scope.read_raw() == b"tail\n"
            else:
                assert scope.read_raw() == whole[20:] + b"tail\n"
            scope.close()
        # A read past the END of a reply shorter than its head promised
        # waits for a next reply, as any read past an END does.
        scope = rm.open_resource(socket_name(instrument.address), timeout=300)
        scope.write("LIAR?")
        with pytest.raises(VisaIOError) as late:
            scope.read_bytes(len(replies[b"LIAR?"]) - 8 + 300_000)
        assert late.value.error_code == StatusCode.error_timeout
    finally:
        instrument.stop()


def test_flush_drops_what_is_taken_and_with_io_the_rest(rm, simulator):
    """flush() of the read buffer drops the bytes already taken from the
    connection (never to be read again); with I/O the rest of the reply too."""
    B = constants.BufferOperation
    scope = open_scope(rm, simulator.address, timeout=500)
    scope.write("WAV:DATA?")
    whole = scope.read_raw()
    assert whole.startswith(b"#41000") and whole.endswith(b"\n") and len(whole) == 1007
    for mask in (B.discard_read_buffer_no_io, B.discard_read_buffer):
        scope.write("WAV:DATA?")
        assert scope.read_bytes(6) == whole[:6]
        assert scope.read_bytes(10) == whole[6:16]  # the block's rest is taken with these
        scope.flush(mask)
        if mask == B.discard_read_buffer_no_io:
            assert scope.read_raw() == b"\n"  # what the connection still held
        else:
            with pytest.raises(VisaIOError) as nothing:
                scope.read_raw()
            assert nothing.value.error_code == StatusCode.error_timeout
    assert scope.query("*OPC?") == "1"


def test_a_block_with_no_length_needs_its_count():
    instrument = play([frame(b"#0\x01\x02\x03\x04\n"), frame(b"\x05\x06\n")])
    rm = pyvisa.ResourceManager("@zelquip")
    try:
        scope = rm.open_resource(socket_name(instrument.address), read_termination="\n")
        assert scope.query_binary_values("A?", datatype="B", data_points=4) == [1, 2, 3, 4]
        assert scope.query_binary_values("B?", datatype="h", header_fmt="empty", data_points=1) == [
            0x0605
        ]
    finally:
        rm.close()
        instrument.stop()


def test_ascii_and_binary_values_written_and_queried():
    instrument = play([frame(b"1.5,-2,3e3\n"), frame(b"4;5\n")])
    rm = pyvisa.ResourceManager("@zelquip")
    try:
        scope = rm.open_resource(
            socket_name(instrument.address), read_termination="\n", write_termination="\n"
        )
        assert scope.query_ascii_values("A?") == [1.5, -2.0, 3000.0]
        values = scope.query_ascii_values("B?", converter="d", separator=";", container=numpy.array)
        assert list(values) == [4, 5] and isinstance(values, numpy.ndarray)
        scope.write_ascii_values("LIST ", [1, 2, 3])
        scope.write_binary_values("CURV ", [1, 2, 258], datatype="h", is_big_endian=True)
        wait_for(lambda: len(instrument.messages) == 4)
        assert instrument.messages[2] == b"LIST 1.000000,2.000000,3.000000\n"
        assert instrument.messages[3] == b"CURV #16\x00\x01\x00\x02\x01\x02\n"
    finally:
        rm.close()
        instrument.stop()


# --- Timeouts and failures ---------------------------------------------------


def test_timeouts_in_milliseconds(rm, simulator):
    scope = open_scope(rm, simulator.address)
    assert scope.timeout == 2000  # VISA's default
    cases = [(500, 500), (None, float("inf")), (0, 1), (0.4, 1), (2_000_000, 2_000_000)]
    for given, read_back in cases:
        scope.timeout = given
        assert scope.timeout == read_back, given
    del scope.timeout
    assert scope.get_visa_attribute(ResourceAttribute.timeout_value) == constants.VI_TMO_INFINITE
    scope.set_visa_attribute(ResourceAttribute.timeout_value, 1500)
    assert scope.timeout == 1500
    assert scope.query("*OPC?") == "1"


def test_a_timed_out_query_then_going_on():
    slow = Simulator("--fault", "slow=1")
    rm = pyvisa.ResourceManager("@zelquip")
    try:
        scope = open_scope(rm, slow.address, timeout=300)
        started = time.monotonic()
        with pytest.raises(VisaIOError) as late:
            scope.query("*IDN?")
        assert late.value.error_code == StatusCode.error_timeout
        assert time.monotonic() - started < 3
        # The late reply never surfaces: not after clear(), and not after a
        # write, which opens the connection again.
        scope.clear()
        scope.timeout = 5000
        assert scope.query("*OPC?") == "1"
        scope.timeout = 300
        with pytest.raises(VisaIOError):
            scope.query("*IDN?")
        scope.timeout = 5000
        assert scope.query("*OPC?") == "1"
    finally:
        rm.close()
        slow.stop()


def test_a_late_reply_is_taken_by_a_later_read():
    """Polling a slow measurement: written once, read with a short timeout
    until the reply comes. Each read that times out waits its timeout (none
    fails at once), and the reply is the one asked for."""
    slow = Simulator("--fault", "slow=1")
    rm = pyvisa.ResourceManager("@zelquip")
    try:
        scope = open_scope(rm, slow.address, timeout=300)
        scope.write("*IDN?")
        timeouts = 0
        while True:
            try:
                reply = scope.read()
                break
            except VisaIOError as late:
                assert late.error_code == StatusCode.error_timeout
                timeouts += 1
                assert timeouts < 20, "reads time out without waiting"
        assert reply == IDENTITY
        assert 1 <= timeouts <= 4
        scope.timeout = 5000
        assert scope.query("*OPC?") == "1"
    finally:
        rm.close()
        slow.stop()


@pytest.mark.parametrize("chunk_size", [None, 64 << 20, 1 << 30])
@pytest.mark.parametrize("termination", ["\n", None])
def test_memory_follows_the_reply_whatever_the_chunk_size(rm, chunk_size, termination):
    """PyVISA's idiom for large waveforms, chunk_size = 64 MiB or more: a
    short reply makes nothing of the chunk's size, a 4 MiB block takes
    about itself twice (the backend's read and PyVISA's gathering), the
    values are the module's, and nothing is kept after."""
    import tracemalloc

    import zelquip

    size = 4 << 20
    large = Simulator("--points", str(size))
    try:
        with zelquip.open(large.address, timeout=10) as direct:
            expected = direct.query_binary_values("WAV:DATA?", datatype="b",
                                                  container=numpy.array)
        scope = open_scope(rm, large.address, timeout=10000, read_termination=termination)
        if chunk_size:
            scope.chunk_size = chunk_size
        scope.query("*OPC?")  # the session's own buffer made
        tracemalloc.start()
        try:
            assert scope.query("*IDN?").rstrip("\n") == IDENTITY
            assert tracemalloc.get_traced_memory()[1] < 1 << 20
            tracemalloc.reset_peak()
            values = scope.query_binary_values("WAV:DATA?", datatype="b",
                                               container=numpy.array)
            assert numpy.array_equal(values, expected)
            assert tracemalloc.get_traced_memory()[1] < 2 * size + (2 << 20)
            del values
            assert tracemalloc.get_traced_memory()[0] < 1 << 20
        finally:
            tracemalloc.stop()
        scope.close()
    finally:
        large.stop()


def test_no_memory_for_a_read_is_VI_ERROR_ALLOC(rm, simulator, monkeypatch):
    import pyvisa_zelquip

    def no_memory(self, piece):
        raise MemoryError(len(piece))

    scope = open_scope(rm, simulator.address)
    monkeypatch.setattr(pyvisa_zelquip._session._Output, "add", no_memory)
    with pytest.raises(VisaIOError) as failed:
        scope.query("*IDN?")
    assert failed.value.error_code == StatusCode.error_allocation
    monkeypatch.undo()
    assert scope.query("*IDN?") == IDENTITY


def test_a_few_bytes_of_a_large_reply_cost_a_few_bytes(rm):
    """read_bytes takes from the connection what it asks for: the first
    bytes of a 100 MB block come at once, without the rest in memory."""
    import resource

    large = Simulator("--points", "100000000")
    try:
        scope = open_scope(rm, large.address, timeout=10000)
        peak_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        started = time.monotonic()
        scope.write("WAV:DATA?")
        assert scope.read_bytes(2) == b"#9"
        assert scope.read_bytes(9) == b"100000000"
        assert time.monotonic() - started < 2  # the whole reply took 5 s and more
        grown_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak_before
        assert grown_kib < 32 * 1024
        scope.timeout = 30000
        assert scope.query("*OPC?") == "1"  # the rest dropped, or the connection reopened
    finally:
        large.stop()


def test_bad_input_is_a_visa_error(rm, simulator):
    names = ["TCPIP::127.79.0.1\0junk::1861::SOCKET", "TCPIP::sc\u20acpe::1861::SOCKET"]
    for name in names:
        with pytest.raises(VisaIOError) as bad:
            rm.open_resource(name)
        assert bad.value.error_code == StatusCode.error_invalid_resource_name, repr(name)
    scope = open_scope(rm, simulator.address)
    A = ResourceAttribute
    for attribute, value in [(A.timeout_value, "abc"), (A.termchar, "x"), (A.termchar, None)]:
        with pytest.raises(VisaIOError) as bad:
            scope.set_visa_attribute(attribute, value)
        assert bad.value.error_code == StatusCode.error_nonsupported_attribute_state, value
    assert scope.query("*OPC?") == "1"


def test_clear_drops_a_reply_not_yet_read(rm, simulator):
    scope = open_scope(rm, simulator.address)
    scope.write("*IDN?")
    time.sleep(0.2)  # the reply has come and waits to be read
    scope.clear()
    assert scope.query("*OPC?") == "1"
    scope.write("WAV:DATA?")
    assert scope.read_bytes(2) == b"#4"
    scope.clear()
    assert scope.query("*OPC?") == "1"


def _unknown_host_status(address_of_shim):
    script = (
        "import pyvisa\n"
        "rm = pyvisa.ResourceManager('@zelquip')\n"
        "try:\n"
        "    rm.open_resource('TCPIP::scope.invalid::1861::SOCKET')\n"
        "except pyvisa.errors.VisaIOError as error:\n"
        "    print(int(error.error_code), ' '.join(error.__notes__))\n"
    )
    environment = dict(os.environ, LD_PRELOAD=address_of_shim, ZELQUIP_FAIL_LOOKUP="1")
    child = subprocess.run(
        [sys.executable, "-c", script], env=environment, capture_output=True, text=True, timeout=60
    )
    return child.stdout


def test_every_failure_has_its_status_code(rm):
    held = []
    closing = play([None])
    out_of_step = play([frame(b"x", flags=0x01)])
    unanswered, held = silent_address()
    try:
        opening = [
            ("refused", fresh_address(), StatusCode.error_resource_not_found),
            ("unanswered", unanswered, StatusCode.error_resource_not_found),
        ]
        for why, address, status in opening:
            with pytest.raises(VisaIOError) as failed:
                rm.open_resource(socket_name(address), timeout=500)
            assert failed.value.error_code == status, why
        reading = [
            ("closed", closing, StatusCode.error_connection_lost),
            ("out of step", out_of_step, StatusCode.error_io),
        ]
        for why, instrument, status in reading:
            scope = open_scope(rm, instrument.address, timeout=2000)
            with pytest.raises(VisaIOError) as failed:
                scope.query("*IDN?")
            assert failed.value.error_code == status, why
            # The connection is closed after it: a read alone says so.
            with pytest.raises(VisaIOError) as lost:
                scope.read()
            assert lost.value.error_code == StatusCode.error_connection_lost
    finally:
        for each in held:
            each.close()
        closing.stop()
        out_of_step.stop()
    shim = os.environ.get("ZELQUIP_FAULT_SHIM")
    if shim:
        code, _, words = _unknown_host_status(shim).partition(" ")
        assert int(code) == StatusCode.error_resource_not_found
        assert "scope.invalid" in words


# --- Attributes and what the link does not have -------------------------------


def test_attributes(rm, simulator):
    scope = open_scope(rm, simulator.address)
    A = ResourceAttribute
    assert scope.get_visa_attribute(A.resource_class) == "SOCKET"
    assert scope.get_visa_attribute(A.tcpip_address) == simulator.address
    assert scope.get_visa_attribute(A.termchar) == ord("\n")
    scope.set_visa_attribute(A.termchar, ord(";"))
    assert scope.get_visa_attribute(A.termchar) == ord(";")
    assert scope.get_visa_attribute(A.suppress_end_enabled) == constants.VI_FALSE
    assert scope.send_end is True
    scope.set_visa_attribute(A.tcpip_nodelay, constants.VI_TRUE)  # as it is: fine
    refused = [
        (A.tcpip_nodelay, constants.VI_FALSE, StatusCode.error_nonsupported_attribute_state),
        (A.dma_allow_enabled, constants.VI_TRUE, StatusCode.error_nonsupported_attribute_state),
        (A.termchar, 300, StatusCode.error_nonsupported_attribute_state),
        (A.resource_class, "INSTR", StatusCode.error_attribute_read_only),
        (A.gpib_primary_address, 3, StatusCode.error_nonsupported_attribute),
    ]
    for attribute, value, status in refused:
        with pytest.raises(VisaIOError) as failed:
            scope.set_visa_attribute(attribute, value)
        assert failed.value.error_code == status, attribute
    with pytest.raises(VisaIOError) as unknown:
        scope.get_visa_attribute(A.gpib_primary_address)
    assert unknown.value.error_code == StatusCode.error_nonsupported_attribute
    scope.chunk_size = 3
    scope.encoding = "latin-1"
    assert scope.query("*IDN?") == IDENTITY


def test_what_a_framed_link_has_not_is_a_visa_error(rm, simulator):
    scope = open_scope(rm, simulator.address)
    attempts = {
        "lock": lambda: scope.lock_excl(),
        "shared lock": lambda: scope.lock(requested_key="key"),
        "lock context": lambda: scope.lock_context().__enter__(),
        "unlock": lambda: scope.unlock(),
        "status byte": lambda: scope.stb,
        "trigger": lambda: scope.assert_trigger(),
        "event": lambda: scope.enable_event(
            constants.EventType.service_request, constants.EventMechanism.queue
        ),
        "wait": lambda: scope.wait_on_event(constants.EventType.service_request, 100),
        "handler": lambda: scope.install_handler(
            constants.EventType.service_request, lambda *a: None
        ),
    }
    for what, attempt in attempts.items():
        with pytest.raises(VisaIOError) as failed:
            attempt()
        assert failed.value.error_code == StatusCode.error_nonsupported_operation, what
    # And it goes on working.
    assert scope.query("*OPC?") == "1"


# --- Listing ------------------------------------------------------------------


def test_list_resources_from_the_scan_ranges(rm, monkeypatch):
    base = fresh_address().rsplit(".", 1)[0]
    first = Simulator(listen=f"{base}.201")
    second = Simulator(listen=f"{base}.202")
    try:
        found = {socket_name(f"{base}.201"), socket_name(f"{base}.202")}
        monkeypatch.delenv("ZELQUIP_SCAN", raising=False)
        assert rm.list_resources("?*") == ()
        monkeypatch.setenv("ZELQUIP_SCAN", f"{base}.200/29, {base}.210")
        assert set(rm.list_resources("?*")) == found
        assert set(rm.list_resources("?*::SOCKET")) == found
        assert rm.list_resources() == ()  # PyVISA's default pattern asks for INSTR
        assert rm.list_resources(f"?*{base}.201?*") == (socket_name(f"{base}.201"),)
        with rm.open_resource(socket_name(f"{base}.201")):
            monkeypatch.delenv("ZELQUIP_SCAN")
            assert rm.list_resources("?*") == ("TCPIP0::" + f"{base}.201::1861::SOCKET",)
        for garbage in ("not a range", "127.79.0.0/99", "127.79.0.0/8"):
            monkeypatch.setenv("ZELQUIP_SCAN", garbage)
            with pytest.raises(VisaIOError) as bad:
                rm.list_resources("?*")
            assert bad.value.error_code == StatusCode.error_invalid_expression, garbage
            assert "ZELQUIP_SCAN" in " ".join(bad.value.__notes__)
    finally:
        first.stop()
        second.stop()


# --- PyVISA's own tools -------------------------------------------------------


def _tool(name, stdin=""):
    tool = f"/usr/bin/{name}"  # python3-pyvisa's
    return subprocess.run(
        [sys.executable, tool, *(["-b", "zelquip"] if name == "pyvisa-shell" else [])],
        input=stdin,
        capture_output=True,
        text=True,
        timeout=120,
    )


def test_pyvisa_shell_lists_opens_queries_and_closes(simulator):
    name = socket_name(simulator.address)
    commands = [
        "list",
        f"open {name}",
        "query *IDN?",
        "timeout 1500",
        "timeout",
        "termchar LF",
        "termchar",
        "query *IDN?",
        "attr VI_ATTR_TCPIP_PORT",
        "close",
        "exit",
    ]
    shell = _tool("pyvisa-shell", "\n".join(commands) + "\n")
    out = shell.stdout
    assert shell.returncode == 0, shell.stderr
    assert f"{name} has been opened" in out
    assert f"Response: {IDENTITY}\n" in out  # the reply with its line end
    assert "Timeout: 1500ms" in out
    assert "Termchar read: LF write: LF" in out
    assert "1861" in out
    assert "The resource has been closed." in out
    assert "Traceback" not in out + shell.stderr


def test_pyvisa_info_names_the_backend():
    import zelquip

    info = _tool("pyvisa-info")
    assert info.returncode == 0, info.stderr
    section = info.stdout[info.stdout.index("zelquip:") :]
    assert f"Version: {zelquip.__version__}" in section
    assert f"Library: {zelquip.version()}" in section


def test_the_module_works_without_pyvisa(simulator):
    script = (
        "import sys\n"
        "sys.modules['pyvisa'] = None  # as if it were not installed\n"
        "import zelquip\n"
        f"print(zelquip.open({simulator.address!r}).query('*IDN?'))\n"
    )
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert child.stdout.strip() == IDENTITY, child.stderr


def test_versions_agree():
    import zelquip

    source = os.path.join(os.path.dirname(__file__), "..", "..", "..")
    with open(os.path.join(source, "CMakeLists.txt")) as cmake:
        project = next(line for line in cmake if line.startswith("project("))
    with open(os.path.join(source, "bindings", "python", "pyproject.toml")) as pyproject:
        declared = next(line for line in pyproject if line.startswith("version"))
    assert f"VERSION {zelquip.__version__} " in project
    assert declared.strip() == f'version = "{zelquip.__version__}"'
    assert zelquip.version() == zelquip.__version__


def test_ctrl_c_at_any_moment_ends_that_call_and_nothing_else():
    """SIGINT at random moments of waveform queries, 200 times: each ends
    the call under way with KeyboardInterrupt, and the next query gets its
    own reply (no cancel left behind for it, no reply of the interrupted
    one taken for its own)."""
    import random
    import signal

    scope = Simulator("--points", "200000")
    child = (
        "import sys, numpy, pyvisa\n"
        "rm = pyvisa.ResourceManager('@zelquip')\n"
        f"s = rm.open_resource('TCPIP::{scope.address}::1861::SOCKET', read_termination='\\n',\n"
        "                      write_termination='\\n', timeout=5000)\n"
        "for line in sys.stdin:\n"
        "    print('start', flush=True)\n"
        "    try:\n"
        "        while True:\n"
        "            s.query_binary_values('WAV:DATA?', datatype='b', container=numpy.array)\n"
        "    except KeyboardInterrupt:\n"
        "        pass\n"
        "    except Exception as error:\n"
        "        print('the call:', repr(error), flush=True)\n"
        "    try:\n"
        "        reply = s.query('*IDN?')\n"
        "        print('done' if reply.startswith('ZELQUIP') else f'next: {reply[:20]!r}', flush=True)\n"
        "    except Exception as error:\n"
        "        print('next:', repr(error), flush=True)\n"
    )
    running = subprocess.Popen([sys.executable, "-c", child], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    problems = []
    try:
        for _ in range(200):
            running.stdin.write("go\n")
            running.stdin.flush()
            assert running.stdout.readline() == "start\n"
            time.sleep(random.uniform(0.001, 0.03))
            running.send_signal(signal.SIGINT)
            line = running.stdout.readline()
            assert line, "the child ended"
            if line != "done\n":
                problems.append(line.strip())
                running.stdout.readline()
    finally:
        running.kill()
        running.wait()
        scope.stop()
    assert problems == []
