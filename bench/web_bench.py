#!/usr/bin/python3
"""The web view's speed and memory, against zelquip-sim on loopback:

- traces of 10,000 points drawn per second by the page in headless
  Chromium, frames counted over 10 s (goal: at least 30);
- a 256 MiB record drawn once by the page (Single, until the frame is
  drawn) against `zelquip --block -o /dev/null` of the same record (goal:
  at most 1.5x);
- zelquip's peak memory while three tabs' traces of the 256 MiB record run
  at once (goal: under 32 MiB).

    bench/web_bench.py BUILD_DIR      (a tree with -DZELQUIP_BENCHMARKS=ON)
"""
import http.client
import os
import subprocess
import sys
import threading
import time
import urllib.parse

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from web_common import browser, start_simulator

SMALL = "127.0.9.21"
LARGE = "127.0.9.22"
SERVER = "127.0.9.23"
RECORD = 256 << 20



def start_web(build, target):
    process = subprocess.Popen([f"{build}/zelquip", "--web", f"{SERVER}:0", target],
                               stdout=subprocess.PIPE, text=True)
    url = process.stdout.readline().strip()
    return process, url



def frames(driver):
    return int(driver.find_element(By.ID, "trace").get_attribute("data-frames"))


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: web_bench.py BUILD_DIR")
    build = os.path.abspath(sys.argv[1])
    small = start_simulator(build, SMALL)
    large = start_simulator(build, LARGE, "--points", str(RECORD))
    driver = browser()
    try:
        # Frames a second, 10,000 points each.
        web, url = start_web(build, SMALL)
        driver.get(url)
        WebDriverWait(driver, 20).until(lambda d: d.find_element(By.ID, "state").text == "connected")
        driver.find_element(By.ID, "run").click()
        time.sleep(2)
        first, started = frames(driver), time.monotonic()
        time.sleep(10)
        rate = (frames(driver) - first) / (time.monotonic() - started)
        driver.find_element(By.ID, "run").click()
        web.terminate()
        web.wait()
        print(f"traces of 10,000 points: {rate:.1f} a second (goal: at least 30)")

        # One 256 MiB record, drawn once; against --block to /dev/null.
        block_times = []
        for _ in range(3):
            begun = time.monotonic()
            subprocess.run([f"{build}/zelquip", "--block", "-o", "/dev/null", "-t", "30",
                            "-c", "WAV:DATA?", LARGE], check=True)
            block_times.append(time.monotonic() - begun)
        web, url = start_web(build, LARGE)
        driver.get(url)
        WebDriverWait(driver, 20).until(lambda d: d.find_element(By.ID, "state").text == "connected")
        # Timed by the page itself, from the click to the frame drawn, so
        # that the browser's remote control does not count.
        driver.set_script_timeout(120)
        draw_times = []
        for _ in range(3):
            draw_times.append(driver.execute_async_script("""
                const done = arguments[arguments.length - 1];
                const canvas = document.getElementById("trace");
                const before = canvas.dataset.frames, begun = performance.now();
                new MutationObserver((changes, observer) => {
                  if (canvas.dataset.frames !== before) {
                    observer.disconnect();
                    done((performance.now() - begun) / 1000);
                  }
                }).observe(canvas, { attributes: true });
                document.getElementById("single").click();"""))
        block, drawn = min(block_times), min(draw_times)
        print(f"256 MiB: --block {block:.2f} s, drawn by the page {drawn:.2f} s: "
              f"{drawn / block:.2f}x (goal: at most 1.5x)")

        # Three tabs at once on the 256 MiB record: zelquip's peak memory.
        parsed = urllib.parse.urlsplit(url)
        key = urllib.parse.parse_qs(parsed.query)["key"][0]

        def trace():
            connection = http.client.HTTPConnection(parsed.hostname, parsed.port, timeout=300)
            connection.request("POST", "/api/trace", body="query=WAV:DATA?&width=1200",
                               headers={"X-Zelquip-Key": key,
                                        "Content-Type": "application/x-www-form-urlencoded"})
            connection.getresponse().read()

        tabs = [threading.Thread(target=trace) for _ in range(3)]
        for tab in tabs:
            tab.start()
        for tab in tabs:
            tab.join()
        peak = peak_kib(web.pid) / 1024
        print(f"zelquip's peak memory serving three tabs the 256 MiB record: {peak:.1f} MiB "
              "(goal: under 32 MiB)")
        web.terminate()
        web.wait()
    finally:
        driver.quit()
        small.terminate()
        large.terminate()


if __name__ == "__main__":
    main()
