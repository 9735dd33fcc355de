# WebFetch refuses loopback and private addresses in every spelling and after redirects; web_private=True allows them.
import json
import pathlib
import shutil
import subprocess
import sys

import pytest

import tallwick
from tallwick._public_web import is_private_address

TESTS = pathlib.Path(__file__).parent
# A global address given to the loopback interface of a network namespace of the
# test's own: the one "public" host this machine can reach, and only from inside it.
PUBLIC = "11.0.0.1"
SPELLINGS = ["127.0.0.1", "localhost", "[::1]", "0.0.0.0", "2130706433", "0x7f000001", "0177.0.0.1", "127.1",
             "[::ffff:127.0.0.1]"]
SECRET = "loopback secret"


def fetched(engine, url: str) -> str:
    engine.step([{"type": "tool_use", "id": "f", "name": "WebFetch", "input": {"url": url}}])
    return engine.messages[-1]["content"][0]["content"]


def refusal(host: str) -> str:
    return f"Error: Refused to fetch a private address: {host}"


@pytest.mark.parametrize("address, private", [
    ("127.0.0.1", True), ("127.255.0.9", True), ("10.1.2.3", True), ("172.16.0.1", True), ("172.31.255.255", True),
    ("192.168.1.1", True), ("169.254.169.254", True), ("100.64.0.1", True), ("100.127.255.254", True),
    ("224.0.0.1", True), ("239.255.255.250", True), ("0.0.0.0", True), ("255.255.255.255", True),
    ("::1", True), ("::", True), ("fc00::1", True), ("fd12:3456::1", True), ("fe80::1", True), ("fe80::1%1", True),
    ("ff02::1", True), ("::ffff:127.0.0.1", True), ("::ffff:10.0.0.1", True), ("::ffff:169.254.169.254", True),
    ("::127.0.0.1", True), ("::10.0.0.1", True),
    ("8.8.8.8", False), ("11.0.0.1", False), ("100.128.0.1", False), ("172.32.0.1", False), ("1.1.1.1", False),
    ("2606:4700:4700::1111", False), ("::ffff:8.8.8.8", False),
])
def test_address_classes(address, private):
    assert is_private_address(address) is private


@pytest.mark.parametrize("url, host", [
    ("http://169.254.169.254/latest/meta-data/iam/", "169.254.169.254"),
    ("http://[fd00:ec2::254]/latest/", "fd00:ec2::254"),
    ("http://10.0.0.1:8080/admin", "10.0.0.1"),
    ("http://100.100.100.200/", "100.100.100.200"),
    ("https://[::ffff:a9fe:a9fe]/", "::ffff:a9fe:a9fe"),
    ("http://[::169.254.169.254]/", "::169.254.169.254"),
    ("http://[fe80::1]/", "fe80::1"),
    ("http://224.0.0.251/", "224.0.0.251"),
])
def test_fetch_refuses_private_literals_by_default(url, host):
    engine = tallwick.Engine(tools=["WebFetch"])
    assert engine.web_private is False
    assert fetched(engine, url) == refusal(host)


def test_web_private_is_read_only():
    engine = tallwick.Engine(tools=["WebFetch"], web_private=True)
    assert engine.web_private is True
    with pytest.raises(AttributeError):
        engine.web_private = False


