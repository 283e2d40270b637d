"""zelquip --capture, its files read back by the readers users have: xarray
(the netCDF4 engine), ncdump and Octave's ncread; and a run that ends
early in every way (Ctrl-C, a lost instrument, SIGKILL, a file-size limit, a
trace of another length) keeps what it captured. Instruments on loopback
only (127.87.0.0/16): zelquip-sim, and scripted ones."""

import os
import resource
import shutil
import signal
import struct
import subprocess
import threading
import time

import numpy
import pytest
import xarray

import zelquip
from support import IDENTITY, Scripted, Simulator, frame, fresh_address, use_network

ZELQUIP = os.environ["ZELQUIP_BINARY"]
use_network(87)
POINTS = 2000


def capture(*arguments, **settings):
    return subprocess.run([ZELQUIP, "--capture", *arguments], capture_output=True, text=True,
                          timeout=120, **settings)


def var_name(address: str) -> str:
    return "_" + address.replace(".", "_")


def module_values(address, datatype, big_endian):
    with zelquip.open(address, timeout=10) as scope:
        return scope.query_binary_values("WAV:DATA?", datatype=datatype,
                                         is_big_endian=big_endian, container=numpy.array)


# (--samples, the simulator's --sample-format, the module's datatype and byte order)
TYPES = [("int8", "int8", "b", False), ("int16be", "int16be", "h", True),
         ("float32", "float32", "f", False), ("uint16", "uint16", "H", False)]


