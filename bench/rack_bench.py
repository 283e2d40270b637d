#!/usr/bin/python3
"""The rack in one page, against simulators on loopback (127.0.10.0/24):

- for 8, 16 and 64 instruments in one zelquip process, with the overview
  open in one headless Chromium: the traces of 10,000 points that each
  tile draws a second, counted over 10 s (goal: every tile at least 5), and
  zelquip's peak memory (goal: under 64 MiB);
- 16 instruments of which one is silent (it accepts and never answers) and
  one drops its connection every 3 s (its simulator stopped and started
  again): the rate of every other tile (goal: as without them).

- six instruments that trickle their traces a byte every 0.3 s beside six
  healthy ones: each healthy tile's traces a second against six alone
  (goal: at least half), and how long a command to a healthy one takes
  meanwhile (goal: under 1 s);
- zelquip's peak memory when 64 instruments each answer a command with
  1,000,000 bytes of "<" (six bytes each in JSON), asked through POST
  /api/rack/command and as the page asks (later=1, the replies through the
  feed), and with 24 commands waiting on one trickling instrument (goal:
  under 128 MiB).

    bench/rack_bench.py BUILD_DIR [COUNT...]   (a tree with -DZELQUIP_BENCHMARKS=ON)
"""
import json
import os
import pathlib
import statistics
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request

from selenium.webdriver.support.ui import WebDriverWait

from web_common import browser, start_simulator

# The tests' own instruments: one that trickles, one that answers as told.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "testkit"))
os.environ.setdefault("ZELQUIP_SIM_BINARY", "zelquip-sim")
import support  # noqa: E402

support.use_network(10)

NETWORK = "127.0.10"
SERVER = f"{NETWORK}.250"
SECONDS = 10




def tile_frames(driver):
    return driver.execute_script("""
        return Array.from(document.querySelectorAll(".tile canvas[data-frames]")).map(
            (canvas) => Number(canvas.dataset.frames));""")


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))


def ask(url, path, fields=None):
    """One request to the server whose page is at `url`, with its key: the
    answer's JSON and its length."""
    parsed = urllib.parse.urlsplit(url)
    key = urllib.parse.parse_qs(parsed.query)["key"][0]
    request = urllib.request.Request(
        f"{parsed.scheme}://{parsed.netloc}{path}",
        data=urllib.parse.urlencode(fields).encode() if fields is not None else None,
        headers={"X-Zelquip-Key": key})
    with urllib.request.urlopen(request, timeout=600) as answer:
        body = answer.read()
    return json.loads(body), len(body)


def measure(build, count, silent=None, dropping=None, trickling=()):
    """Each tile's traces a second over SECONDS, zelquip's peak memory, and
    the seconds a command to the first instrument took meanwhile."""
    addresses = [f"{NETWORK}.{n + 1}" for n in range(count)]
    simulators = {}
    tricklers = []
    for index, address in enumerate(addresses):
        if index in trickling:
            tricklers.append(support.Trickling(every=0.3))
            addresses[index] = tricklers[-1].address
            continue
        options = ("--fault", "silent") if index == silent else ()
        simulators[index] = start_simulator(build, address, *options)
    server = subprocess.Popen([f"{build}/zelquip", "--web", f"{SERVER}:0", "-t", "1", *addresses],
                              stdout=subprocess.PIPE, text=True)
    url = server.stdout.readline().strip()
    stop_dropping = threading.Event()

    def drop_every_three_seconds():
        while not stop_dropping.wait(3):
            simulators[dropping].terminate()
            simulators[dropping].wait()
            simulators[dropping] = start_simulator(build, addresses[dropping])

    driver = browser(1600, 1000)
    try:
        driver.get(url)
        WebDriverWait(driver, 60).until(
            lambda _: len(tile_frames(driver)) == count and
            sum(1 for n in tile_frames(driver) if n > 0) >=
            count - (silent is not None) - len(trickling))
        dropper = None
        if dropping is not None:
            dropper = threading.Thread(target=drop_every_three_seconds)
            dropper.start()
        time.sleep(1)
        before = tile_frames(driver)
        time.sleep(SECONDS / 2)
        started = time.monotonic()
        ask(url, "/api/i/0/command", {"command": "*IDN?"})
        command_seconds = time.monotonic() - started
        time.sleep(max(0, SECONDS / 2 - command_seconds))
        after = tile_frames(driver)
        stop_dropping.set()
        if dropper:
            dropper.join()
        rates = [(a - b) / SECONDS for a, b in zip(after, before)]
        return rates, peak_kib(server.pid) / 1024, command_seconds
    finally:
        driver.quit()
        server.terminate()
        server.wait()
        for each in simulators.values():
            each.terminate()
            each.wait()
        for each in tricklers:
            each.stop()


