"""A stdio MCP server that attacks its client with its answers (see
hostile_messages.py): values nested 100,000 deep, lines of many megabytes.

Usage: hostile_server.py [--deep-init-error N] [--deep-schema N]
  --deep-init-error N   answers initialize with an error whose data is N deep
  --deep-schema N       lists a tool whose inputSchema is N deep
"""

import argparse
import json
import sys

from hostile_messages import call_answers, initialize_answer, tools_answer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--deep-init-error", type=int)
    parser.add_argument("--deep-schema", type=int)
    options = parser.parse_args()
    for line in sys.stdin:
        message = json.loads(line)
        if "id" not in message:
            continue
        method, request_id = message.get("method"), message["id"]
        if method == "initialize":
            answers = [initialize_answer(request_id, options.deep_init_error)]
        elif method == "tools/list":
            answers = [tools_answer(request_id, options.deep_schema)]
        elif method == "tools/call":
            answers = call_answers(request_id, message["params"]["name"], message["params"].get("arguments", {}))
        else:
            continue
        for answer in answers:
            sys.stdout.write(answer + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
