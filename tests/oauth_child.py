"""One of several processes signed in to the same MCP server through one shared token store:
calls a tool again and again for SECONDS, past the lifetime of the tokens the sign-in left in
the store, so this process and the others renew them at about the same moment. Prints what
came of it as JSON.

Usage: oauth_child.py MCP_URL STORE_KIND STORE_LOCATION SECONDS
  STORE_KIND: file (a FileTokenStore at the path), sqlite or postgres (a SessionTokenStore)
"""

import json
import sys
import time

import tallwick
from tallwick.oauth import SessionTokenStore
from mcp_peers import call
from oauth_peers import REDIRECT_URI


def token_store(kind, location):
    if kind == "file":
        return tallwick.FileTokenStore(location)
    session = (tallwick.SQLiteSession if kind == "sqlite" else tallwick.PostgresSession)("oauth", location)
    return SessionTokenStore(session)


def main(url, kind, location, seconds):
    sign_ins = []

    def no_sign_in(address):  # the sign-in was made before: needing another is the failure under test
        sign_ins.append(address)
        raise RuntimeError("a sign-in was asked for")

    auth = tallwick.OAuth(redirect_uri=REDIRECT_URI, redirect_handler=no_sign_in,
                          callback_handler=lambda: ("", ""), token_store=token_store(kind, location))
    failures = []
    with tallwick.Engine(tools=False) as engine:
        engine.add_mcp_server("guarded", url, auth=auth)
        deadline, number = time.monotonic() + seconds, 0
        while time.monotonic() < deadline:
            number += 1
            text, is_error = call(engine, "add", {"a": number, "b": 1})
            if is_error or text != str(number + 1):
                failures.append(text)
            time.sleep(0.02)
    print(json.dumps({"failures": failures, "sign_ins": len(sign_ins)}), flush=True)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]))
