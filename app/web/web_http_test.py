"""zelquip --web at the HTTP level, as a browser or an attacker's page would
talk to it: the key, the Host and Origin rules, the bounds on what a client
sends, the instrument behind it, and how it ends. Instruments and the
server on loopback only (127.81.0.0/16)."""

import http.client
import json
import os
import signal
import socket
import subprocess
import threading
import time
import urllib.parse
from xml.etree import ElementTree

import pytest

from support import (IDENTITY, Scripted, Simulator, Trickling, frame, fresh_address,
                     silent_address, use_network)

ZELQUIP = os.environ["ZELQUIP_BINARY"]
# zelquip.exe under Wine serves the page where these are set; the console
# that the downloads are held against stays Linux's.
WINE = os.environ.get("ZELQUIP_WEB_WINE")
SERVER = [WINE, os.environ["ZELQUIP_WEB_PROGRAM"]] if WINE else [ZELQUIP]
use_network(81 if not WINE else 82)
linux_only = pytest.mark.linux_only
# A sanitized build's memory is mostly the sanitizer's (freed blocks held
# back to catch their use): memory bounds are the program's alone.
SANITIZED = bool(os.environ.get("ZELQUIP_SANITIZED"))


class Web:
    """zelquip --web serving `target` on an address of its own."""

    def __init__(self, target, *options, listen=None, key=None):
        """`target`: an address, a list of them (a rack), or None (--scan in
        `options`)."""
        self.listen_address = listen or fresh_address()
        targets = target if isinstance(target, list) else [target] if target else []
        self.process = subprocess.Popen(
            [*SERVER, "--web", f"{self.listen_address}:0", *options, *targets],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        # Windows ends the line with CR LF.
        self.url = self.process.stdout.readline().strip()
        assert self.url.startswith("http://"), self.process.stderr.read()
        parsed = urllib.parse.urlsplit(self.url)
        self.host, self.port = parsed.hostname, parsed.port
        # A key from a file is not printed: the caller knows it.
        self.key = key or urllib.parse.parse_qs(parsed.query)["key"][0]

    def request(self, method, path, body=None, headers=None, keyed=True, timeout=30):
        """The status, headers and body of one request on a connection of its own."""
        connection = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        sent = {"Host": urllib.parse.urlsplit(self.url).netloc}
        if keyed:
            sent["X-Zelquip-Key"] = self.key
        if body is not None:
            sent["Content-Type"] = "application/x-www-form-urlencoded"
            if isinstance(body, dict):
                body = urllib.parse.urlencode(body)
        sent.update(headers or {})
        connection.request(method, path, body=body, headers=sent)
        answer = connection.getresponse()
        data = answer.read()
        connection.close()
        return answer.status, dict(answer.getheaders()), data

    def json(self, method, path, body=None):
        status, _, data = self.request(method, path, body)
        assert status == 200, data
        return json.loads(data)

    def wait_open(self):
        """The status once the first connection is made (it is made at start)."""
        deadline = time.monotonic() + 10
        while True:
            status = self.json("GET", "/api/status")
            if status["open"] or time.monotonic() > deadline:
                return status
            time.sleep(0.05)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT if not WINE else signal.SIGTERM)
            self.process.wait(10)


@pytest.fixture
def simulator():
    running = Simulator()
    yield running
    running.stop()


@pytest.fixture
def web(simulator):
    serving = Web(simulator.address)
    yield serving
    serving.stop()


def test_the_page_keeps_its_key_to_itself(web):
    """No cookie: a cookie is sent to every port of the host, so another
    server there would get the key. The page keeps it in the tab and sends
    it in a header of its own."""
    status, headers, body = web.request("GET", f"/?key={web.key}", keyed=False)
    assert status == 200 and b"<canvas" in body
    assert "Set-Cookie" not in headers
    assert "default-src 'none'" in headers["Content-Security-Policy"]
    assert b"sessionStorage" in body and b"X-Zelquip-Key" in body
    # Opened again without the key in the address, the page (which holds
    # nothing) comes, and takes the key the tab keeps.
    status, headers, body = web.request("GET", "/", keyed=False)
    assert status == 200 and "Set-Cookie" not in headers and IDENTITY.encode() not in body
    assert len(web.key) >= 32 and all(c in "0123456789abcdef" for c in web.key)
    # The key in the address serves any route, for a program.
    assert web.request("GET", f"/api/status?key={web.key}", keyed=False)[0] == 200


def test_requests_one_after_another_on_one_connection(web):
    """As a browser sends them: each answered at once."""
    connection = http.client.HTTPConnection(web.host, web.port, timeout=5)
    headers = {"Host": f"{web.host}:{web.port}", "X-Zelquip-Key": web.key}
    for path in ["/?key=" + web.key, "/api/status", "/api/status", "/"]:
        connection.request("GET", path, headers=headers)
        answer = connection.getresponse()
        assert answer.status == 200, path
        answer.read()
    connection.close()


