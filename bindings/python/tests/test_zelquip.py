"""The Python module against zelquip-sim and scripted instruments on
loopback (127.78.0.0/16 and nothing else)."""

import os
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time

import numpy
import pytest

import zelquip

from support import IDENTITY, Scripted, Simulator, frame, fresh_address, silent_address, use_network

use_network(78)
POINTS = 64


@pytest.fixture
def simulator():
    running = Simulator("--points", str(POINTS))
    yield running
    running.stop()


@pytest.fixture
def silent():
    running = Simulator("--fault", "silent")
    yield running
    running.stop()


def test_text_commands_and_replies(simulator):
    with zelquip.open(simulator.address, timeout=3.0) as scope:
        assert scope.query("*IDN?") == IDENTITY
        scope.write("*IDN?")
        assert scope.read() == IDENTITY
        assert scope.query_raw("*IDN?") == (IDENTITY + "\n").encode()
        scope.write_raw(b"*OPC?\n")
        assert scope.read_raw() == b"1\n"
        assert scope.query_ascii_values("*OPC?") == [1.0]
        assert scope.query_ascii_values("*OPC?", converter=int, container=tuple) == (1,)
        assert scope.timeout == 3.0
        scope.timeout = 0.5
        assert scope.timeout == 0.5
        assert repr(scope) == f"<zelquip.Instrument {simulator.address!r} open>"
        scope.reopen()
        assert scope.query("*OPC?") == "1"
    assert "closed for good" in repr(scope)
    with pytest.raises(zelquip.Error):
        scope.query("*IDN?")


@pytest.mark.parametrize("datatype", list("bBhHiIqQfd"))
@pytest.mark.parametrize("big_endian", [False, True])
def test_binary_values_of_every_type(simulator, datatype, big_endian):
    with zelquip.open(simulator.address) as scope:
        raw = scope.query_raw("WAV:DATA?")
        digits = int(raw[1:2])
        data = raw[2 + digits : 2 + digits + int(raw[2 : 2 + digits])]
        size = struct.calcsize(datatype)
        order = ">" if big_endian else "<"
        expected = list(struct.unpack(f"{order}{len(data) // size}{datatype}", data))
        as_list = scope.query_binary_values("WAV:DATA?", datatype, big_endian)
        as_array = scope.query_binary_values(
            "WAV:DATA?", datatype=datatype, is_big_endian=big_endian, container=numpy.array
        )
    assert len(data) == POINTS
    # Floats made of waveform bytes may be NaN, which equals nothing.
    assert numpy.array_equal(numpy.array(as_list), numpy.array(expected), equal_nan=True)
    assert isinstance(as_array, numpy.ndarray)
    assert numpy.array_equal(as_array, numpy.array(expected, dtype=as_array.dtype), equal_nan=True)


def test_read_into_takes_a_reply_in_pieces(simulator):
    """Into any writable buffer, in order, saying whether more remains; a
    write drops the rest."""
    with zelquip.open(simulator.address) as scope:
        whole = scope.query_raw("WAV:DATA?")
        scope.write("WAV:DATA?")
        pieces, more = [], True
        buffers = [bytearray(1), memoryview(bytearray(7)), numpy.zeros(30, dtype=numpy.uint8)]
        while more:
            buffer = buffers[len(pieces) % len(buffers)]
            count, more = scope.read_into(buffer)
            pieces.append(bytes(memoryview(buffer).cast("B")[:count]))
        assert b"".join(pieces) == whole
        scope.write("WAV:DATA?")
        assert scope.read_into(bytearray(3)) == (3, True)
        assert scope.query("*IDN?") == IDENTITY
        with pytest.raises(TypeError):
            scope.read_into(b"read only")


