"""add_mcp_server(auth=...) takes any object with authorization_header(url) and
handle_challenge(url, status, www_authenticate): its header goes with every
request, a refusal is answered through it a bounded number of times, and what it
sends is masked in every text like the headers given at the start."""

import pytest

from mcp_peers import call, live_http, recorded
from test_mcp_credentials import scripted_http_for

TOKEN = "sk-learnt-5150"


class Authorizer:
    """Sends `token` once challenged (or at once when `eager`); says yes to a retry `answers` times."""

    def __init__(self, token=TOKEN, eager=False, answers=1):
        self.token, self.eager, self.answers = token, eager, answers
        self.challenges = []

    def authorization_header(self, url):
        return f"Bearer {self.token}" if self.eager or self.challenges else None

    def handle_challenge(self, url, status, www_authenticate):
        self.challenges.append((url, status, www_authenticate))
        return len(self.challenges) <= self.answers


def test_a_refusal_is_answered_and_the_request_sent_again(engine):
    auth = Authorizer()
    with live_http("--token", TOKEN) as url:
        engine.add_mcp_server("web", url, auth=auth)
        assert call(engine, "measure")[1] is False
    assert auth.challenges == [(url, 401, "Bearer")]


@pytest.mark.parametrize("answers, challenges", [(0, 1), (99, 3)], ids=["declined", "bounded"])
def test_a_refusal_that_stays_ends_in_the_servers_error(engine, answers, challenges):
    auth = Authorizer(token="wrong", answers=answers)
    with live_http("--token", TOKEN) as url:
        with pytest.raises(RuntimeError, match="HTTP Error 401"):
            engine.add_mcp_server("web", url, auth=auth)
    assert len(auth.challenges) == challenges
    assert engine.tool_names == []


def test_what_the_authorizer_sends_is_masked_in_texts(engine, tmp_path):
    auth = Authorizer(eager=True)
    auth.authorization_header = lambda url: f"Token {TOKEN}"  # no scheme word the mask knows
    with scripted_http_for(tmp_path / "requests.jsonl") as url:
        engine.add_mcp_server("web", url, auth=auth)
        text, _ = call(engine, "credentials")
    assert text.startswith("upstream refused ***;"), text
    assert TOKEN not in text
    assert all(request["headers"].get("authorization") == f"Token {TOKEN}"
               for request in recorded(tmp_path / "requests.jsonl"))