@pytest.mark.parametrize(
    "path, headers",
    [
        ("/?key=", {}),
        ("/?key=0000", {}),
        ("/api/status", {}),
        ("/api/status", {"Cookie": "zelquip_key_PORT=KEY"}),  # a cookie is no key
        ("/api/status", {"X-Zelquip-Key": "wrong"}),
        ("/api/status", {"X-Zelquip-Key": "KEYx"}),
        ("/api/status?key=KEYx", {"X-Zelquip-Key": "KEY"}),  # the address's key counts
        ("/api/blocks/KEY.raw", {}),  # the key is no block's token
        ("/api/rack", {}),
        ("/api/i/0/status", {"X-Zelquip-Key": "wrong"}),
        ("/i/0/?key=0000", {}),
    ],
    ids=["empty key", "wrong key", "api without key", "cookie", "wrong header",
         "longer header", "wrong address key", "key as a token", "rack", "an instrument's",
         "an instrument's page, wrong key"],
)
def test_no_key_no_answer(web, path, headers):
    sent = {name: value.replace("PORT", str(web.port)).replace("KEY", web.key)
            for name, value in headers.items()}
    path = path.replace("KEY", web.key)
    status, answer, body = web.request("GET", path, headers=sent, keyed=False)
    assert status in (403, 410)
    assert IDENTITY.encode() not in body and b"<canvas" not in body and len(body) < 64
    assert answer.get("Connection") == "close", "a keyless client holds no connection"


@pytest.mark.parametrize(
    "host, allowed",
    [("HOST:PORT", True), ("localhost:PORT", True), ("evil.example:PORT", False),
     ("HOST:1", False), ("", False)],
    ids=["itself", "localhost", "rebound name", "other port", "none"],
)
def test_host_header(web, host, allowed):
    host = host.replace("HOST", web.host).replace("PORT", str(web.port))
    status, _, _ = web.request("GET", "/api/status", headers={"Host": host})
    assert (status == 200) == allowed


@pytest.mark.parametrize(
    "origin, allowed",
    [(None, True), ("http://HOST:PORT", True), ("http://localhost:PORT", True),
     ("http://evil.example", False), ("https://HOST:PORT", False), ("null", False)],
    ids=["none", "own", "localhost", "other site", "other scheme", "null"],
)
def test_origin_of_a_command(web, origin, allowed):
    headers = {}
    if origin:
        headers["Origin"] = origin.replace("HOST", web.host).replace("PORT", str(web.port))
    status, _, body = web.request("POST", "/api/command", {"command": "*IDN?"}, headers)
    assert (status == 200) == allowed
    if allowed:
        assert json.loads(body)["text"] == IDENTITY + "\n"


def test_oversized_requests_are_refused(web):
    status, _, _ = web.request("GET", "/api/status", headers={"X-Filler": "x" * (20 * 1024)})
    assert status == 431
    # A body announced past the bound is refused before it is sent.
    with socket.create_connection((web.host, web.port), timeout=10) as client:
        client.sendall(
            f"POST /api/command HTTP/1.1\r\nHost: {web.host}:{web.port}\r\n"
            f"X-Zelquip-Key: {web.key}\r\nContent-Length: {2 << 20}\r\n\r\n".encode()
        )
        assert client.recv(100).startswith(b"HTTP/1.1 413 ")
    # Within the bounds, all is well.
    status, _, _ = web.request("GET", "/api/status", headers={"X-Filler": "x" * (8 * 1024)})
    assert status == 200


def test_a_slow_client_is_dropped(web):
    client = socket.create_connection((web.host, web.port), timeout=30)
    started = time.monotonic()
    request = f"GET /api/status HTTP/1.1\r\nHost: {web.host}:{web.port}\r\n"
    closed = False
    for byte in request.encode():
        try:
            client.send(bytes([byte]))
        except OSError:
            closed = True
            break
        time.sleep(1)
        if time.monotonic() - started > 25:
            break
    if not closed:
        client.settimeout(15)
        closed = client.recv(100) == b""
    client.close()
    elapsed = time.monotonic() - started
    assert closed and 9 < elapsed < 25, elapsed


@linux_only
def test_a_hundred_connections_are_bounded(web):
    clients = [socket.create_connection((web.host, web.port), timeout=10) for _ in range(100)]
    time.sleep(1)
    fds = len(os.listdir(f"/proc/{web.process.pid}/fd"))
    # The refused ones were closed at once: the server sees end of file.
    closed = 0
    for client in clients:
        client.setblocking(False)
        try:
            closed += client.recv(1) == b""
        except BlockingIOError:
            pass
        except ConnectionResetError:
            closed += 1
    for client in clients:
        client.close()
    assert closed >= 100 - 32, closed
    assert fds < 32 + 24, fds
    # Once they are gone, a request of a user who behaves is answered.
    deadline = time.monotonic() + 10
    while True:
        try:
            status, _, _ = web.request("GET", "/api/status", timeout=5)
            break
        except (ConnectionError, http.client.HTTPException):
            assert time.monotonic() < deadline
            time.sleep(0.1)
    assert status == 200


def test_each_block_keeps_its_own_links(tmp_path):
    """Every block's links give that block's bytes while it is kept, and
    say so once it is not; never another block's."""
    described = tmp_path / "blocks.toml"
    described.write_text(
        'identity = "MAKER,BLOCKS,1,1"\n'
        + "".join(f'[[dialogue]]\nquery = "B{n}?"\nreply = "#14{n:04d}"\n' for n in range(12))
    )
    running = Simulator("--instrument", str(described))
    serving = Web(running.address)
    try:
        tokens = [serving.json("POST", "/api/command", {"command": f"B{n}?"})["token"]
                  for n in range(12)]
        assert len(set(tokens)) == 12
        for n in (11, 8, 4):  # the newest eight are kept
            status, _, body = serving.request("GET", f"/api/blocks/{tokens[n]}.raw", keyed=False)
            assert status == 200 and body == f"{n:04d}".encode(), n
        status, _, body = serving.request("GET", f"/api/blocks/{tokens[0]}.raw", keyed=False)
        assert status == 410 and b"no longer kept" in body
    finally:
        serving.stop()
        running.stop()