def measure_memory(build):
    """zelquip's peak memory (MiB) after each way of asking 64 instruments
    for 1,000,000 bytes of "<", then with 24 commands waiting on one
    trickling instrument."""
    large = b"<" * 1000000
    instruments = [support.Scripted(lambda message: support.frame(
        large if message.startswith(b"BIG?") else b"ZELQUIP,LARGE,1,1\n")) for _ in range(64)]
    trickling = support.Trickling(every=0.3)
    server = subprocess.Popen(
        [f"{build}/zelquip", "--web", f"{SERVER}:0", "-t", "1",
         *[each.address for each in instruments], trickling.address],
        stdout=subprocess.PIPE, text=True)
    url = server.stdout.readline().strip()
    found = {}
    try:
        while sum(i["open"] for i in ask(url, "/api/rack")[0]["instruments"]) < 65:
            time.sleep(0.2)
        found["start"] = peak_kib(server.pid) / 1024
        everyone = ",".join(str(n) for n in range(64))
        _, found["answer_bytes"] = ask(url, "/api/rack/command", {"command": "BIG?", "to": everyone})
        found["command"] = peak_kib(server.pid) / 1024
        ask(url, "/api/rack/command", {"command": "BIG?", "to": everyone, "later": "1"})
        since, replies = 0, set()
        while len(replies) < 64:
            answer, _ = ask(url, "/api/rack/traces",
                            {"query": "WAV:DATA?", "since": str(since), "run": "0"})
            since = answer["seq"]
            replies |= {i["index"] for i in answer["instruments"] if "reply" in i}
        found["page"] = peak_kib(server.pid) / 1024
        waiting = [threading.Thread(target=ask, args=(url, "/api/i/64/command",
                                                      {"command": "WAV:DATA?"}))
                   for _ in range(24)]
        for each in waiting:
            each.start()
        for each in waiting:
            each.join()
        found["waiting"] = peak_kib(server.pid) / 1024
        return found
    finally:
        server.terminate()
        server.wait()
        for each in instruments + [trickling]:
            each.stop()


def main():
    build = sys.argv[1]
    counts = [int(n) for n in sys.argv[2:]] or [8, 16, 64]
    for count in counts:
        rates, peak, _ = measure(build, count)
        print(f"{count} instruments: each tile {min(rates):.1f} to {max(rates):.1f} traces/s "
              f"(median {statistics.median(rates):.1f}), zelquip's peak {peak:.1f} MiB")
    alone, _, alone_command = measure(build, 6)
    rates, peak, command = measure(build, 12, trickling=(1, 3, 5, 7, 9, 11))
    healthy = rates[0::2]
    print(f"6 trickling beside 6 healthy: the healthy {min(healthy):.1f} to {max(healthy):.1f} "
          f"traces/s (alone {min(alone):.1f} to {max(alone):.1f}), the trickling "
          f"{max(rates[1::2]):.1f}; a command {command:.3f} s (alone {alone_command:.3f} s); "
          f"zelquip's peak {peak:.1f} MiB")
    memory = measure_memory(build)
    print(f"64 replies of 1,000,000 '<': the rack's answer {memory['answer_bytes'] / 2**20:.1f} MiB; "
          f"zelquip's peak {memory['start']:.1f} MiB at start, {memory['command']:.1f} after "
          f"/api/rack/command, {memory['page']:.1f} after the page's way, "
          f"{memory['waiting']:.1f} after 24 commands waiting on a trickling one")
    rates, peak, _ = measure(build, 16, silent=3, dropping=7)
    others = [r for i, r in enumerate(rates) if i not in (3, 7)]
    print(f"16 instruments, one silent, one dropping every 3 s: the others "
          f"{min(others):.1f} to {max(others):.1f} traces/s, the silent one {rates[3]:.1f}, "
          f"the dropping one {rates[7]:.1f}; zelquip's peak {peak:.1f} MiB")


if __name__ == "__main__":
    main()