@pytest.mark.parametrize("samples, format_, datatype, big_endian", TYPES)
def test_the_file_reads_back_as_the_module_reads_the_instruments(
        tmp_path, samples, format_, datatype, big_endian):
    """Two instruments, three rounds: each round's trace in volts is the
    module's values times the scale plus the offset; the times are
    datetime64 a round apart; the attributes say what the traces are."""
    first = Simulator("--points", str(POINTS), "--sample-format", format_)
    second = Simulator("--points", str(POINTS // 2), "--sample-format", format_,
                       "--identity", "SECOND,SCOPE,2,1")
    path = tmp_path / "run.nc"
    try:
        done = capture("3", "--every", "0.2", "-c", "WAV:DATA?", "--samples", samples,
                       "--scale", "0.01", "--offset", "-0.5", "--unit", "V", "--x-increment",
                       "1e-6", "--x-origin", "-1e-3", "-q", "-o", str(path),
                       first.address, second.address)
        assert done.returncode == 0, done.stderr
        expected = {first.address: module_values(first.address, datatype, big_endian),
                    second.address: module_values(second.address, datatype, big_endian)}
    finally:
        first.stop()
        second.stop()
    with xarray.open_dataset(path, engine="netcdf4") as data:
        assert data.attrs["Conventions"] == "CF-1.8"
        assert data.attrs["query"] == "WAV:DATA?"
        assert "zelquip --capture 3" in data.attrs["history"]
        assert data.sizes["time"] == 3
        assert data["time"].dtype.kind == "M"
        steps = numpy.diff(data["time"].values) / numpy.timedelta64(1, "s")
        assert all(0.15 < step < 1.0 for step in steps), steps
        for address, values in expected.items():
            trace = data[var_name(address)]
            assert trace.attrs["units"] == "V"
            assert trace.attrs["address"] == address
            assert trace.attrs["identity"] == (IDENTITY if address == first.address
                                               else "SECOND,SCOPE,2,1")
            assert trace.shape == (3, len(values))
            volts = values.astype(numpy.float64) * 0.01 - 0.5
            for row in trace.values:
                numpy.testing.assert_allclose(row, volts, rtol=1e-6, atol=1e-6)
            times = data[var_name(address) + "_sample"].values
            numpy.testing.assert_allclose(times[:3], [-1e-3, -1e-3 + 1e-6, -1e-3 + 2e-6])
        # Stored as the wire's values, scale and offset as attributes.
        raw = xarray.open_dataset(path, engine="netcdf4", mask_and_scale=False)
        stored = raw[var_name(first.address)]
        assert stored.dtype.itemsize == struct.calcsize(datatype)
        assert stored.attrs["scale_factor"] == 0.01 and stored.attrs["add_offset"] == -0.5
        raw.close()
    header = subprocess.run(["ncdump", "-h", str(path)], capture_output=True, text=True)
    assert header.returncode == 0, header.stderr
    assert "time = UNLIMITED ; // (3 currently)" in header.stdout
    assert ':Conventions = "CF-1.8"' in header.stdout


def test_octave_reads_what_xarray_reads(tmp_path):
    if shutil.which("octave-cli") is None:
        pytest.skip("Octave is not installed (tools/setup-deps installs octave and octave-netcdf)")
    scope = Simulator("--points", "100", "--free-run")
    path = tmp_path / "run.nc"
    try:
        done = capture("4", "-c", "WAV:DATA?", "--samples", "int8", "--scale", "0.01",
                       "--offset", "0.25", "-q", "-o", str(path), scope.address)
        assert done.returncode == 0, done.stderr
    finally:
        scope.stop()
    name = var_name(scope.address)
    script = (f"pkg load netcdf; v = ncread('{path}', '{name}'); "
              f"t = ncread('{path}', 'time'); "
              "printf('%.10g\\n', size(v)); printf('%.10g\\n', v(:)); printf('%.10g\\n', t);")
    octave = subprocess.run(["octave-cli", "--no-gui", "--quiet", "--eval", script],
                            capture_output=True, text=True, timeout=300)
    assert octave.returncode == 0, octave.stderr
    numbers = [float(word) for word in octave.stdout.split()]
    rows, columns = int(numbers[0]), int(numbers[1])
    # Octave reads the file in its own order: a sample a row, a round a column.
    assert (rows, columns) == (100, 4)
    values = numpy.array(numbers[2:2 + rows * columns]).reshape(columns, rows)
    times = numbers[2 + rows * columns:]
    with xarray.open_dataset(path, engine="netcdf4") as data:
        numpy.testing.assert_allclose(values, data[name].values, rtol=1e-6, atol=1e-6)
        seconds = (data["time"].values - data["time"].values[0]) / numpy.timedelta64(1, "s")
        numpy.testing.assert_allclose(times, seconds, atol=1e-5)
    # A free-running trigger: the rounds differ.
    assert not numpy.array_equal(values[0], values[1])


@pytest.mark.parametrize("arguments, message", [
    (["0", "-c", "Q?", "--samples", "int8", "-o", "a.nc"], "--capture needs a whole number"),
    (["x", "-c", "Q?", "--samples", "int8", "-o", "a.nc"], "--capture needs a whole number"),
    (["2", "--every", "0", "-c", "Q?", "--samples", "int8", "-o", "a.nc"], "--every needs"),
    (["2", "--every", "soon", "-c", "Q?", "--samples", "int8", "-o", "a.nc"], "--every needs"),
    (["2", "-c", "Q?", "--samples", "int8"], "needs -o FILE.nc"),
    (["2", "-c", "Q?", "--samples", "int8", "-o", "a.csv"], "ends in .nc"),
    (["2", "-c", "Q?", "-o", "a.nc"], "needs --samples"),
    (["2", "--samples", "int8", "-o", "a.nc"], "needs one -c QUERY"),
    (["2", "-c", "A?", "-c", "B?", "--samples", "int8", "-o", "a.nc"], "needs one -c QUERY"),
    (["2", "-i", "-c", "Q?", "--samples", "int8", "-o", "a.nc"], "cannot be combined with -i"),
    (["2", "--csv", "-c", "Q?", "--samples", "int8", "-o", "a.nc"], "cannot be combined with --csv"),
    (["2", "--web", "8080", "-c", "Q?", "--samples", "int8", "-o", "a.nc"],
     "cannot be combined with --web"),
    (["2", "--scan", "127.0.0.1", "-c", "Q?", "--samples", "int8", "-o", "a.nc"],
     "cannot be combined with --scan"),
    (["2", "-c", "Q?", "--samples", "int8", "-o", "a.nc"], "ADDRESS"),
])
def test_bad_input_is_a_usage_error_before_any_connection(tmp_path, arguments, message):
    # An address where a connection would wait out its limit: a usage error
    # comes at once, and nothing is written.
    target = [] if message == "ADDRESS" else [fresh_address()]
    started = time.monotonic()
    done = capture(*arguments, *target, cwd=tmp_path)
    assert done.returncode == 2, done.stderr
    assert message in done.stderr
    assert list(tmp_path.iterdir()) == []
    assert time.monotonic() - started < 2


def test_rounds_that_overrun_their_slot_are_counted(tmp_path):
    scope = Simulator("--points", "2000000")
    try:
        done = capture("4", "--every", "0.001", "-c", "WAV:DATA?", "--samples", "int8", "-o",
                       str(tmp_path / "run.nc"), scope.address)
    finally:
        scope.stop()
    assert done.returncode == 0, done.stderr
    assert "zelquip: 3 of 4 rounds started late: a round took longer than --every" in done.stderr
    assert "zelquip: 4 rounds from 1 instrument in" in done.stderr
    assert rounds_in(tmp_path / "run.nc") == 4


def test_every_needs_capture():
    done = subprocess.run([ZELQUIP, "--every", "1", "127.0.0.1"], capture_output=True, text=True)
    assert done.returncode == 2 and "--every needs --capture" in done.stderr


def rounds_in(path) -> int:
    with xarray.open_dataset(path, engine="netcdf4") as data:
        return data.sizes["time"]


@pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGKILL])
def test_a_run_stopped_keeps_every_round_it_took(tmp_path, stop):
    scope = Simulator("--points", "50000", "--free-run")
    path = tmp_path / "run.nc"
    try:
        running = subprocess.Popen(
            [ZELQUIP, "--capture", "100000", "--every", "0.02", "-c", "WAV:DATA?", "--samples",
             "int8", "-q", "-o", str(path), scope.address],
            stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and (not path.exists() or rounds_in(path) < 5):
            time.sleep(0.1)
        running.send_signal(stop)
        _, err = running.communicate(timeout=30)
    finally:
        scope.stop()
    assert running.returncode == (130 if stop == signal.SIGINT else -signal.SIGKILL), err
    with xarray.open_dataset(path, engine="netcdf4") as data:
        rounds = data.sizes["time"]
        assert rounds >= 5
        values = data[var_name(scope.address)].values
        assert not numpy.isnan(values).any(), "a round counted before its bytes"
    assert not [each for each in tmp_path.iterdir() if each.name != "run.nc"]


class Dropping(Scripted):
    """An instrument whose traces are `length` bytes, whose trace number
    `changes` (if any) has another length, and which closes for good after
    `lasts` traces."""

    def __init__(self, length=1000, lasts=None, changes=None):
        self.traces = 0
        self.length, self.lasts, self.changes = length, lasts, changes
        super().__init__(self._answer)

    def _answer(self, message):
        if message.startswith(b"*IDN?"):
            return frame(b"DROPPING,1\n")
        self.traces += 1
        if self.lasts is not None and self.traces > self.lasts:
            self.listener.close()
            return None
        length = self.length + (10 if self.traces == self.changes else 0)
        data = bytes(i % 100 for i in range(length))
        return frame(b"#%d%d" % (len(str(length)), length) + data + b"\n")


def test_a_lost_instrument_gets_fill_values_while_the_others_go_on(tmp_path):
    scope = Simulator("--points", "1000")
    dropping = Dropping(lasts=3)
    path = tmp_path / "run.nc"
    try:
        done = capture("6", "-c", "WAV:DATA?", "--samples", "int8", "-t", "1", "-o", str(path),
                       scope.address, dropping.address)
    finally:
        scope.stop()
        dropping.stop()
    assert done.returncode == 1, done.stderr
    assert f"{dropping.address}: lost after 3 captures" in done.stderr
    assert f"{dropping.address}: 3 of 6 captured" in done.stderr
    with xarray.open_dataset(path, engine="netcdf4") as data:
        assert data.sizes["time"] == 6
        lost = data[var_name(dropping.address)].values
        assert not numpy.isnan(lost[:3]).any() and numpy.isnan(lost[3:]).all()
        assert not numpy.isnan(data[var_name(scope.address)].values).any()


def test_a_trace_of_another_length_ends_the_run(tmp_path):
    changing = Dropping(changes=3)
    path = tmp_path / "run.nc"
    try:
        done = capture("5", "-c", "WAV:DATA?", "--samples", "int8", "-q", "-o", str(path),
                       changing.address)
    finally:
        changing.stop()
    assert done.returncode == 1
    assert "a trace of 1010 bytes, where the first had 1000" in done.stderr
    assert rounds_in(path) == 2


def test_a_file_size_limit_ends_the_run_keeping_what_was_written(tmp_path):
    scope = Simulator("--points", "100000")
    path = tmp_path / "run.nc"

    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (450_000, 450_000))

    try:
        done = capture("50", "-c", "WAV:DATA?", "--samples", "int8", "-q", "-o", str(path),
                       scope.address, preexec_fn=limit)
    finally:
        scope.stop()
    assert done.returncode == 1, done.stderr
    assert "cannot write the record" in done.stderr and "the file keeps 4 rounds" in done.stderr
    with xarray.open_dataset(path, engine="netcdf4") as data:
        assert data.sizes["time"] == 4
        assert not numpy.isnan(data[var_name(scope.address)].values).any()


def test_an_existing_file_is_replaced_only_once_the_first_round_is_in(tmp_path):
    path = tmp_path / "run.nc"
    path.write_bytes(b"an earlier run")
    done = capture("2", "-c", "WAV:DATA?", "--samples", "int8", "-t", "0.5", "-q", "-o",
                   str(path), fresh_address())
    assert done.returncode == 1 and "nothing captured" in done.stderr
    assert path.read_bytes() == b"an earlier run"
    scope = Simulator("--points", "10")
    try:
        done = capture("2", "-c", "WAV:DATA?", "--samples", "int8", "-q", "-o", str(path),
                       scope.address)
    finally:
        scope.stop()
    assert done.returncode == 0, done.stderr
    assert rounds_in(path) == 2