@linux_only
def test_keyless_connections_lock_no_one_out(web):
    """Connections that pipeline keyless requests and never read are told
    no and closed, and give way to newcomers: the user still gets in."""
    flood = []
    for _ in range(40):
        client = socket.create_connection((web.host, web.port), timeout=10)
        request = f"GET /api/status HTTP/1.1\r\nHost: {web.host}:{web.port}\r\n\r\n"
        client.sendall(request.encode() * 200)
        flood.append(client)
    try:
        started = time.monotonic()
        status, _, _ = web.request("GET", "/api/status", timeout=10)
        assert status == 200 and time.monotonic() - started < 5
    finally:
        for client in flood:
            client.close()


@linux_only
def test_a_client_that_stops_reading_is_dropped(web):
    """Every write has a deadline: a keyed client that never reads what it
    asked for holds its place for some seconds, not for good."""
    client = socket.create_connection((web.host, web.port), timeout=30)
    client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    request = (f"GET /?key={web.key} HTTP/1.1\r\nHost: {web.host}:{web.port}\r\n\r\n").encode()
    started = time.monotonic()
    client.setblocking(False)
    while time.monotonic() - started < 40:
        try:
            client.send(request)
        except BlockingIOError:
            time.sleep(0.1)
        except OSError:
            break  # reset: dropped
        if time.monotonic() - started > 5 and web_connections(web) == 0:
            break
    elapsed = time.monotonic() - started
    client.close()
    assert 5 < elapsed < 35, elapsed
    assert web.request("GET", "/api/status")[0] == 200


def web_connections(web):
    """Established TCP connections to the server's port, from /proc."""
    port = f"{web.port:04X}"
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as lines:
            next(lines)
            for line in lines:
                fields = line.split()
                if fields[1].endswith(":" + port) and fields[3] == "01":
                    count += 1
    return count


def slow_instrument(seconds):
    """An instrument that answers SLOW? `seconds` late, *IDN? at once."""
    def answer(message):
        if message.startswith(b"SLOW?"):
            time.sleep(seconds)
            return frame(b"slow\n")
        return frame(IDENTITY.encode() + b"\n") if message.startswith(b"*IDN?") else b""

    return Scripted(answer)


def post_command(serving, command):
    """A connection of its own with a keyed POST /api/command sent on it, its
    answer not read."""
    body = urllib.parse.urlencode({"command": command})
    client = socket.create_connection((serving.host, serving.port), timeout=10)
    client.sendall(
        f"POST /api/command HTTP/1.1\r\nHost: {serving.host}:{serving.port}\r\n"
        f"X-Zelquip-Key: {serving.key}\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\n"
        f"Content-Length: {len(body)}\r\n\r\n{body}".encode())
    return client


def test_a_command_whose_client_left_never_reaches_the_instrument():
    instrument = slow_instrument(1.5)
    serving = Web(instrument.address)
    try:
        serving.wait_open()
        slow = threading.Thread(
            target=serving.json, args=("POST", "/api/command", {"command": "SLOW?"}))
        slow.start()
        time.sleep(0.3)  # SLOW? is under way
        for n in range(3):
            post_command(serving, f"LEFT{n}").close()
        slow.join(10)
        assert serving.json("POST", "/api/command", {"command": "*IDN?"})["text"] == IDENTITY + "\n"
        assert not any(m.startswith(b"LEFT") for m in instrument.messages), instrument.messages
    finally:
        serving.stop()
        instrument.stop()


def test_commands_and_replies(web, simulator):
    status = web.wait_open()
    assert status["target"] == simulator.address and status["open"] is True
    assert status["identity"] == IDENTITY
    answer = web.json("POST", "/api/command", {"command": "*RST"})
    assert answer["kind"] == "sent"
    answer = web.json("POST", "/api/command", {"command": "WAV:DATA?"})
    assert answer["kind"] == "block" and answer["data"] == 10000
    answer = web.json("POST", "/api/command", {"command": "NO:SUCH?"})
    assert "kind" not in answer and answer["error"] == "no reply within 3 s"
    answer = web.json("POST", "/api/command", {"command": "a\nb"})
    assert "error" in answer
    # The connection came back after the unanswered query.
    answer = web.json("POST", "/api/command", {"command": "*IDN?"})
    assert answer["text"] == IDENTITY + "\n"


def test_downloads_are_what_the_console_writes(web, simulator):
    token = web.json("POST", "/api/command", {"command": "WAV:DATA?"})["token"]
    for kind, option in [("raw", ["--block"]), ("csv", ["--samples", "int8", "--csv"])]:
        # A block's links carry its token, not the key: a link is followed
        # as a browser follows one, with nothing else.
        status, headers, body = web.request(
            "GET", f"/api/blocks/{token}.{kind}?type=int8&scale=1", keyed=False)
        assert status == 200 and "attachment" in headers["Content-Disposition"]
        console = subprocess.run(
            [ZELQUIP, *option, "-c", "WAV:DATA?", simulator.address], capture_output=True,
            timeout=30, check=True,
        ).stdout
        assert body == console, kind
    status, headers, body = web.request("GET", f"/api/blocks/{token}.svg?type=int8", keyed=False)
    assert status == 200 and body.startswith(b"<?xml") and headers["Content-Type"] == "image/svg+xml"
    # Named as the page asks, with the unit in the CSV's header; a name is
    # letters, digits, dots, dashes and underscores, whatever is asked.
    for name, saved in [("SIM00001-20261214T060102", "SIM00001-20261214T060102.csv"),
                        ('a"b\r\nX-Evil: 1', "a_b__X-Evil__1.csv"), ("", "reply.csv")]:
        query = urllib.parse.urlencode({"type": "int8", "unit": "V", "name": name})
        status, headers, body = web.request("GET", f"/api/blocks/{token}.csv?{query}", keyed=False)
        assert status == 200 and body.startswith(b"index,value (V)\n"), body[:40]
        assert headers["Content-Disposition"] == f'attachment; filename="{saved}"'
        assert "X-Evil" not in headers
    query = urllib.parse.urlencode({"type": "int8", "unit": "V,A"})
    assert web.request("GET", f"/api/blocks/{token}.csv?{query}", keyed=False)[0] == 400


