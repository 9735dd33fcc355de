"""The official MCP conformance suite's client scenarios, run against the engine's
client (tests/conformance_client.py): the base scenarios, every authorization
scenario of the 2025-03-26, 2025-06-18 and 2025-11-25 revisions, and the
client-credentials extension. The suite and the Node.js it needs come from npm
into .venv/node (scripts/setup.sh test)."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
NODE_BIN = ROOT / ".venv" / "node" / "node_modules" / ".bin"
SUITE = ROOT / ".venv" / "node" / "node_modules" / "@modelcontextprotocol" / "conformance" / "dist" / "index.js"
CLIENT = Path(__file__).resolve().parent / "conformance_client.py"

BASE = ["initialize", "tools_call", "elicitation-sep1034-client-defaults", "sse-retry"]
AUTHORIZATION = [
    "auth/metadata-default", "auth/metadata-var1", "auth/metadata-var2", "auth/metadata-var3",
    "auth/basic-cimd", "auth/scope-from-www-authenticate", "auth/scope-from-scopes-supported",
    "auth/scope-omitted-when-undefined", "auth/scope-step-up", "auth/scope-retry-limit",
    "auth/token-endpoint-auth-basic", "auth/token-endpoint-auth-post", "auth/token-endpoint-auth-none",
    "auth/pre-registration", "auth/2025-03-26-oauth-metadata-backcompat", "auth/2025-03-26-oauth-endpoint-fallback",
]
CLIENT_CREDENTIALS = ["auth/client-credentials-jwt", "auth/client-credentials-basic"]
# Scenarios of the revision in the works: offline_access asked for when offered, a foreign resource refused.
DRAFT = ["auth/resource-mismatch", "auth/offline-access-scope", "auth/offline-access-not-supported"]

needs_suite = pytest.mark.skipif(
    not (SUITE.exists() and (NODE_BIN / "node").exists()) and not os.environ.get("CI"),
    reason="the conformance suite is installed by scripts/setup.sh test",
)


def failed_checks(output_dir):
    failures = []
    for checks_file in Path(output_dir).rglob("checks.json"):
        for check in json.loads(checks_file.read_text()):
            if check.get("status") == "FAILURE":
                failures.append(f"{check.get('id')}: {check.get('errorMessage') or check.get('description')}")
    return failures


@needs_suite
@pytest.mark.parametrize("scenario", BASE + AUTHORIZATION + CLIENT_CREDENTIALS + DRAFT)
def test_conformance_scenario(scenario, tmp_path):
    environment = {**os.environ, "PATH": f"{NODE_BIN}{os.pathsep}{os.environ.get('PATH', '')}"}
    command = [str(NODE_BIN / "node"), str(SUITE), "client", "--command", f"{sys.executable} {CLIENT}",
               "--scenario", scenario, "--timeout", "90000", "-o", str(tmp_path)]
    finished = subprocess.run(command, env=environment, capture_output=True, text=True, timeout=180)
    failures = failed_checks(tmp_path)
    report = "\n".join(failures) + "\n" + finished.stdout[-3000:] + finished.stderr[-2000:]
    assert list(tmp_path.rglob("checks.json")), report
    assert not failures, report
    assert finished.returncode == 0, report