def test_a_reply_that_is_no_block_or_no_whole_number(simulator):
    with zelquip.open(simulator.address) as scope:
        with pytest.raises(zelquip.Error, match="no IEEE 488.2 block"):
            scope.query_binary_values("*IDN?")
        with pytest.raises(ValueError):
            scope.query_binary_values("WAV:DATA?", datatype="x")
    odd = Simulator("--points", "63")
    try:
        with zelquip.open(odd.address) as scope:
            with pytest.raises(zelquip.Error, match="block of 63 bytes is no whole number"):
                scope.query_binary_values("WAV:DATA?", datatype="h")
    finally:
        odd.stop()
    short = Scripted(lambda message: frame(b"#3100" + bytes(40) + b"\n"))
    try:
        with zelquip.open(short.address) as scope:
            with pytest.raises(zelquip.Error, match="announces 105 bytes with its head, and 46 came"):
                scope.query_binary_values("WAV:DATA?")
    finally:
        short.stop()


@pytest.mark.parametrize("room", ["for the block", "for none of it"])
def test_raw_replies_are_the_bytes_that_came(monkeypatch, room):
    """query_raw and read_raw, which read a block straight into the bytes
    they give: every shape of reply comes as it came, and the next reply
    after it (where memory for what a head announces cannot be had, the
    reply is read as it comes)."""
    if room == "for none of it":
        def no_room(size):
            raise MemoryError(size)

        monkeypatch.setattr(zelquip._memory, "BytesToFill", no_room)
    data = bytes(range(256)) * 1024
    block = b"#6%06d" % len(data) + data
    replies = {
        b"ONE?": [block + b"\n"],
        b"BARE?": [block],
        b"TAIL?": [block + b"x" * 5000 + b"\n"],
        b"SPLIT?": [block[:70_000], block[70_000:200_001], block[200_001:] + b"\r\n"],
        b"SHORT?": [b"#6%06d" % (2 * len(data)) + data],
        b"LIAR?": [b"#9999999999" + data[:100_000]],
        b"TEXT?": [b"1.5,2.5\n"],
        b"LONG TEXT?": [b"1.5," * 100_000, b"\n"],
        b"EMPTY?": [b""],
    }

    def answer(message):
        pieces = replies.get(message.strip(), [b"NEXT\n"])
        return b"".join(frame(piece, end=i == len(pieces) - 1) for i, piece in enumerate(pieces))

    instrument = Scripted(answer)
    try:
        with zelquip.open(instrument.address) as scope:
            for command, pieces in replies.items():
                expected = b"".join(pieces)
                got = scope.query_raw(command.decode())
                assert type(got) is bytes and got == expected, (command, len(got))
                scope.write(command.decode())
                assert scope.read_raw() == expected, command
                assert scope.query("NEXT?") == "NEXT"
            # Numbers straight into the buffer the array views: the block's
            # data, in an array the caller may change.
            for command in (b"ONE?", b"BARE?"):
                values = scope.query_binary_values(command.decode(), "B", container=numpy.array)
                assert values.tobytes() == data and values.flags.writeable, command
            for command, words in ((b"SHORT?", "announces"), (b"LIAR?", "announces"),
                                   (b"TAIL?", "goes on for 5001 bytes past its block"),
                                   (b"SPLIT?", "goes on for 2 bytes past its block")):
                with pytest.raises(zelquip.Error, match=words):
                    scope.query_binary_values(command.decode(), "B", container=numpy.array)
            assert scope.query("NEXT?") == "NEXT"
    finally:
        instrument.stop()


def test_a_late_reply_is_taken_by_a_later_read():
    """Polling a slow measurement: written once, read with a short timeout
    until the reply comes; each timeout waited (none fails at once). A
    command sent before a late reply has come never gets it."""
    slow = Simulator("--fault", "slow=1")
    try:
        with zelquip.open(slow.address, timeout=0.3) as scope:
            scope.write("*IDN?")
            timeouts = 0
            while True:
                try:
                    reply = scope.read()
                    break
                except zelquip.Timeout:
                    timeouts += 1
                    assert timeouts < 20, "reads time out without waiting"
            assert reply == IDENTITY
            assert 1 <= timeouts <= 4
            scope.write("*IDN?")
            with pytest.raises(zelquip.Timeout):
                scope.read()
            scope.timeout = 5
            assert scope.query("*OPC?") == "1"
    finally:
        slow.stop()


