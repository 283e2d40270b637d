"""zelquip --web in a real browser: Debian's chromium, headless, driven by
selenium, against zelquip-sim on loopback (127.83.0.0/16; 127.84 when the
server is zelquip.exe under Wine, as ZELQUIP_WEB_WINE says). Screenshots of
the page are kept in ZELQUIP_WEB_SCREENSHOTS (the test's output folder)."""

import os
import pathlib
import json
import re
import subprocess
import time
import urllib.request
from xml.etree import ElementTree

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

from support import IDENTITY, Simulator, Trickling, fresh_address, silent_address, use_network
from web_http_test import WINE, ZELQUIP, Web

use_network(83 if not WINE else 84)
SCREENSHOTS = pathlib.Path(os.environ.get("ZELQUIP_WEB_SCREENSHOTS", "web-screenshots"))


@pytest.fixture
def browser(tmp_path):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage",
                     "--window-size=1280,800", "--disable-gpu", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update"):
        options.add_argument(argument)
    options.add_experimental_option("prefs", {
        "download.default_directory": str(tmp_path),
        "download.prompt_for_download": False,
    })
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(30)
    driver.downloads = tmp_path
    yield driver
    driver.quit()


def wait(driver, condition, seconds=20):
    return WebDriverWait(driver, seconds, poll_frequency=0.05).until(lambda _: condition())


def frames(driver):
    return int(driver.find_element(By.ID, "trace").get_attribute("data-frames"))


def trace_pixels(driver):
    """How many pixels of the canvas are drawn in the trace's colour."""
    return driver.execute_script("""
        const canvas = document.getElementById("trace");
        const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
        let lit = 0;
        for (let i = 0; i < data.length; i += 4)
          if (data[i + 3] > 0 && data[i] > 150 && data[i + 1] > 120 && data[i + 2] < 90) lit++;
        return lit;""")


def picture(driver):
    return driver.execute_script("return document.getElementById('trace').toDataURL();")


def open_page(driver, serving):
    driver.get(serving.url)
    wait(driver, lambda: driver.find_element(By.ID, "identity").text not in ("", "connecting…"))


def run(driver, at_least=3):
    start = frames(driver)
    driver.find_element(By.ID, "run").click()
    wait(driver, lambda: frames(driver) >= start + at_least)


def stop(driver):
    if driver.find_element(By.ID, "run").text == "Stop":
        driver.find_element(By.ID, "run").click()
    time.sleep(0.3)


@pytest.fixture
def served():
    simulator = Simulator()
    serving = Web(simulator.address)
    yield simulator, serving
    serving.stop()
    simulator.stop()


