"""The client the MCP conformance suite drives: it connects an engine to the
suite's server (the last argument), signing in as the scenario asks, and calls
every tool the server lists once.

The suite names the scenario in MCP_CONFORMANCE_SCENARIO and gives the
credentials some scenarios need in MCP_CONFORMANCE_CONTEXT (JSON). The
authorization server's authorize endpoint approves at once, so the redirect
handler follows it as a browser would and keeps the code and state it
redirects to.
"""

import json
import os
import sys
import tallwick
from authorization_redirect import redirected_code_and_state

# The client ID metadata document the suite's authorization server expects.
CLIENT_METADATA_URL = "https://conformance-test.local/client-metadata.json"
REDIRECT_URI = "http://127.0.0.1:3030/callback"
EXAMPLE_ARGUMENTS = {"number": 2, "integer": 3, "string": "text", "boolean": True}


class BrowserStandIn:
    """Visits the authorization address and reads the redirect it answers with."""

    def __init__(self):
        self.answers = []

    def visit(self, address):
        self.answers.append(redirected_code_and_state(address))

    def callback(self):
        return self.answers.pop(0)


def oauth_for(scenario, context):
    if scenario.startswith("auth/client-credentials"):
        credentials = {"client_secret": context["client_secret"]} if "client_secret" in context else {
            "private_key": context["private_key_pem"], "signing_algorithm": context.get("signing_algorithm")}
        return tallwick.OAuth(grant="client_credentials", client_id=context["client_id"], **credentials)
    browser = BrowserStandIn()
    identity = {}
    if "client_id" in context:
        identity = {"client_id": context["client_id"], "client_secret": context.get("client_secret")}
    return tallwick.OAuth(client_metadata_url=CLIENT_METADATA_URL, redirect_uri=REDIRECT_URI,
                          redirect_handler=browser.visit, callback_handler=browser.callback, **identity)


def arguments_for(schema):
    properties = (schema or {}).get("properties", {})
    return {name: EXAMPLE_ARGUMENTS.get(described.get("type"), "text") for name, described in properties.items()}


def accept_defaults(message, schema):
    return {name: described["default"] for name, described in schema.get("properties", {}).items() if "default" in described}


def main():
    url = sys.argv[-1]
    scenario = os.environ.get("MCP_CONFORMANCE_SCENARIO", "")
    context = json.loads(os.environ.get("MCP_CONFORMANCE_CONTEXT") or "{}")
    auth = oauth_for(scenario, context) if scenario.startswith("auth/") else None
    with tallwick.Engine(tools=False) as engine:
        engine.add_mcp_server("server", url, auth=auth, elicitation=accept_defaults)
        calls = [{"type": "tool_use", "id": f"call-{index}", "name": schema["name"],
                  "input": arguments_for(schema.get("input_schema"))}
                 for index, schema in enumerate(engine.tool_schemas(include_builtins=False))]
        if calls:
            engine.step(calls)
            for result in engine.messages[-1]["content"]:
                print(result.get("is_error", False), result["content"], flush=True)


if __name__ == "__main__":
    main()
