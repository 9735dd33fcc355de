"""The OAuth client's HTTP: JSON documents fetched and forms posted with urllib, to http(s) URLs only."""

import ipaddress
import json
import urllib.error
import urllib.parse
import urllib.request
from typing import Any

from tallwick.oauth._errors import OAuthError

_LOOPBACK_NAMES = {"localhost", "localhost."}


def is_loopback(url: str) -> bool:
    host = urllib.parse.urlsplit(url).hostname or ""
    if host.lower() in _LOOPBACK_NAMES:
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def check_url(url: str, what: str) -> str:
    """`url` when it may be fetched: https, or http to this machine. Anything
    else a server names (file:, ftp:, plain http elsewhere) is refused."""
    scheme = urllib.parse.urlsplit(url).scheme.lower()
    if scheme == "https" or (scheme == "http" and is_loopback(url)):
        return url
    raise OAuthError(f"refused to use {what} {url!r}: it must be an https URL (or http on this machine)")


class _CheckedRedirects(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, req, fp, code, msg, headers, newurl):  # type: ignore[no-untyped-def]
        check_url(newurl, "the redirect to")
        return super().redirect_request(req, fp, code, msg, headers, newurl)


_OPENER = urllib.request.build_opener(_CheckedRedirects())


class Answer:
    """A server's answer: its status and, when the body is a JSON object, that object."""

    def __init__(self, status: int, body: bytes):
        self.status = status
        self.json: dict[str, Any] | None = None
        try:
            parsed = json.loads(body.decode("utf-8")) if body else None
        except (UnicodeDecodeError, ValueError):
            parsed = None
        if isinstance(parsed, dict):
            self.json = parsed

    @property
    def ok(self) -> bool:
        return 200 <= self.status < 300


def exchange(url: str, *, what: str, timeout: float, body: bytes | None = None,
             headers: dict[str, str] | None = None) -> Answer:
    """GET `url` (POST when there is a body); an answer with any status comes
    back, failures to reach the server raise OAuthError naming `what`."""
    check_url(url, what)
    request = urllib.request.Request(url, data=body, headers={"Accept": "application/json", **(headers or {})})
    try:
        with _OPENER.open(request, timeout=timeout) as response:
            return Answer(response.status, response.read())
    except urllib.error.HTTPError as error:
        with error:
            return Answer(error.code, error.read())
    except (urllib.error.URLError, OSError) as error:
        reason = getattr(error, "reason", error)
        raise OAuthError(f"could not reach {what} at {url}: {reason}") from None


def get_json(url: str, *, what: str, timeout: float) -> dict[str, Any] | None:
    """The JSON object at `url`, or None when the server has none there."""
    answer = exchange(url, what=what, timeout=timeout)
    return answer.json if answer.ok else None


def post_form(url: str, body: str, headers: dict[str, str], *, what: str, timeout: float) -> Answer:
    return exchange(url, what=what, timeout=timeout, body=body.encode("ascii"),
                    headers={"Content-Type": "application/x-www-form-urlencoded", **headers})


def post_json(url: str, document: dict[str, Any], *, what: str, timeout: float) -> Answer:
    return exchange(url, what=what, timeout=timeout, body=json.dumps(document).encode("utf-8"),
                    headers={"Content-Type": "application/json"})