def test_failures_are_exceptions_of_their_kind(silent):
    with pytest.raises(zelquip.ConnectionFailed) as failed:
        zelquip.open(fresh_address(), timeout=1)
    assert failed.value.result == zelquip.NO_CONNECTION
    assert isinstance(failed.value, ConnectionError) and isinstance(failed.value, OSError)
    with pytest.raises(zelquip.Error) as bad:
        zelquip.open("a:b:c")
    assert bad.value.result == zelquip.BAD_ADDRESS
    with zelquip.open(silent.address, timeout=0.5) as scope:
        with pytest.raises(zelquip.Timeout) as late:
            scope.query("*IDN?")
        assert isinstance(late.value, TimeoutError)
        # Nothing came: the connection stays for the reply that may yet come.
        assert "open" in repr(scope)
        with pytest.raises(zelquip.Timeout):
            scope.query("*IDN?")


def test_cancel_from_another_thread(silent):
    with zelquip.open(silent.address, timeout=60) as scope:
        timer = threading.Timer(0.3, scope.cancel)
        started = time.monotonic()
        timer.start()
        with pytest.raises(zelquip.Error) as cancelled:
            scope.query("*IDN?")
        timer.join()
        assert cancelled.value.result == zelquip.CANCELLED
        assert time.monotonic() - started < 5


INTERRUPTED_SCRIPTS = {
    # Python's own handler: KeyboardInterrupt at once, the connection closed.
    "default handler": (
        "try:\n"
        "    scope.query('*IDN?')\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted', repr(scope), flush=True)\n",
        "interrupted <zelquip.Instrument",
    ),
    "a read after a write": (
        "scope.write('*IDN?')\n"
        "try:\n"
        "    scope.read_raw()\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted', repr(scope), flush=True)\n",
        "interrupted <zelquip.Instrument",
    ),
    # A wakeup descriptor of the script's own (as an asyncio loop has) still
    # gets the signal's number.
    "a wakeup descriptor before ours": (
        "import signal, socket\n"
        "mine, theirs = socket.socketpair()\n"
        "theirs.setblocking(False)\n"
        "signal.set_wakeup_fd(theirs.fileno())\n"
        "try:\n"
        "    scope.query('*IDN?')\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted', repr(scope), mine.recv(8) == bytes([signal.SIGINT]), flush=True)\n",
        "interrupted <zelquip.Instrument",
    ),
    # A handler of the script's own runs at once, not when the wait would
    # have ended; where it raises nothing, the call ends with an Error.
    "a handler that does not raise": (
        "import signal\n"
        "signal.signal(signal.SIGINT, lambda *_: print('noted', flush=True))\n"
        "try:\n"
        "    scope.query('*IDN?')\n"
        "except zelquip.Error as error:\n"
        "    print('ended:', error, flush=True)\n"
        "print('next', flush=True)\n",
        "noted\nended: interrupted by SIGINT while the call waited\nnext",
    ),
    "a handler that raises": (
        "import signal\n"
        "def stop(*_):\n"
        "    raise SystemExit('stopped')\n"
        "signal.signal(signal.SIGINT, stop)\n"
        "try:\n"
        "    scope.query('*IDN?')\n"
        "except SystemExit as error:\n"
        "    print(error, repr(scope), flush=True)\n",
        "stopped <zelquip.Instrument",
    ),
}