def test_the_page_shows_the_instrument_and_its_trace(browser, served):
    simulator, serving = served
    open_page(browser, serving)
    assert browser.find_element(By.ID, "identity").text == IDENTITY
    assert "key=" not in browser.current_url, "the key left the address bar"
    assert browser.find_element(By.ID, "state").text == "connected"
    run(browser, 5)
    assert trace_pixels(browser) > 500, "the canvas is not blank"
    stop(browser)

    # As a user sets it up: a microsecond a sample, volts, a reply or two.
    for field, value in (("xinc", "1e-6"), ("scale", "0.004"), ("unit", "V")):
        browser.find_element(By.ID, field).clear()
        browser.find_element(By.ID, field).send_keys(value)
    command = browser.find_element(By.ID, "command")
    for sent in ("*IDN?", "WAV:DATA?"):
        command.send_keys(sent, Keys.ENTER)
        wait(browser, lambda: sent in browser.find_element(By.ID, "log").text)
    drawn = frames(browser)
    browser.find_element(By.ID, "single").click()
    wait(browser, lambda: frames(browser) > drawn)
    # The cursor gives time and value under the mouse, in the trace's units:
    # the middle of 10,000 samples a microsecond apart is about 5 ms.
    ActionChains(browser).move_to_element(browser.find_element(By.ID, "trace")).perform()
    cursor = browser.find_element(By.ID, "cursor").text
    readout = re.fullmatch(r"t = ([0-9.]+) ms, +value (-?[0-9.]+) (mV|V)", cursor)
    assert readout and 4 < float(readout[1]) < 6, cursor
    SCREENSHOTS.mkdir(parents=True, exist_ok=True)
    browser.save_screenshot(str(SCREENSHOTS / "web-view.png"))
    # The canvas is labelled as the block's SVG download is, tick for tick.
    drawn = json.loads(browser.find_element(By.ID, "trace").get_attribute("data-ticks"))
    svg_link = browser.find_element(By.LINK_TEXT, "SVG").get_attribute("href")
    with urllib.request.urlopen(svg_link, timeout=30) as answer:
        svg = ElementTree.fromstring(answer.read())
    labels = [t.text for t in svg.find(".//{http://www.w3.org/2000/svg}g[@id='ticks']")][:-2]
    assert drawn["x"] + drawn["y"] == labels, svg_link
    assert drawn["x"][-1].endswith("ms") and drawn["y"][0].endswith("V"), drawn
    for field, value in (("xinc", ""), ("scale", "1"), ("unit", "")):
        browser.find_element(By.ID, field).clear()
        browser.find_element(By.ID, field).send_keys(value)
    browser.find_element(By.ID, "single").click()

    # The sample type and the scale change what is drawn.
    before = picture(browser)
    Select(browser.find_element(By.ID, "type")).select_by_visible_text("int16")
    browser.find_element(By.ID, "single").click()
    wait(browser, lambda: picture(browser) != before)
    as_int16 = picture(browser)
    Select(browser.find_element(By.ID, "type")).select_by_visible_text("int8")
    browser.find_element(By.ID, "auto").click()  # a fixed range: the scale shows
    scale = browser.find_element(By.ID, "scale")
    scale.clear()
    scale.send_keys("0.25")
    browser.find_element(By.ID, "single").click()
    wait(browser, lambda: picture(browser) not in (before, as_int16))


def test_the_page_fits_a_phone(browser, served):
    simulator, serving = served
    browser.set_window_size(390, 844)
    open_page(browser, serving)
    run(browser, 2)
    stop(browser)
    width = browser.execute_script("return window.innerWidth")
    assert browser.execute_script("return document.documentElement.scrollWidth") <= width
    for part in ("trace", "command", "run"):
        box = browser.find_element(By.ID, part).rect
        assert box["x"] >= 0 and box["x"] + box["width"] <= width, part
    SCREENSHOTS.mkdir(parents=True, exist_ok=True)
    browser.save_screenshot(str(SCREENSHOTS / "web-view-phone.png"))


def test_the_command_line(browser, served):
    simulator, serving = served
    open_page(browser, serving)
    command = browser.find_element(By.ID, "command")
    command.send_keys("*IDN?", Keys.ENTER)
    wait(browser, lambda: IDENTITY in browser.find_element(By.ID, "log").text)
    command.send_keys("WAV:DATA?", Keys.ENTER)
    wait(browser, lambda: "block of 10000 bytes" in browser.find_element(By.ID, "log").text)
    # History with the arrow keys.
    command.send_keys(Keys.ARROW_UP)
    assert command.get_attribute("value") == "WAV:DATA?"
    command.send_keys(Keys.ARROW_UP)
    assert command.get_attribute("value") == "*IDN?"
    # The CSV link gives what --csv gives for the same reply, the unit in
    # its header (as the page has it when the link is followed), in a file
    # named after the instrument's serial and the time.
    browser.find_element(By.ID, "unit").send_keys("V")
    browser.find_element(By.LINK_TEXT, "CSV").click()
    def saved():
        found = list(browser.downloads.glob("SIM00001-*.csv"))
        return found[0] if found and found[0].stat().st_size > 0 else None
    wait(browser, saved)
    assert re.fullmatch(r"SIM00001-\d{8}T\d{6}\.csv", saved().name), saved().name
    console = subprocess.run(
        [ZELQUIP, "--samples", "int8", "--unit", "V", "--csv", "-c", "WAV:DATA?",
         simulator.address], capture_output=True, timeout=30, check=True,
    ).stdout
    assert console.startswith(b"index,value (V)\n")
    wait(browser, lambda: saved().read_bytes() == console, 10)


