#!/usr/bin/python3
"""The rack in one page, against simulators on loopback (127.0.10.0/24):

- for 8, 16 and 64 instruments in one zelquip process, with the overview
  open in one headless Chromium: the traces of 10,000 points that each
  tile draws a second, counted over 10 s (goal: every tile at least 5), and
  zelquip's peak memory (goal: under 64 MiB);
- 16 instruments of which one is silent (it accepts and never answers) and
  one drops its connection every 3 s (its simulator stopped and started
  again): the rate of every other tile (goal: as without them).

    bench/rack_bench.py BUILD_DIR [COUNT...]   (a tree with -DZELQUIP_BENCHMARKS=ON)
"""
import statistics
import subprocess
import sys
import threading
import time

from selenium.webdriver.support.ui import WebDriverWait

from web_common import browser, start_simulator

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


def measure(build, count, silent=None, dropping=None):
    """Each tile's traces a second over SECONDS, and zelquip's peak memory."""
    addresses = [f"{NETWORK}.{n + 1}" for n in range(count)]
    simulators = {}
    for index, address in enumerate(addresses):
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
            sum(1 for n in tile_frames(driver) if n > 0) >= count - (silent is not None))
        dropper = None
        if dropping is not None:
            dropper = threading.Thread(target=drop_every_three_seconds)
            dropper.start()
        time.sleep(1)
        before = tile_frames(driver)
        time.sleep(SECONDS)
        after = tile_frames(driver)
        stop_dropping.set()
        if dropper:
            dropper.join()
        rates = [(a - b) / SECONDS for a, b in zip(after, before)]
        return rates, peak_kib(server.pid) / 1024
    finally:
        driver.quit()
        server.terminate()
        server.wait()
        for each in simulators.values():
            each.terminate()
            each.wait()


def main():
    build = sys.argv[1]
    counts = [int(n) for n in sys.argv[2:]] or [8, 16, 64]
    for count in counts:
        rates, peak = measure(build, count)
        print(f"{count} instruments: each tile {min(rates):.1f} to {max(rates):.1f} traces/s "
              f"(median {statistics.median(rates):.1f}), zelquip's peak {peak:.1f} MiB")
    rates, peak = measure(build, 16, silent=3, dropping=7)
    others = [r for i, r in enumerate(rates) if i not in (3, 7)]
    print(f"16 instruments, one silent, one dropping every 3 s: the others "
          f"{min(others):.1f} to {max(others):.1f} traces/s, the silent one {rates[3]:.1f}, "
          f"the dropping one {rates[7]:.1f}; zelquip's peak {peak:.1f} MiB")


if __name__ == "__main__":
    main()
