"""Web requests that reach only public addresses: each name resolved once, each address checked, that one connected to."""

from __future__ import annotations

import http.client
import ipaddress
import socket
import urllib.error
import urllib.parse
import urllib.request

# Carrier-grade NAT: not counted private by ipaddress, yet never a public host.
_SHARED_ADDRESS_SPACE = ipaddress.IPv4Network("100.64.0.0/10")
# ::a.b.c.d, the deprecated IPv4-compatible form, still reaches a.b.c.d on some stacks.
_IPV4_COMPATIBLE = ipaddress.IPv6Network("::/96")


class WebRefusal(Exception):
    """A web request refused or failed before any answer; its text is the whole description."""


class PrivateAddressRefused(WebRefusal):
    def __init__(self, host: str):
        super().__init__(f"Refused to fetch a private address: {host}")


class CouldNotConnect(WebRefusal):
    def __init__(self, host: str):
        super().__init__(f"Could not connect to {host}")


def is_private_address(text: str) -> bool:
    """Whether an address (as getaddrinfo gives it) is anything but a public unicast host."""
    address = ipaddress.ip_address(text.split("%", 1)[0])
    if address.version == 6:
        embedded = address.ipv4_mapped
        if embedded is None and address in _IPV4_COMPATIBLE:
            embedded = ipaddress.IPv4Address(int(address) & 0xFFFFFFFF)
        if embedded is not None:
            return is_private_address(str(embedded))
    if address.version == 4 and address in _SHARED_ADDRESS_SPACE:
        return True
    return (address.is_private or address.is_loopback or address.is_link_local or address.is_multicast
            or address.is_unspecified or address.is_reserved)


def _public_connection(address, timeout=socket._GLOBAL_DEFAULT_TIMEOUT, source_address=None, **_):
    """A socket connected to the first reachable address of `host`, having refused
    every private one, so that the address checked is the address used."""
    host, port = address
    try:
        candidates = socket.getaddrinfo(host, port, 0, socket.SOCK_STREAM)
    except OSError:
        raise CouldNotConnect(host) from None
    if any(is_private_address(info[4][0]) for info in candidates):
        raise PrivateAddressRefused(host)
    for family, kind, protocol, _name, socket_address in candidates:
        connection = socket.socket(family, kind, protocol)
        try:
            if timeout is not socket._GLOBAL_DEFAULT_TIMEOUT:
                connection.settimeout(timeout)
            if source_address:
                connection.bind(source_address)
            connection.connect(socket_address)
            return connection
        except OSError:
            connection.close()
    raise CouldNotConnect(host)


class _PublicHTTPConnection(http.client.HTTPConnection):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._create_connection = _public_connection


class _PublicHTTPSConnection(http.client.HTTPSConnection):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._create_connection = _public_connection


class _PublicHTTPHandler(urllib.request.HTTPHandler):
    def http_open(self, req):
        return self.do_open(_PublicHTTPConnection, req)


class _PublicHTTPSHandler(urllib.request.HTTPSHandler):
    def https_open(self, req):
        return self.do_open(_PublicHTTPSConnection, req, context=self._context)


def _opener():
    # Built anew for each request, as urlopen's default is: an application's
    # installed opener is not consulted, since its handlers could connect anywhere.
    return urllib.request.build_opener(_PublicHTTPHandler, _PublicHTTPSHandler)


def open_public(request, timeout):
    """Opens `request` (a URL or Request) reaching only public addresses, redirects
    included (each goes through the same handlers). A failure before any answer is
    one line that does not tell a closed port from an open one."""
    try:
        return _opener().open(request, None, timeout)
    except (WebRefusal, urllib.error.HTTPError):
        raise
    except (OSError, http.client.HTTPException):
        url = request if isinstance(request, str) else request.full_url
        raise CouldNotConnect(urllib.parse.urlsplit(url).hostname or url) from None
