"""Resource names: TCPIP[board]::HOST::PORT::SOCKET, HOST in brackets for
IPv6."""

from __future__ import annotations

from pyvisa import rname

def _parse_name(resource_name: str) -> rname.ResourceName:
    """PyVISA's own parse, which splits at every "::", with an IPv6 host in
    brackets taken out first and put back after."""
    host = None
    start = resource_name.find("::[")
    if start >= 0:
        end = resource_name.find("]", start)
        if end < 0:
            raise rname.InvalidResourceName(f"no ']' closes the address in {resource_name!r}")
        host = resource_name[start + 3 : end]
        resource_name = resource_name[: start + 2] + "ipv6-host" + resource_name[end + 1 :]
    parsed = rname.parse_resource_name(resource_name)
    if host is not None:
        if not isinstance(parsed, rname.TCPIPSocket) or parsed.host_address != "ipv6-host":
            raise rname.InvalidResourceName("an address in brackets is a SOCKET's host")
        parsed.host_address = host
        parsed.user = None
    return parsed


def _socket_name(parsed: rname.ResourceName) -> str:
    host = parsed.host_address
    if ":" in host:
        host = f"[{host}]"
    return f"TCPIP{parsed.board}::{host}::{parsed.port}::SOCKET"
