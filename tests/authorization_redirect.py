"""What a browser brings back from an authorization address that approves at once: the
(code, state) of the redirect it answers with, read without following the redirect."""

import urllib.error
import urllib.parse
import urllib.request


class _Stay(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def redirected_code_and_state(address):
    try:
        urllib.request.build_opener(_Stay()).open(address, timeout=30)
    except urllib.error.HTTPError as redirect:
        location = redirect.headers.get("Location")
        if redirect.code in (301, 302, 303, 307, 308) and location:
            query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(location).query))
            return query.get("code", ""), query.get("state", "")
        raise
    raise AssertionError("the authorization endpoint did not redirect")
