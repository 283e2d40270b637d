"""What the web view's benchmarks share: simulators and a headless browser."""
import subprocess

from selenium import webdriver
from selenium.webdriver.chrome.service import Service


def start_simulator(build, address, *options):
    process = subprocess.Popen([f"{build}/zelquip-sim", *options, address],
                               stderr=subprocess.PIPE, text=True)
    assert "listening on" in process.stderr.readline()
    return process


def browser(width=1280, height=800):
    """Debian's chromium, headless, driven by selenium."""
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage",
                     f"--window-size={width},{height}"):
        options.add_argument(argument)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
