"""What zelquip --samples and --plot write, read back as a user's tools read
it: the SVG parsed as XML, the CSV by the csv module; and the memory a large
block takes, from the kernel's own count. Instruments on loopback only
(127.85.0.0/16): zelquip-sim, and a scripted one for a spike."""

import csv
import os
import struct
import subprocess
import xml.etree.ElementTree as ElementTree

import pytest

from support import Scripted, Simulator, frame, use_network

ZELQUIP = os.environ["ZELQUIP_BINARY"]
SVG = "{http://www.w3.org/2000/svg}"
# A network of this file's own: the Python module's tests have 127.78 to .80.
use_network(85)


def one_reply(reply: bytes) -> Scripted:
    """An instrument that answers every message with one block message."""
    return Scripted(lambda message: frame(reply))


def ieee_block(data: bytes) -> bytes:
    length = str(len(data)).encode()
    return b"#" + str(len(length)).encode() + length + data + b"\n"


def zelquip(*arguments: str) -> subprocess.CompletedProcess:
    return subprocess.run([ZELQUIP, *arguments], capture_output=True, timeout=120)


def trace_points(svg_path: str):
    root = ElementTree.parse(svg_path).getroot()
    trace = root.find(f".//{SVG}polyline[@id='trace']")
    frame = root.find(f".//{SVG}g[@id='grid']/{SVG}rect")
    points = [tuple(map(float, pair.split(","))) for pair in trace.get("points").split()]
    box = tuple(float(frame.get(name)) for name in ("x", "y", "width", "height"))
    return root, points, box


def test_the_svg_is_xml_and_the_trace_lies_within_the_axes(tmp_path):
    sim = Simulator()
    try:
        picture = str(tmp_path / "wave.svg")
        done = zelquip("--scale", "0.01", "--x-increment", "1e-6", "--plot", picture,
                       "-c", "WAV:DATA?", sim.address)
    finally:
        sim.stop()
    assert done.returncode == 0, done.stderr
    root, points, (x, y, width, height) = trace_points(picture)
    assert root.find(f"{SVG}text[@id='title']").text == f"{sim.address}  WAV:DATA?"
    assert len(points) >= 2 * 700
    for px, py in points:
        assert x <= px <= x + width and y <= py <= y + height
    # The ticks are round numbers, and the axes say what they count.
    texts = [t.text for t in root.iter(f"{SVG}text")]
    assert "time" in texts and "value" in texts
    assert "5 ms" in texts and "0.5" in texts


@pytest.mark.parametrize(
    "command",
    [b"WAV:DATA?\xff", b"WAV:DATA?\xed\xa0\x80", b"WAV:DATA?\xef\xbf\xbe", b"WAV<&>\x7f?"],
)
def test_a_title_of_any_bytes_is_still_xml(tmp_path, command):
    """A command that is not UTF-8, or holds what XML has no place for: the
    picture is well-formed, with U+FFFD where such bytes were."""
    instrument = one_reply(ieee_block(bytes(range(100))))
    try:
        picture = str(tmp_path / "odd.svg")
        done = subprocess.run(
            [os.fsencode(ZELQUIP), b"--plot", picture.encode(), b"-c", command,
             instrument.address.encode()],
            capture_output=True, timeout=120,
        )
    finally:
        instrument.stop()
    assert done.returncode == 0, done.stderr
    root, points, _ = trace_points(picture)
    title = root.find(f"{SVG}text[@id='title']").text
    assert title.startswith(f"{instrument.address}  WAV")
    assert len(points) > 0


def test_a_spike_one_sample_wide_shows(tmp_path):
    samples = bytearray(200_000)
    samples[123_457] = 100  # one sample among 200,000 zeros
    instrument = one_reply(ieee_block(bytes(samples)))
    try:
        picture = str(tmp_path / "spike.svg")
        drawn = zelquip("--plot", picture, "-c", "WAV:DATA?", instrument.address)
        shown = zelquip("--plot", "-", "-c", "WAV:DATA?", instrument.address)
    finally:
        instrument.stop()
    assert drawn.returncode == 0, drawn.stderr
    _, points, (x, y, width, _) = trace_points(picture)
    top = min(py for _, py in points)
    assert top == pytest.approx(y)  # the spike reaches the top of the plot
    at = [px for px, py in points if py == top]
    assert len(set(at)) == 1
    assert at[0] == pytest.approx(x + width * 123_457 / 199_999, abs=2)
    rows = shown.stdout.decode().splitlines()
    assert rows[1].startswith("100 \u2502")
    assert len([c for c in rows[1][5:] if c != "\u2800"]) in (1, 2)


def test_the_csv_reads_back_as_the_block_holds(tmp_path):
    sim = Simulator("--sample-format", "int16be", "--points", "5000")
    try:
        raw = str(tmp_path / "wave.bin")
        table = str(tmp_path / "wave.csv")
        assert zelquip("--block", "-o", raw, "-c", "WAV:DATA?", sim.address).returncode == 0
        done = zelquip("--samples", "int16be", "--scale", "0.001", "--x-increment", "2e-6",
                       "--csv", "-o", table, "-c", "WAV:DATA?", sim.address)
    finally:
        sim.stop()
    assert done.returncode == 0, done.stderr
    with open(raw, "rb") as block:
        data = block.read()
    expected = struct.unpack(f">{len(data) // 2}h", data)
    with open(table, newline="") as written:
        rows = list(csv.reader(written))
    assert rows[0] == ["time", "value"]
    assert len(rows) == 1 + 5000
    # Each number is the decimal it stands for (174 x 0.001 is 0.174, the
    # double nearest that decimal, not the product of two doubles).
    for index, (time, value) in enumerate(rows[1:]):
        assert float(time) == index * 2 / 1_000_000
        assert float(value) == expected[index] / 1000


@pytest.mark.parametrize("how", [["--samples", "int8", "-o", os.devnull], ["--plot", "FILE"]])
def test_a_256_mib_block_takes_no_more_memory_than_a_small_one(tmp_path, how):
    sim = Simulator("--points", str(256 << 20))
    try:
        arguments = [str(tmp_path / "big.svg") if a == "FILE" else a for a in how]
        # Under /usr/bin/time, a small process: a child of this one would
        # count this interpreter's pages, which it held before its exec.
        run = subprocess.run(["/usr/bin/time", "-f", "peak %M KiB", ZELQUIP, *arguments,
                              "-c", "WAV:DATA?", sim.address],
                             capture_output=True, text=True, timeout=120)
    finally:
        sim.stop()
    assert run.returncode == 0, run.stderr
    peak_kib = int(run.stderr.rsplit("peak ", 1)[1].split()[0])
    assert peak_kib < 16 * 1024, run.stderr
