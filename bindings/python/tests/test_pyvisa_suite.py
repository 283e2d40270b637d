"""PyVISA's own tests of message-based resources (its keysight-assisted
suite, installed with PyVISA) over the backend @zelquip, against the echo
instrument they expect, on loopback (127.86.0.0/16 and nothing else).

The suite marks what a raw socket cannot do; what is left beside that is
what a SOCKET link has no way to do at all (events, locks, the status
byte), deselected below by name."""

import os

import pytest

from support import Echo, use_network

use_network(86)

# The suite runs where this names an instrument, and opens its resources
# with PyVISA's default backend, which PYVISA_LIBRARY names.
os.environ["PYVISA_KEYSIGHT_VIRTUAL_INSTR"] = "1"
os.environ["PYVISA_LIBRARY"] = "@zelquip"

from pyvisa.testsuite import keysight_assisted_tests as suite  # noqa: E402
from pyvisa.testsuite.keysight_assisted_tests.messagebased_resource_utils import (  # noqa: E402
    MessagebasedResourceTestCase,
)

_ECHO = Echo()
suite.RESOURCE_ADDRESSES["TCPIP::SOCKET"] = f"TCPIP::{_ECHO.address}::1861::SOCKET"

class TestPyvisaSuiteOverZelquip(MessagebasedResourceTestCase):
    """The suite's message-based tests, against a TCPIP::SOCKET resource.
    Its own TCPIP::SOCKET case marks most of them as expected to fail on a
    raw socket, where a failure would pass unseen: here each must pass."""

    RESOURCE_TYPE = "TCPIP::SOCKET"
    MINIMAL_TIMEOUT = 1

    @pytest.mark.skip(reason="a SOCKET link has no status byte: the backend refuses read_stb")
    def test_stb(self):
        pass