@linux_only
def test_a_large_download_is_made_as_it_is_taken():
    """The CSV of a 16 MiB block is some 150 MB of text: it is sent as it is
    made, so zelquip holds the block (and the reply it came in), not the text."""
    points = 16 << 20
    running = Simulator("--points", str(points))
    serving = Web(running.address)
    try:
        answer = serving.json("POST", "/api/command", {"command": "WAV:DATA?"})
        assert answer["data"] == points
        connection = http.client.HTTPConnection(serving.host, serving.port, timeout=120)
        connection.request("GET", f"/api/blocks/{answer['token']}.csv?type=int8",
                           headers={"Host": f"{serving.host}:{serving.port}"})
        answer = connection.getresponse()
        assert answer.status == 200 and answer.getheader("Transfer-Encoding") == "chunked"
        lines = 0
        size = 0
        while piece := answer.read(1 << 20):
            lines += piece.count(b"\n")
            size += len(piece)
        connection.close()
        assert lines == points + 1 and size > 100 << 20
        with open(f"/proc/{serving.process.pid}/status") as status:
            peak = next(int(l.split()[1]) for l in status if l.startswith("VmHWM:")) >> 10
        assert SANITIZED or peak < 3 * 16 + 16, f"{peak} MiB"
    finally:
        serving.stop()
        running.stop()


def test_a_trace_is_the_envelope_of_the_waveform(web, simulator):
    answer = web.json("POST", "/api/trace", {"query": "WAV:DATA?", "type": "int8", "width": "100"})
    assert answer["count"] == 10000 and len(answer["columns"]) == 100
    numbers = subprocess.run(
        [ZELQUIP, "--samples", "int8", "-c", "WAV:DATA?", simulator.address],
        capture_output=True, text=True, timeout=30, check=True,
    ).stdout.split()
    values = [int(n) for n in numbers]
    assert answer["least"] == min(values) and answer["greatest"] == max(values)
    # Each column holds the samples of about its share of the record (the
    # envelope's spans meet the columns' borders within a column).
    columns = answer["columns"]
    assert min(low for low, _ in columns) == min(values)
    assert max(high for _, high in columns) == max(values)
    for i in range(len(columns)):
        near = columns[max(0, i - 1) : i + 2]
        low, high = min(c[0] for c in near), max(c[1] for c in near)
        assert low <= values[i * 100 + 50] <= high, i
    scaled = web.json("POST", "/api/trace",
                      {"query": "WAV:DATA?", "type": "int8", "width": "10", "scale": "0.5"})
    assert scaled["greatest"] == max(values) * 0.5
    wrong = web.json("POST", "/api/trace", {"query": "WAV:DATA?", "type": "int16", "width": "9"})
    assert wrong["count"] == 5000
    wrong = web.json("POST", "/api/trace", {"query": "*IDN?", "width": "10"})
    assert "problem" in wrong and "columns" not in wrong
    # The text reply was read whole: the connection is still in step.
    assert web.json("POST", "/api/command", {"command": "*IDN?"})["text"] == IDENTITY + "\n"


@pytest.mark.parametrize("options", [
    {"type": "int8"},
    {"type": "int8", "scale": "0.004", "xinc": "1e-6", "unit": "V"},
    {"type": "uint16", "scale": "1e-3", "offset": "-30", "xinc": "2e-9", "xorigin": "-1e-5",
     "unit": "A"},
])
def test_a_trace_carries_the_axes_the_svg_has(web, options):
    """The page draws the ticks the trace brings: the same as the block's
    SVG download labels for the same waveform and options."""
    answer = web.json("POST", "/api/trace", {"query": "WAV:DATA?", "width": "300", **options})
    block = web.json("POST", "/api/command", {"command": "WAV:DATA?"})
    status, _, svg = web.request(
        "GET", f"/api/blocks/{block['token']}.svg?{urllib.parse.urlencode(options)}", keyed=False)
    assert status == 200
    ticks = ElementTree.fromstring(svg).find(".//{http://www.w3.org/2000/svg}g[@id='ticks']")
    labels = [text.text for text in ticks if text.get("text-anchor") != "start"][:-2]
    x_count = len(answer["x"]["ticks"])
    assert [label for _, label in answer["x"]["ticks"]] == labels[:x_count]
    assert [label for _, label in answer["y"]["ticks"]] == labels[x_count:]
    assert 4 <= x_count <= 12 and len(answer["y"]["ticks"]) >= 3
    if "unit" in options:
        assert all(label.endswith(options["unit"]) for _, label in answer["y"]["ticks"])
        assert all(label.endswith("s") for _, label in answer["x"]["ticks"])
    # Every tick lies on its axis, in order.
    for axis in (answer["x"], answer["y"]):
        places = [at for at, _ in axis["ticks"]]
        assert places == sorted(places) and axis["low"] <= places[0] <= places[-1] <= axis["high"]
    # A range of values the page keeps, as it asks for it.
    kept = web.json("POST", "/api/trace", {"query": "WAV:DATA?", "width": "300", "low": "-1000",
                                           "high": "1000", **options})
    assert (kept["y"]["low"], kept["y"]["high"]) == (-1000, 1000)
    assert [at for at, _ in kept["y"]["ticks"]] == [-1000, -500, 0, 500, 1000]


