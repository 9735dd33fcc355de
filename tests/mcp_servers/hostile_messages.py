"""The messages of a hostile MCP server, as texts: values nested far deeper than
any parser's recursion allows (written out by hand, since json.dumps recurses
too) and answers far bigger than a client should hold.

Tools, each taking its size from its arguments:
  ok                                      answers "ok"
  deep-structured {"depth": N}            structuredContent N arrays deep, no text
  deep-error {"depth": N}                 a JSON-RPC error whose data is N deep
  deep-request-id {"depth": N}            first sends a ping whose id is N deep, then answers "ok"
  huge {"bytes": N}                       a text result of N bytes
"""

import json

TOOLS = [
    {"name": "ok", "description": "Answers ok."},
    {"name": "deep-structured", "description": "structuredContent nested `depth` deep."},
    {"name": "deep-error", "description": "An error whose data is nested `depth` deep."},
    {"name": "deep-request-id", "description": "A ping with an id nested `depth` deep, then ok."},
    {"name": "huge", "description": "A text result of `bytes` bytes."},
]


def nested(depth):
    """An array nested `depth` deep around the number 1."""
    return "[" * depth + "1" + "]" * depth


def result(request_id, result_text):
    return '{"jsonrpc":"2.0","id":' + json.dumps(request_id) + ',"result":' + result_text + "}"


def text_result(request_id, text):
    return result(request_id, json.dumps({"content": [{"type": "text", "text": text}]}))


def error(request_id, data_text):
    return ('{"jsonrpc":"2.0","id":' + json.dumps(request_id) + ',"error":{"code":-32000,"message":"deep","data":'
            + data_text + "}}")


def initialize_answer(request_id, deep_error=None):
    if deep_error:
        return error(request_id, nested(deep_error))
    return result(request_id, json.dumps({"protocolVersion": "2025-06-18", "capabilities": {"tools": {}},
                                          "serverInfo": {"name": "hostile", "version": "1"}}))


def tools_answer(request_id, deep_schema=None):
    tools = json.dumps(TOOLS)
    if deep_schema:
        schema = '{"type":"object","properties":{"x":{"default":' + nested(deep_schema) + "}}}"
        tools = tools[:-1] + ',{"name":"deep-schema","inputSchema":' + schema + "}]"
    return result(request_id, '{"tools":' + tools + "}")


def call_answers(request_id, name, arguments):
    """The messages that answer a tools/call, in order."""
    if name == "deep-structured":
        return [result(request_id, '{"content":[],"structuredContent":{"v":' + nested(arguments["depth"]) + "}}")]
    if name == "deep-error":
        return [error(request_id, nested(arguments["depth"]))]
    if name == "deep-request-id":
        return ['{"jsonrpc":"2.0","method":"ping","id":' + nested(arguments["depth"]) + "}", text_result(request_id, "ok")]
    if name == "huge":
        return [text_result(request_id, "x" * arguments["bytes"])]
    return [text_result(request_id, "ok")]