def test_a_hostile_identity_is_shown_as_text(browser):
    hostile = '<img src=x onerror="window.pwned=1"><script>window.pwned=2</script>&amp;'
    simulator = Simulator("--identity", hostile)
    serving = Web(simulator.address)
    try:
        open_page(browser, serving)
        assert browser.find_element(By.ID, "identity").text == hostile
        command = browser.find_element(By.ID, "command")
        command.send_keys("*IDN?", Keys.ENTER)
        wait(browser, lambda: hostile in browser.find_element(By.ID, "log").text)
        time.sleep(0.5)
        assert browser.execute_script("return window.pwned === undefined")
        assert browser.execute_script("return document.querySelectorAll('img, main script').length") == 0
    finally:
        serving.stop()
        simulator.stop()


def test_the_page_recovers_when_the_instrument_comes_back(browser):
    address = fresh_address()
    simulator = Simulator(listen=address)
    serving = Web(address, "-t", "1")
    try:
        open_page(browser, serving)
        run(browser)
        simulator.stop()
        wait(browser, lambda: browser.find_element(By.ID, "trace-error").text != "")
        wait(browser, lambda: "not connected" in browser.find_element(By.ID, "state").text)
        drawn = frames(browser)
        simulator = Simulator(listen=address)
        wait(browser, lambda: frames(browser) > drawn + 3, 30)
        wait(browser, lambda: browser.find_element(By.ID, "trace-error").text == "")
        assert browser.find_element(By.ID, "state").text == "connected"
    finally:
        serving.stop()
        simulator.stop()


# Nine instruments (zelquip.exe under Wine serving them, beside the other
# suites) take longer to come up than one.
RACK_WAIT = 60


def tile_frames(driver):
    """Each tile's count of traces drawn, by its instrument's index."""
    return driver.execute_script("""
        return Array.from(document.querySelectorAll(".tile")).map(
            (tile) => Number(tile.querySelector("canvas[data-frames]").dataset.frames));""")


def tile_texts(driver, part):
    return [t.find_element(By.CSS_SELECTOR, part).text
            for t in driver.find_elements(By.CSS_SELECTOR, ".tile")]


def test_the_rack_in_one_page(browser):
    simulators = [Simulator("--identity", f"ZELQUIP,RACK-{n},SN{n},1") for n in range(8)]
    silent, held = silent_address()
    targets = [s.address for s in simulators[:4]] + [silent] + [s.address for s in simulators[4:]]
    serving = Web(targets, "-t", "1")
    try:
        browser.get(serving.url)
        wait(browser, lambda: len(browser.find_elements(By.CSS_SELECTOR, ".tile")) == 9, RACK_WAIT)
        wait(browser, lambda: tile_texts(browser, ".state").count("connected") == 8, RACK_WAIT)
        identities = tile_texts(browser, ".identity")
        assert identities[:4] + identities[5:] == [f"ZELQUIP,RACK-{n},SN{n},1" for n in range(8)]
        assert tile_texts(browser, ".target") == targets
        wait(browser, lambda: tile_texts(browser, ".state")[4].startswith("not connected: "),
             RACK_WAIT)
        # Every tile draws on its own from the start; the silent one draws none.
        start = tile_frames(browser)
        wait(browser, lambda: all(now >= then + 3 for i, (now, then) in
                                  enumerate(zip(tile_frames(browser), start)) if i != 4),
             RACK_WAIT)
        assert tile_frames(browser)[4] == 0
        SCREENSHOTS.mkdir(parents=True, exist_ok=True)
        browser.save_screenshot(str(SCREENSHOTS / "web-rack.png"))

        # A command to the selected, each reply under its instrument.
        for index in (1, 6):
            browser.find_elements(By.CSS_SELECTOR, ".tile input[type=checkbox]")[index].click()
        Select(browser.find_element(By.ID, "to")).select_by_value("selected")
        browser.find_element(By.ID, "command").send_keys("*IDN?", Keys.ENTER)
        wait(browser, lambda: "RACK-1" in tile_texts(browser, ".reply")[1] and
             "RACK-5" in tile_texts(browser, ".reply")[6], RACK_WAIT)
        assert tile_texts(browser, ".reply")[0] == ""

        # A tile opens its instrument's own page, and the page leads back.
        browser.find_elements(By.CSS_SELECTOR, ".tile a")[2].click()
        wait(browser, lambda: browser.find_element(By.ID, "identity").text ==
             "ZELQUIP,RACK-2,SN2,1", RACK_WAIT)
        run(browser, 2)
        stop(browser)
        browser.find_element(By.ID, "rack").click()
        wait(browser, lambda: len(browser.find_elements(By.CSS_SELECTOR, ".tile")) == 9, RACK_WAIT)
    finally:
        serving.stop()
        for each in simulators:
            each.stop()
        for each in held:
            each.close()