def test_a_hostile_identity_is_text():
    hostile = "<script>alert(1)</script>&<img src=x onerror=alert(2)>\"'"
    running = Simulator("--identity", hostile)
    serving = Web(running.address)
    try:
        serving.wait_open()
        status, _, body = serving.request("GET", "/api/status")
        assert b"<" not in body and b">" not in body
        assert json.loads(body)["identity"] == hostile
    finally:
        serving.stop()
        running.stop()


def test_replies_show_the_characters_they_spell():
    """UTF-8 as its characters, a byte that is no UTF-8 as its Latin-1
    character (older instruments write µ so), controls escaped; a long reply
    shown up to its bound (on the JSON text), cut between characters."""
    long_reply = "x" + "\u00b5" * 600_000

    def answer(message):
        if message.startswith(b"*IDN?"):
            return frame(b"TEST,SCOPE,1,0\n")
        if message.startswith(b"LONG?"):
            return frame(long_reply.encode())
        return frame("range \u00b15 V, 2 \u00b5s\n".encode() + b"old \xb5s \x1b[2J\n")

    instrument = Scripted(answer)
    serving = Web(instrument.address)
    try:
        status, _, body = serving.request("POST", "/api/command", {"command": "RANGE?"})
        assert status == 200 and "\u00b15 V".encode() in body and b"\x1b" not in body
        assert json.loads(body)["text"] == "range \u00b15 V, 2 \u00b5s\nold \u00b5s \x1b[2J\n"
        shown = serving.json("POST", "/api/command", {"command": "LONG?"})
        assert shown["cut"] is True and shown["bytes"] == len(long_reply.encode())
        # 1 MiB of JSON: the quotes, "x", then two bytes for each µ.
        assert shown["text"] == long_reply[: 1 + ((1 << 20) - 3) // 2]
    finally:
        serving.stop()
        instrument.stop()


def test_the_instrument_goes_and_comes_back():
    address = fresh_address()
    running = Simulator(listen=address)
    serving = Web(address, "-t", "1")
    try:
        assert serving.json("POST", "/api/trace", {"query": "WAV:DATA?"})["count"] == 10000
        running.stop()
        gone = serving.json("POST", "/api/trace", {"query": "WAV:DATA?"})
        assert "columns" not in gone and gone["open"] is False and gone["error"]
        running = Simulator(listen=address)
        back = serving.json("POST", "/api/trace", {"query": "WAV:DATA?"})
        assert back["count"] == 10000 and back["open"] is True
    finally:
        serving.stop()
        running.stop()


@linux_only
@pytest.mark.parametrize("sent, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_ends_cleanly_while_a_tab_streams(sent, status):
    # A large record: the trace is under way when the signal comes.
    running = Simulator("--points", str(64 << 20))
    serving = Web(running.address)
    try:
        streaming = threading.Thread(
            target=lambda: _ignore(serving.request, "POST", "/api/trace",
                                   {"query": "WAV:DATA?", "width": "1000"}),
            daemon=True,
        )
        streaming.start()
        time.sleep(0.5)
        started = time.monotonic()
        serving.process.send_signal(sent)
        assert serving.process.wait(10) == status
        assert time.monotonic() - started < 5
        assert serving.process.stderr.read() == ""
    finally:
        serving.stop()
        running.stop()


@linux_only
def test_ctrl_c_with_commands_queued_behind_a_silent_instrument():
    """The command under way and those queued behind it end at once, not
    one time limit after another."""
    silent = Simulator("--fault", "silent")
    serving = Web(silent.address, "-t", "30")
    try:
        waiting = [threading.Thread(target=_ignore, daemon=True,
                                    args=(serving.request, "POST", "/api/command",
                                          {"command": f"*IDN?{n}"}, None, True, 60))
                   for n in range(3)]
        for each in waiting:
            each.start()
        time.sleep(0.5)
        started = time.monotonic()
        serving.process.send_signal(signal.SIGINT)
        assert serving.process.wait(20) == 130
        assert time.monotonic() - started < 5
    finally:
        serving.stop()
        silent.stop()


def _ignore(function, *arguments):
    try:
        function(*arguments)
    except (OSError, http.client.HTTPException):
        pass


@linux_only
def test_keys_from_a_file_and_public_addresses(tmp_path, simulator):
    key = "k" * 40
    key_file = tmp_path / "key"
    key_file.write_text(key + "\n")
    key_file.chmod(0o600)
    serving = Web(simulator.address, "--web-key-file", str(key_file), key=key)
    try:
        assert key not in serving.url and serving.url.endswith("/"), "no key in a service's log"
        assert serving.request("GET", "/api/status")[0] == 200
    finally:
        serving.stop()
    key_file.chmod(0o644)
    refused = subprocess.run(
        [ZELQUIP, "--web", f"{fresh_address()}:0", "--web-key-file", str(key_file),
         simulator.address], capture_output=True, text=True, timeout=30,
    )
    assert refused.returncode == 1 and "others than its owner" in refused.stderr
    # Never bound: a usage error before anything is served.
    for listen in ("0.0.0.0:0", "[::]:0"):
        usage = subprocess.run([ZELQUIP, "--web", listen, simulator.address],
                               capture_output=True, text=True, timeout=30)
        assert usage.returncode == 2 and "needs --web-public" in usage.stderr
    for wrong in (["--web", "x:1", simulator.address], ["--web", "99999", simulator.address],
                  ["--web", "0"], ["--web-public", simulator.address],
                  ["--web", "0", "--scan", "127.81.0.0/30", simulator.address],
                  ["--web", "0", "--json", "--scan", "127.81.0.0/30"]):
        usage = subprocess.run([ZELQUIP, *wrong], capture_output=True, text=True, timeout=30)
        assert usage.returncode == 2, wrong


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


@linux_only
@pytest.mark.skipif(not ipv6_loopback(), reason="no IPv6 loopback here")
def test_served_on_ipv6_loopback(simulator):
    serving = Web(simulator.address, listen="[::1]")
    try:
        assert serving.url.startswith("http://[::1]:")
        assert serving.wait_open()["open"]
        for host, allowed in (("[::1]:PORT", True), ("localhost:PORT", True),
                              ("127.0.0.1:PORT", True), ("evil.example:PORT", False)):
            status, _, _ = serving.request(
                "GET", "/api/status", headers={"Host": host.replace("PORT", str(serving.port))})
            assert (status == 200) == allowed, host
        assert serving.json("POST", "/api/command", {"command": "*IDN?"})["text"] == IDENTITY + "\n"
    finally:
        serving.stop()
    assert serving.process.returncode == 130


def private_network_namespace():
    try:
        return subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode == 0
    except OSError:
        return False


@linux_only
@pytest.mark.skipif(not private_network_namespace(), reason="no network namespace of our own")
def test_public_addresses_are_served_with_a_warning():
    """Every address, in a network namespace of the test's own (only its
    loopback there, so nothing is open to the real network): zelquip warns
    that the key is the only guard, and takes a Host that is any address of
    the machine's, but not a name that an attacker's DNS could rebind."""
    server = subprocess.Popen(
        ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
         ZELQUIP, "--web-public", "--web", "0.0.0.0:0", "127.0.0.1"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        url = server.stdout.readline().strip()
        warning = server.stderr.readline()
        assert url.startswith("http://0.0.0.0:"), url
        assert "the key is the only guard, and the traffic is not encrypted" in warning
        parsed = urllib.parse.urlsplit(url)
        key = urllib.parse.parse_qs(parsed.query)["key"][0]
        # A client in the same namespace, through the namespace's loopback.
        client = f"""
import http.client, sys
for host in sys.argv[1:]:
    c = http.client.HTTPConnection("127.0.0.1", {parsed.port}, timeout=30)
    c.request("GET", "/api/status", headers={{"Host": host, "X-Zelquip-Key": "{key}"}})
    print(c.getresponse().status)
"""
        hosts = [f"{host}:{parsed.port}" for host in ("198.51.100.7", "[2001:db8::7]", "evil.example")]
        answers = subprocess.run(
            ["nsenter", f"--net=/proc/{server.pid}/ns/net", "/usr/bin/python3", "-c", client,
             *hosts], capture_output=True, text=True, timeout=60)
        assert answers.stdout.split() == ["200", "200", "403"], answers.stderr
    finally:
        server.send_signal(signal.SIGINT)
        server.wait(10)
    assert server.returncode == 130


def wait_for(condition, seconds=20):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "not within the wait"
        time.sleep(0.05)


@pytest.fixture
def rack():
    """Three simulators, each its own identity, and a silent address between
    them, served as one rack (a short -t, for the silent one)."""
    simulators = [Simulator("--identity", f"ZELQUIP,RACK-{n},SN{n},1") for n in range(3)]
    silent, held = silent_address()
    targets = [simulators[0].address, simulators[1].address, silent, simulators[2].address]
    serving = Web(targets, "-t", "1")
    yield serving, targets
    serving.stop()
    for each in simulators:
        each.stop()
    for each in held:
        each.close()


def test_a_rack_serves_every_target(rack):
    web, targets = rack
    wait_for(lambda: sum(i["open"] for i in web.json("GET", "/api/rack")["instruments"]) == 3)
    instruments = web.json("GET", "/api/rack")["instruments"]
    assert [i["target"] for i in instruments] == targets
    assert [i["index"] for i in instruments] == [0, 1, 2, 3]
    assert [i["identity"] for i in instruments] == [
        "ZELQUIP,RACK-0,SN0,1", "ZELQUIP,RACK-1,SN1,1", "", "ZELQUIP,RACK-2,SN2,1"]
    assert not instruments[2]["open"]
    wait_for(lambda: web.json("GET", "/api/i/2/status")["error"] != "")
    # The overview, and each instrument's own page, its routes under /api/i/N/.
    status, _, page = web.request("GET", "/")
    assert status == 200 and b"zelquip rack" in page
    status, _, page = web.request("GET", "/i/3/")
    assert status == 200 and b'id="trace"' in page
    assert web.request("GET", "/api/i/4/status")[0] == 404
    assert web.request("GET", "/api/i/x/status")[0] == 404
    status, _, page = web.request("GET", "/i/4/")
    assert status == 404 and b'href="/"' in page, "no such instrument: a way back to the rack"
    for index in (0, 1, 3):
        trace = web.json("POST", f"/api/i/{index}/trace",
                         {"query": "WAV:DATA?", "type": "int8", "width": "50"})
        assert trace["count"] == 10000 and len(trace["columns"]) == 50, index
    silent_trace = web.json("POST", "/api/i/2/trace", {"query": "WAV:DATA?", "width": "50"})
    assert "columns" not in silent_trace and not silent_trace["open"]
    reply = web.json("POST", "/api/i/1/command", {"command": "*IDN?"})
    assert reply["text"] == "ZELQUIP,RACK-1,SN1,1\n"


def test_a_command_to_the_rack(rack):
    web, _ = rack
    everyone = web.json("POST", "/api/rack/command", {"command": "*IDN?"})["replies"]
    assert [r["index"] for r in everyone] == [0, 1, 2, 3]
    assert [r.get("text") for r in everyone] == [
        "ZELQUIP,RACK-0,SN0,1\n", "ZELQUIP,RACK-1,SN1,1\n", None, "ZELQUIP,RACK-2,SN2,1\n"]
    assert not everyone[2]["open"] and everyone[2]["error"]
    chosen = web.json("POST", "/api/rack/command", {"command": "*CLS", "to": "3,0"})["replies"]
    assert [(r["index"], r["kind"]) for r in chosen] == [(3, "sent"), (0, "sent")]
    block = web.json("POST", "/api/rack/command", {"command": "WAV:DATA?", "to": "1"})["replies"]
    assert block[0]["kind"] == "block" and block[0]["data"] == 10000
    for wrong in ("4", "1,x", "-1", ","):
        assert "error" in web.json("POST", "/api/rack/command", {"command": "*IDN?", "to": wrong})
    status, _, _ = web.request("POST", "/api/rack/command", {"command": "*IDN?"}, keyed=False)
    assert status == 403


def test_a_silent_instrument_stalls_none_of_the_others(rack):
    web, _ = rack
    web.json("GET", "/api/rack")
    silent = threading.Thread(target=lambda: [web.json(
        "POST", "/api/i/2/trace", {"query": "WAV:DATA?", "width": "10"}) for _ in range(3)])
    silent.start()
    try:
        # While the silent one's traces wait out their limits, one after
        # another, every other instrument answers trace after trace.
        for _ in range(5):
            for index in (0, 1, 3):
                trace = web.json("POST", f"/api/i/{index}/trace", {"query": "WAV:DATA?"})
                assert trace["count"] == 10000
        assert silent.is_alive(), "the silent instrument's traces ended before the others'"
    finally:
        silent.join()


def test_the_rack_of_a_scan():
    """--web --scan serves every instrument a scan of the range finds, and
    scans again when asked: a new instrument joins, those found stay."""
    base = f"127.{81 if not WINE else 82}.251"
    found = [Simulator("--identity", f"ZELQUIP,SCANNED-{n},SN,1", listen=f"{base}.{n}")
             for n in (1, 2)]
    web = Web(None, "--scan", f"{base}.0/29", "-t", "1")
    later = None
    try:
        def identities():
            rack = web.json("GET", "/api/rack")
            return not rack["scanning"] and sorted(i["identity"] for i in rack["instruments"])
        wait_for(lambda: identities() == ["ZELQUIP,SCANNED-1,SN,1", "ZELQUIP,SCANNED-2,SN,1"])
        later = Simulator("--identity", "ZELQUIP,SCANNED-5,SN,1", listen=f"{base}.5")
        web.json("POST", "/api/rack/scan")
        wait_for(lambda: identities() == ["ZELQUIP,SCANNED-1,SN,1", "ZELQUIP,SCANNED-2,SN,1",
                                          "ZELQUIP,SCANNED-5,SN,1"])
        rack = web.json("GET", "/api/rack")
        assert [i["target"] for i in rack["instruments"]] == [f"{base}.1", f"{base}.2", f"{base}.5"]
        assert rack["scan"] == f"{base}.0/29 (6 addresses)", "the range as given"
    finally:
        web.stop()
        for each in found + ([later] if later else []):
            each.stop()


@linux_only
def test_ctrl_c_while_the_tiles_stream(rack):
    web, _ = rack
    def stream(index):
        try:
            for _ in range(50):
                web.request("POST", f"/api/i/{index}/trace", {"query": "WAV:DATA?"})
        except OSError:
            pass  # the server has gone

    streaming = [threading.Thread(target=stream, args=(i,)) for i in (0, 1, 2, 3)]
    for each in streaming:
        each.start()
    time.sleep(0.3)
    web.process.send_signal(signal.SIGINT)
    assert web.process.wait(10) == 130
    for each in streaming:
        each.join()


def feed(web, since=0, **fields):
    return web.json("POST", "/api/rack/traces",
                    {"query": "WAV:DATA?", "type": "int8", "width": "20", "since": str(since),
                     **fields})


def test_the_feed_keeps_the_healthy_going_beside_a_trickling_instrument():
    """One poll of the rack's feed answers at once for every instrument: the
    healthy ones' traces keep coming while one sends a byte every 0.3 s. The
    trickling one's job shows how long it has waited, and its reply ends at
    its deadline (1 s for the first bytes, then 64 KiB/s) with what came."""
    healthy = [Simulator("--identity", f"ZELQUIP,FEED-{n},SN{n},1") for n in range(2)]
    trickling = Trickling()
    web = Web([healthy[0].address, trickling.address, healthy[1].address], "-t", "1")
    try:
        traces = [0, 0, 0]
        busy = 0
        problem = None
        since = 0
        deadline = time.monotonic() + 60
        while min(traces[0], traces[2]) < 10 or problem is None:
            assert time.monotonic() < deadline, (traces, busy, problem)
            answer = feed(web, since)
            assert answer["seq"] >= since
            since = answer["seq"]
            assert [i["index"] for i in answer["instruments"]] == [0, 1, 2]
            for one in answer["instruments"]:
                trace = one.get("trace")
                if trace and "columns" in trace:
                    traces[one["index"]] += 1
                    assert trace["count"] == 10000 and len(trace["columns"]) == 20
            trickled = answer["instruments"][1]
            busy = max(busy, trickled["busy"])
            if "trace" in trickled:
                problem = trickled["trace"].get("problem")
            time.sleep(0.02)
        assert traces[1] == 0
        assert problem.startswith("the reply stopped after "), problem
        assert "64 KiB/s after its first 1 s" in problem

        # A command to every one comes back at once; each reply with the
        # feed as it comes, the trickling one's at its deadline.
        sent = web.json("POST", "/api/rack/command", {"command": "*OPC?", "later": "1"})
        assert sent == {"sent": 3}
        sent = web.json("POST", "/api/rack/command", {"command": "WAV:DATA?", "later": "1",
                                                      "to": "1"})
        replies = {}
        while len(replies) < 3 or "error" not in replies[1]:
            assert time.monotonic() < deadline, replies
            answer = feed(web, since, run="0")
            since = answer["seq"]
            for one in answer["instruments"]:
                if "reply" in one:
                    replies[one["index"]] = one["reply"]
            time.sleep(0.05)
        assert replies[0]["text"] == "1\n" and replies[2]["text"] == "1\n"
        assert replies[1]["error"].startswith("the reply stopped after "), replies[1]

        # Asked without "later", the rack's command answers once every one
        # has: the trickling one at its deadline, not when its reply ends.
        started = time.monotonic()
        everyone = web.json("POST", "/api/rack/command", {"command": "WAV:DATA?"})["replies"]
        assert time.monotonic() - started < 20, "the trickling reply would take 8 hours"
        assert [r["kind"] for r in (everyone[0], everyone[2])] == ["block", "block"]
        assert everyone[1]["error"].startswith("the reply stopped after ")
        for wrong in ({"since": "x"}, {"type": "int7"}):
            assert "error" in feed(web, **wrong)
    finally:
        web.stop()
        trickling.stop()
        for each in healthy:
            each.stop()


def test_a_connection_the_instrument_closed_while_idle_is_opened_again():
    """Instruments close idle connections: the next command and the next
    trace go once more on a new connection, and succeed."""
    idle = Simulator("--idle", "0.5")
    web = Web(idle.address)
    try:
        assert web.wait_open()["open"]
        for _ in range(2):
            time.sleep(1.5)  # three times the instrument's idle limit
            reply = web.json("POST", "/api/command", {"command": "*OPC?"})
            assert reply.get("text") == "1\n", reply
            time.sleep(1.5)
            trace = web.json("POST", "/api/trace", {"query": "WAV:DATA?", "width": "10"})
            assert trace.get("count") == 10000, trace
    finally:
        web.stop()
        idle.stop()


def test_long_identities_and_texts_are_cut_in_the_rack():
    long_identity = "ZELQUIP," + "L" * 65000
    big = b"<" * (3 << 20)
    instrument = Scripted(lambda message: frame(big if message.startswith(b"BIG?")
                                                else long_identity.encode() + b"\n"))
    other = Simulator()
    web = Web([instrument.address, other.address])
    try:
        wait_for(lambda: web.json("GET", "/api/rack")["instruments"][0]["open"])
        shown = web.json("GET", "/api/rack")["instruments"][0]
        assert shown["identity"] == long_identity[:256] and shown["identity_cut"]
        assert web.json("GET", "/api/i/0/status")["identity"] == long_identity
        # The texts of one answer to the rack share 8 MiB of JSON, where
        # each "<" takes six bytes: the whole would be 18 MiB.
        reply = web.json("POST", "/api/rack/command", {"command": "BIG?", "to": "0"})["replies"][0]
        assert reply["cut"] and reply["bytes"] == len(big)
        assert reply["text"] == "<" * (((8 << 20) - 2) // 6)
        reply = web.json("POST", "/api/rack/command", {"command": "BIG?"})["replies"][0]
        assert reply["cut"] and reply["text"] == "<" * (((4 << 20) - 2) // 6)
    finally:
        web.stop()
        instrument.stop()
        other.stop()


def test_keyed_requests_keep_their_places_and_the_rest_are_told_why():
    """A connection that has shown the key keeps its place while its answer
    waits: keyless newcomers never push it out. When every place is held so,
    a newcomer is answered 503 with the reason, never dropped unanswered."""
    instrument = slow_instrument(1)
    serving = Web(instrument.address)
    try:
        serving.wait_open()
        replies = []
        waiting = [threading.Thread(target=lambda: replies.append(serving.json(
            "POST", "/api/command", {"command": "SLOW?"}))) for _ in range(3)]
        for each in waiting:
            each.start()
        time.sleep(0.3)  # the three are waiting
        keyless = [socket.create_connection((serving.host, serving.port), timeout=10)
                   for _ in range(40)]
        for each in waiting:
            each.join(30)
        for each in keyless:
            each.close()
        assert [r.get("text") for r in replies] == ["slow\n"] * 3

        held = [post_command(serving, "SLOW?") for _ in range(32)]
        time.sleep(0.5)  # every one has been read, and waits
        status, headers, said = serving.request("GET", "/api/status", timeout=10)
        assert status == 503 and b"32 connections" in said, (status, said)
        assert headers["Retry-After"] == "1"
        for client in held:
            client.close()
    finally:
        serving.stop()
        instrument.stop()
