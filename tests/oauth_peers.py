"""The sign-in side of the OAuth tests: the SDK server that needs a sign-in, and a
stand-in for the browser that visits the authorization address and brings back
what it redirects to."""

import contextlib
import json
import sys
import urllib.request

from authorization_redirect import redirected_code_and_state
from mcp_peers import SERVERS, http_server

OAUTH_SERVER = str(SERVERS / "oauth_server.py")
REDIRECT_URI = "http://127.0.0.1:1/callback"  # never listened on: the stand-in reads the redirect itself


@contextlib.contextmanager
def oauth_server(*options):
    """Yields the /mcp URL of a server that is its own authorization server."""
    with http_server(lambda port: [sys.executable, OAUTH_SERVER, str(port), *options], seconds=60) as url:
        yield url


def server_url(mcp_url, path):
    return mcp_url.removesuffix("/mcp") + path


def counts(mcp_url):
    with urllib.request.urlopen(server_url(mcp_url, "/test/counts"), timeout=10) as answer:
        return json.load(answer)


def poke(mcp_url, path):
    urllib.request.urlopen(urllib.request.Request(server_url(mcp_url, path), data=b""), timeout=10).close()


class Browser:
    """Follows the authorization address (which approves at once) without
    following its redirect, and keeps every (code, state) it redirects to."""

    def __init__(self):
        self.visited = []
        self.answers = []

    def visit(self, address):
        self.visited.append(address)
        self.answers.append(redirected_code_and_state(address))

    def callback(self):
        return self.answers[-1]

    def handlers(self):
        return {"redirect_uri": REDIRECT_URI, "redirect_handler": self.visit, "callback_handler": self.callback}