def test_the_rack_of_a_scan_in_the_page(browser):
    base = f"127.{83 if not WINE else 84}.251"
    found = [Simulator("--identity", f"ZELQUIP,SCANNED-{n},SN,1", listen=f"{base}.{n}")
             for n in (1, 2, 3)]
    serving = Web(None, "--scan", f"{base}.0/29", "-t", "1")
    try:
        browser.get(serving.url)
        wait(browser, lambda: sorted(tile_texts(browser, ".identity")) ==
             [f"ZELQUIP,SCANNED-{n},SN,1" for n in (1, 2, 3)], RACK_WAIT)
        assert "scanned" in browser.find_element(By.ID, "summary").text
        assert browser.find_element(By.ID, "scan").is_displayed()
        wait(browser, lambda: all(n > 0 for n in tile_frames(browser)), RACK_WAIT)
    finally:
        serving.stop()
        for each in found:
            each.stop()


def test_misbehaving_instruments_stall_only_their_own_tiles(browser):
    """Six instruments that trickle their traces a byte at a time beside six
    healthy ones: a browser's few connections to the server are not held by
    the six, the healthy tiles keep drawing and answering, and a tile whose
    instrument goes says so."""
    healthy = [Simulator("--identity", f"ZELQUIP,HEALTHY-{n},SN{n},1") for n in range(6)]
    trickling = [Trickling(f"ZELQUIP,TRICKLING-{n},SN{n},1") for n in range(6)]
    targets = [each.address for pair in zip(healthy, trickling) for each in pair]
    serving = Web(targets, "-t", "1")
    try:
        browser.get(serving.url)
        wait(browser, lambda: len(browser.find_elements(By.CSS_SELECTOR, ".tile")) == 12, RACK_WAIT)
        start = tile_frames(browser)
        wait(browser, lambda: all(now >= then + 10 for now, then in
                                  zip(tile_frames(browser)[0::2], start[0::2])), RACK_WAIT)
        assert tile_frames(browser)[1::2] == [0] * 6
        wait(browser, lambda: all(text.startswith("the reply stopped after ")
                                  for text in tile_texts(browser, ".error")[1::2]), RACK_WAIT)
        # Each trickling one's connection is open between its deadlines, and
        # then says it is not answering, never just "connected".
        seen = set()
        def silent_seen():
            seen.update(i for i, text in enumerate(tile_texts(browser, ".state"))
                        if text.startswith("connected, not answering"))
            return seen >= {1, 3, 5, 7, 9, 11}
        wait(browser, silent_seen, RACK_WAIT)
        assert not seen & {0, 2, 4, 6, 8, 10}

        # A command to a healthy instrument is answered while the trickling
        # ones take their time.
        browser.find_elements(By.CSS_SELECTOR, ".tile input[type=checkbox]")[2].click()
        Select(browser.find_element(By.ID, "to")).select_by_value("selected")
        browser.find_element(By.ID, "command").send_keys("*IDN?", Keys.ENTER)
        wait(browser, lambda: "HEALTHY-1" in tile_texts(browser, ".reply")[2], RACK_WAIT)
        assert browser.find_element(By.ID, "command").get_attribute("value") == ""

        # An instrument that goes: its tile is dimmed and says for how long.
        healthy[5].stop()
        wait(browser, lambda: tile_texts(browser, ".stale-note")[10].startswith("no trace for "),
             RACK_WAIT)
        assert "stale" in browser.find_elements(By.CSS_SELECTOR, ".tile")[10].get_attribute("class")
        wait(browser, lambda: "12 instruments, 5 answering" in
             browser.find_element(By.ID, "summary").text, RACK_WAIT)
    finally:
        serving.stop()
        for each in healthy + trickling:
            each.stop()