# Runs in a namespace with a network of its own: a dual-stack secret server on
# loopback, a page server on PUBLIC that redirects wherever it is asked, and
# WebFetch sent at them with and without web_private. Prints each case's result
# and how many requests the secret server received meanwhile.
NAMESPACE_CHILD = r"""
import json, socket, subprocess, sys, threading, urllib.parse
from http.server import ThreadingHTTPServer
sys.path.insert(0, sys.argv[1])
from local_http import QuietHandler
import tallwick

public, spellings, secret = sys.argv[2], json.loads(sys.argv[3]), sys.argv[4]
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
subprocess.run(["ip", "addr", "add", public + "/32", "dev", "lo"], check=True)

class DualStack(ThreadingHTTPServer):
    address_family = socket.AF_INET6
    daemon_threads = True
    requests = 0
    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()

class Secret(QuietHandler):
    def do_GET(self):
        self.server.requests += 1
        self.send_body(secret.encode())

class Public(QuietHandler):
    def do_GET(self):
        if self.path.startswith("/to?"):
            self.send_response(302)
            self.send_header("Location", urllib.parse.unquote(self.path[4:]))
            self.send_header("Content-Length", "0")
            self.end_headers()
        else:
            self.send_body(b"public page")

def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]

secret_server = DualStack(("::", 0), Secret)
secret_port = serve(secret_server)
public_port = serve(ThreadingHTTPServer((public, 0), Public))
with socket.socket() as probe:
    probe.bind((public, 0))
    closed_port = probe.getsockname()[1]
hanging_up = socket.socket()
hanging_up.bind((public, 0))
hanging_up.listen()
def hang_up():
    while True:
        hanging_up.accept()[0].close()
threading.Thread(target=hang_up, daemon=True).start()

cases = {"public page": (False, f"http://{public}:{public_port}/page"),
         "closed port": (False, f"http://{public}:{closed_port}/"),
         "port that hangs up": (False, f"http://{public}:{hanging_up.getsockname()[1]}/")}
for spelling in spellings:
    target = f"http://{spelling}:{secret_port}/secret"
    via = f"http://{public}:{public_port}/to?" + urllib.parse.quote(target, safe="")
    for private in (False, True):
        cases[f"{spelling} private={private}"] = (private, target)
        cases[f"redirect to {spelling} private={private}"] = (private, via)

results = {}
for name, (private, url) in cases.items():
    engine = tallwick.Engine(tools=["WebFetch"], web_private=private)
    before = secret_server.requests
    engine.step([{"type": "tool_use", "id": "f", "name": "WebFetch", "input": {"url": url}}])
    results[name] = [engine.messages[-1]["content"][0]["content"], secret_server.requests - before]
print(json.dumps(results))
"""


@pytest.fixture(scope="module")
def namespace_results():
    if shutil.which("unshare") is None or shutil.which("ip") is None:
        pytest.skip("needs unshare and ip for a network namespace of the test's own")
    if subprocess.run(["unshare", "-rn", "true"], capture_output=True).returncode != 0:
        pytest.skip("unprivileged network namespaces are not available here")
    finished = subprocess.run(
        ["unshare", "-rn", sys.executable, "-c", NAMESPACE_CHILD, str(TESTS), PUBLIC, json.dumps(SPELLINGS), SECRET],
        capture_output=True, text=True, timeout=120)
    assert finished.returncode == 0, finished.stderr
    return json.loads(finished.stdout)


def host_of(spelling: str) -> str:
    return spelling.strip("[]")


@pytest.mark.parametrize("spelling", SPELLINGS)
def test_loopback_in_every_spelling_is_refused_by_default_and_fetched_when_allowed(namespace_results, spelling):
    assert namespace_results[f"{spelling} private=False"] == [refusal(host_of(spelling)), 0]
    assert namespace_results[f"{spelling} private=True"] == [SECRET, 1]


@pytest.mark.parametrize("spelling", SPELLINGS)
def test_a_public_page_redirecting_to_loopback_is_refused_at_the_redirect(namespace_results, spelling):
    assert namespace_results[f"redirect to {spelling} private=False"] == [refusal(host_of(spelling)), 0]
    assert namespace_results[f"redirect to {spelling} private=True"] == [SECRET, 1]


def test_a_public_address_is_fetched_by_default(namespace_results):
    assert namespace_results["public page"] == ["public page", 0]


def test_a_closed_port_and_an_open_one_fail_alike_in_one_line(namespace_results):
    expected = [f"Error: Could not connect to {PUBLIC}", 0]
    assert namespace_results["closed port"] == expected
    assert namespace_results["port that hangs up"] == expected


@pytest.mark.parametrize("web_private", [False, True])
def test_a_subagent_fetches_as_its_parent_allows(web_private):
    from local_http import QuietHandler, serving

    class Secret(QuietHandler):
        def do_GET(self):
            self.send_body(SECRET.encode())

    with serving(Secret) as server:
        engine = tallwick.Engine(tools=False, web_private=web_private)
        agent = tallwick.SubAgent("Fetcher", None, tools=["WebFetch"])
        engine.add_subagent("fetcher", agent)
        agent.step([{"type": "tool_use", "id": "f", "name": "WebFetch", "input": {"url": server.url("/")}}])
        text = agent.messages[-1]["content"][0]["content"]
    assert text == (SECRET if web_private else refusal("127.0.0.1"))