@pytest.mark.parametrize("case", INTERRUPTED_SCRIPTS)
def test_ctrl_c_during_a_stalled_read(silent, case):
    body, expected = INTERRUPTED_SCRIPTS[case]
    script = (
        "import zelquip\n"
        f"scope = zelquip.open({silent.address!r}, timeout=60)\n"
        "print('waiting', flush=True)\n" + body
    )
    child = subprocess.Popen(
        [sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    assert child.stdout.readline() == "waiting\n"
    time.sleep(0.5)
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=30)
    assert time.monotonic() - sent < 5, "within the bound, not the 60 s"
    assert out.startswith(expected), err
    if out.startswith("interrupted"):
        assert "closed>" in out, "the connection is left closed, never out of step"
        assert not out.strip().endswith("False"), "the earlier descriptor got the signal"


@pytest.mark.parametrize("call", [
    "scope.query_binary_values('WAV:DATA?', datatype='b', container=numpy.array).size",
    "len(scope.query_raw('WAV:DATA?')) - 12",
])
def test_a_large_block_is_read_once(call):
    """256 MiB into an array, or as bytes: the process grows by the data
    and a little, not by a copy of it."""
    size = 256 << 20
    large = Simulator("--points", str(size))
    script = (
        "import resource, numpy, zelquip\n"
        f"scope = zelquip.open({large.address!r}, timeout=30)\n"
        "scope.query('*IDN?')\n"
        "before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
        f"values = {call}\n"
        "after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
        "print(values, (after - before) // 1024)\n"
    )
    try:
        child = subprocess.run(
            [sys.executable, "-c", script], capture_output=True, text=True, timeout=120
        )
    finally:
        large.stop()
    assert child.returncode == 0, child.stderr
    values, grown_mib = (int(word) for word in child.stdout.split())
    assert values == size
    assert grown_mib <= (size >> 20) + 32


def test_two_instruments_on_two_threads():
    first, second = Simulator(), Simulator("--identity", "SECOND,1")
    answers = {}

    def ask(simulator, name):
        with zelquip.open(simulator.address) as scope:
            answers[name] = [scope.query("*IDN?") for _ in range(50)]

    threads = [
        threading.Thread(target=ask, args=(first, "first")),
        threading.Thread(target=ask, args=(second, "second")),
    ]
    for each in threads:
        each.start()
    for each in threads:
        each.join()
    first.stop()
    second.stop()
    assert answers == {"first": [IDENTITY] * 50, "second": ["SECOND,1"] * 50}


def test_scan_of_a_loopback_range():
    running = Simulator()
    prefix = running.address.rsplit(".", 1)[0]
    try:
        found = zelquip.scan(f"{prefix}.0/24", timeout=1.0)
    finally:
        running.stop()
    answered = [row for row in found if row.address == running.address]
    assert len(answered) == 1 and answered[0].identity == IDENTITY and answered[0].error == ""
    with pytest.raises(zelquip.Error):
        zelquip.scan("0.0.0.0/31")


def test_the_library_missing():
    environment = dict(os.environ, ZELQUIP_LIBRARY="/nonexistent/libzelquip.so.1")
    child = subprocess.run(
        [sys.executable, "-c", "import zelquip"], env=environment, capture_output=True, text=True
    )
    assert child.returncode != 0
    assert "/nonexistent/libzelquip.so.1" in child.stderr
    assert "ZELQUIP_LIBRARY" in child.stderr


def test_pip_installs_it_offline(simulator, tmp_path):
    """pip with Debian's setuptools, no index: the installed modules (not the
    source tree), the module and PyVISA's backend, find the library that
    ZELQUIP_LIBRARY names."""
    source = os.path.join(os.path.dirname(__file__), "..")
    tree = tmp_path / "source"
    shutil.copytree(
        source, tree, ignore=shutil.ignore_patterns("tests", "build", "*.egg-info", "__pycache__")
    )
    site = tmp_path / "site"
    pip = subprocess.run(
        [sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-index",
         "--no-cache-dir", "--disable-pip-version-check", "--target", str(site), str(tree)],
        capture_output=True, text=True, timeout=240,
    )
    assert pip.returncode == 0, pip.stdout + pip.stderr
    assert (site / "zelquip" / "py.typed").exists()
    environment = dict(os.environ, PYTHONPATH=str(site))
    child = subprocess.run(
        [sys.executable, "-c",
         "import zelquip, pyvisa_zelquip, pyvisa\n"
         "print(zelquip.__file__)\n"
         "print(pyvisa_zelquip.__file__)\n"
         f"print(zelquip.open({simulator.address!r}).query('*IDN?'))\n"
         "scope = pyvisa.ResourceManager('@zelquip').open_resource(\n"
         f"    'TCPIP::{simulator.address}::1861::SOCKET', read_termination='\\n')\n"
         "print(scope.query('*IDN?'))\n"],
        env=environment, capture_output=True, text=True, timeout=60,
    )
    assert child.returncode == 0, child.stderr
    installed, backend, identity, through_pyvisa = child.stdout.splitlines()
    assert installed.startswith(str(site)) and backend.startswith(str(site))
    assert identity == IDENTITY and through_pyvisa == IDENTITY


def test_close_from_another_thread_while_a_query_waits(silent):
    """A GUI's or a watchdog's way to give up: the wait ends at once with an
    Error, and nothing is freed under the waiting call."""
    for _ in range(10):
        scope = zelquip.open(silent.address, timeout=60)
        failures = []

        def ask():
            try:
                scope.query("*IDN?")
            except zelquip.Error as failure:
                failures.append(failure)

        waiting = threading.Thread(target=ask)
        waiting.start()
        time.sleep(0.05)
        started = time.monotonic()
        scope.close()
        waiting.join(10)
        assert not waiting.is_alive()
        assert time.monotonic() - started < 5
        assert len(failures) == 1 and failures[0].result in (zelquip.CANCELLED, zelquip.CLOSED)
        assert "closed" in str(failures[0]), failures[0]
        assert "closed for good" in repr(scope)


def test_properties_while_another_thread_closes(simulator):
    """timeout, is_open and repr never reach a connection that close() on
    another thread has freed: after the close they say so."""
    for _ in range(50):
        scope = zelquip.open(simulator.address)
        closing = threading.Thread(target=scope.close)
        closing.start()
        for _ in range(100):
            repr(scope)
            scope.is_open
            try:
                assert scope.timeout == 3.0
            except zelquip.Error as closed:
                assert closed.result == zelquip.CLOSED
        closing.join()
        assert not scope.is_open and "closed for good" in repr(scope)


def test_threads_sharing_an_instrument_take_turns(simulator):
    """Each query's reply is its own, however the threads interleave."""
    wrong = []
    with zelquip.open(simulator.address) as scope:

        def ask(command, expected):
            for _ in range(300):
                reply = scope.query(command)
                if reply != expected:
                    wrong.append((command, reply))

        threads = [
            threading.Thread(target=ask, args=("*IDN?", IDENTITY)),
            threading.Thread(target=ask, args=("*OPC?", "1")),
            threading.Thread(target=ask, args=("*ESR?", "0")),
        ]
        for each in threads:
            each.start()
        for each in threads:
            each.join()
    assert wrong == []


def test_targets_and_sizes_are_checked(simulator):
    with pytest.raises(ValueError, match="NUL"):
        zelquip.open(simulator.address + "\0junk")
    with pytest.raises(ValueError, match="NUL"):
        zelquip.scan("127.0.0.1\0/8")
    with pytest.raises(TypeError):
        zelquip.open(1861)
    with zelquip.open(simulator.address.encode()) as scope:
        assert scope.query("*IDN?") == IDENTITY
        for size in (-1, 0, 2.5, True):
            scope.write("*IDN?")
            with pytest.raises(ValueError, match="max_bytes"):
                scope.read_raw(max_bytes=size)
            scope.read_raw()
        scope.write("*IDN?")
        assert scope.read_raw(max_bytes=100) == (IDENTITY + "\n").encode()


def _run_child(script, *, signals=0, every=0.0, after=0.5, timeout=60):
    """Runs `script` in a Python of its own; once it prints "ready", sends it
    `signals` SIGINTs `every` seconds apart, `after` seconds later. Its
    standard output after "ready" (which must come a while before the rest:
    what the first readline buffers beyond it is lost to communicate())."""
    child = subprocess.Popen(
        [sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    assert child.stdout.readline() == "ready\n"
    time.sleep(after)
    for _ in range(signals):
        child.send_signal(signal.SIGINT)
        time.sleep(every)
    out, err = child.communicate(timeout=timeout)
    assert child.returncode == 0, err
    return out


def test_a_storm_of_ctrl_c_leaves_signals_as_they_were(simulator):
    """Interrupts arriving at every point of a call: the script's own wakeup
    descriptor is put back every time, the watch does not spin, and no
    cancel is left over to fail a later query."""
    script = (
        "import os, signal, socket, time, zelquip\n"
        "mine, theirs = socket.socketpair()\n"
        "theirs.setblocking(False)\n"
        "signal.set_wakeup_fd(theirs.fileno())\n"
        f"scope = zelquip.open({simulator.address!r}, timeout=3)\n"
        "print('ready', flush=True)\n"
        "interrupted = 0\n"
        "end = time.monotonic() + 2.5\n"
        "def storm():\n"
        "    global interrupted\n"
        "    while time.monotonic() < end:\n"
        "        try:\n"
        "            scope.query('*IDN?')\n"
        "        except KeyboardInterrupt:\n"
        "            interrupted += 1\n"
        "        except zelquip.Error:\n"
        "            pass\n"
        # An interrupt between two lines of the loop lands here.
        "while time.monotonic() < end:\n"
        "    try:\n"
        "        storm()\n"
        "    except KeyboardInterrupt:\n"
        "        interrupted += 1\n"
        "restored = signal.set_wakeup_fd(theirs.fileno()) == theirs.fileno()\n"
        "failed = 0\n"
        "for _ in range(50):\n"
        "    try:\n"
        "        scope.query('*IDN?')\n"
        "    except zelquip.Error:\n"
        "        failed += 1\n"
        "busy = time.process_time()\n"
        "time.sleep(1)\n"
        "busy = time.process_time() - busy\n"
        "print(interrupted > 0, restored, failed, round(busy, 2), flush=True)\n"
    )
    interrupted, restored, failed, busy = _run_child(script, signals=200, every=0.005).split()
    assert interrupted == "True"
    assert restored == "True", "the script's own descriptor is back"
    assert failed == "0", "no cancel left over from the storm"
    assert float(busy) < 0.2, "the watch idles"


@pytest.mark.parametrize("call", ["zelquip.open({address!r}, timeout=60)",
                                  "zelquip.scan({address!r}, timeout=60)"])
def test_ctrl_c_ends_an_open_and_a_scan_at_once_leaving_nothing_open(call):
    """A connection attempt that would wait a minute, alone or in a scan:
    KeyboardInterrupt within half a second of SIGINT, and no socket left."""
    address, held = silent_address()
    script = (
        "import os, time, zelquip\n"
        "before = len(os.listdir('/proc/self/fd'))\n"
        "print('ready', flush=True)\n"
        "try:\n"
        f"    {call.format(address=address)}\n"
        "except KeyboardInterrupt:\n"
        "    ended = time.monotonic()\n"
        "    print('interrupted', len(os.listdir('/proc/self/fd')) - before, ended, flush=True)\n"
    )
    child = subprocess.Popen(
        [sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.5)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        for each in held:
            each.close()
    assert child.returncode == 0, err
    word, opened, ended = out.split()
    # The same clock in both processes (CLOCK_MONOTONIC).
    assert float(ended) - sent < 0.5, "at once, not at the 60 s"
    # The watch's two sockets are the only ones made.
    assert word == "interrupted" and int(opened) <= 2


def test_a_child_of_fork_has_its_own_ctrl_c(silent):
    """SIGINT to a forked child ends the child's wait, not its parent's."""
    script = (
        "import os, signal, time, zelquip\n"
        "print('ready', flush=True)\n"
        f"scope = zelquip.open({silent.address!r}, timeout=60)\n"
        "scope.timeout = 0.05\n"
        "try:\n"
        "    scope.query('*IDN?')\n"  # the watch is made
        "except zelquip.Timeout:\n"
        "    pass\n"
        "scope.timeout = 60\n"
        "child = os.fork()\n"
        "if child == 0:\n"
        "    try:\n"
        "        scope.query('*IDN?')\n"
        "    except KeyboardInterrupt:\n"
        "        os._exit(7)\n"
        "    os._exit(1)\n"
        "time.sleep(0.5)\n"
        "os.kill(child, signal.SIGINT)\n"
        "scope.timeout = 2\n"
        "started = time.monotonic()\n"
        "try:\n"
        "    scope.query('*IDN?')\n"
        "    outcome = 'answered'\n"
        "except zelquip.Timeout:\n"
        "    outcome = 'timeout'\n"
        "except zelquip.Error as failure:\n"
        "    outcome = zelquip._lib.zq_result_text(failure.result).decode()\n"
        "_, status = os.waitpid(child, 0)\n"
        "print(os.waitstatus_to_exitcode(status), outcome, flush=True)\n"
    )
    status, outcome = _run_child(script, after=0).split()
    assert status == "7", "the child's wait ended with KeyboardInterrupt"
    assert outcome == "timeout", "the parent's wait ran to its own limit"


def test_every_result_has_the_librarys_words():
    """The library has words for each of the module's results (which the
    bindings' check holds to zelquip.h's) and for no other."""
    for number in range(zelquip.DONE + 1):
        assert zelquip._lib.zq_result_text(number) != b"unknown result", number
    assert zelquip._lib.zq_result_text(zelquip.DONE + 1) == b"unknown result"


def test_capture_is_laid_out_as_the_programs_file(tmp_path):
    """Instrument.capture gives the Dataset that xarray reads from the file
    zelquip --capture writes, and to_netcdf writes that file again."""
    import xarray

    scope = Simulator("--points", "300", "--sample-format", "int16be")
    program = tmp_path / "program.nc"
    try:
        done = subprocess.run(
            [os.environ["ZELQUIP_BINARY"], "--capture", "2", "-c", "WAV:DATA?", "--samples", "int16be", "--scale", "0.001",
             "--offset", "0.5", "--unit", "V", "--x-increment", "1e-6", "-q", "-o",
             str(program), scope.address], capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        with zelquip.open(scope.address) as direct:
            captured = direct.capture(2, "WAV:DATA?", "int16be", every=0.05, scale=0.001,
                                      offset=0.5, unit="V", x_increment=1e-6)
    finally:
        scope.stop()
    written = tmp_path / "module.nc"
    captured.to_netcdf(written, format="NETCDF3_64BIT")
    name = "_" + scope.address.replace(".", "_")
    with xarray.open_dataset(program) as by_program, xarray.open_dataset(written) as by_module:
        for data in (captured, by_module):
            assert data[name].dtype == by_program[name].dtype
            numpy.testing.assert_array_equal(data[name].values, by_program[name].values)
            for attribute in ("units", "address", "identity"):
                assert data[name].attrs[attribute] == by_program[name].attrs[attribute]
            assert data["time"].dtype.kind == "M" and data.sizes["time"] == 2
            numpy.testing.assert_array_equal(data[f"{name}_sample"].values,
                                             by_program[f"{name}_sample"].values)
        assert by_module[name].encoding["dtype"] == by_program[name].encoding["dtype"]
        assert by_module[name].encoding["scale_factor"] == 0.001
        assert by_module.attrs["Conventions"] == "CF-1.8"


def test_capture_says_what_it_needs(simulator):
    with zelquip.open(simulator.address) as scope:
        for count in (0, -1, 1.5, True):
            with pytest.raises(ValueError, match="count"):
                scope.capture(count, "WAV:DATA?", "int8")
        with pytest.raises(ValueError, match="datatype"):
            scope.capture(1, "WAV:DATA?", "int12")
        with pytest.raises(ValueError, match="every"):
            scope.capture(1, "WAV:DATA?", "int8", every=0)
    script = ("import sys; sys.modules['xarray'] = None\n"
              "import zelquip\n"
              f"scope = zelquip.open({simulator.address!r})\n"
              "try:\n"
              "    scope.capture(1, 'WAV:DATA?', 'int8')\n"
              "except ImportError as error:\n"
              "    print(error)\n")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True).stdout
    assert "Instrument.capture needs numpy and xarray (python3-xarray)" in out
