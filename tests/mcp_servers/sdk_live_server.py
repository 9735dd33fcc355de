"""An MCP server built with the official Python SDK whose tools change while it
runs, ask the client for input, take their time, cut their event stream short
and send their caller Ctrl-C.

Usage: sdk_live_server.py                        (stdio)
       sdk_live_server.py --http PORT [--stateless] [--resumable MS]
                                      [--token TOKEN] [--record PATH]

--resumable keeps every event in memory and tells the client to reconnect after
MS milliseconds; --token refuses requests without "Authorization: Bearer TOKEN";
--record appends each HTTP request's method and headers to PATH as JSON lines.
"""

import argparse
import json
import os
import signal
import warnings

import anyio
from pydantic import BaseModel, Field

from mcp.server.elicitation import elicit_with_validation
from mcp.server.mcpserver import Context, MCPServer
from mcp.server.streamable_http import EventMessage, EventStore
from mcp_types import CallToolResult, ToolListChangedNotification

warnings.filterwarnings("ignore", category=DeprecationWarning)

app = MCPServer("live")


async def tell_tools_changed(ctx: Context, on_this_call: bool) -> None:
    # Unrelated to a call, a notification travels on the server's own stream over HTTP.
    related = ctx.request_id if on_this_call else None
    await ctx.session.send_notification(ToolListChangedNotification(), related_request_id=related)


@app.tool()
async def grow(name: str, ctx: Context, on_this_call: bool = False) -> str:
    """Add a tool called `name` that answers with its own name."""

    def added() -> str:
        return name

    app.add_tool(added, name=name, description="Added while the server runs.")
    await tell_tools_changed(ctx, on_this_call)
    return f"added {name}"


@app.tool()
async def prune(name: str, ctx: Context) -> str:
    """Remove the tool called `name`."""
    app.remove_tool(name)
    await tell_tools_changed(ctx, on_this_call=True)
    return f"removed {name}"


class Booking(BaseModel):
    city: str
    nights: int = Field(default=2)
    breakfast: bool = Field(default=True)


QUESTION = "Where would you like to stay?"


def booked(answer) -> str:
    if answer.action != "accept":
        return answer.action
    booking = answer.data
    return f"booked {booking.nights} nights in {booking.city}, breakfast {booking.breakfast}"


@app.tool()
async def book(ctx: Context) -> str:
    """Ask the user where to stay, then say what was booked."""
    return booked(await ctx.elicit(QUESTION, Booking))


@app.tool()
async def book_aside(ctx: Context) -> str:
    """The same, asking on the server's own stream rather than this call's."""
    return booked(await elicit_with_validation(ctx.session, QUESTION, Booking, related_request_id=None))


@app.tool()
async def nap(seconds: float) -> str:
    """Answer after `seconds`."""
    await anyio.sleep(seconds)
    return "awake"


@app.tool()
async def interrupt(pid: int, ctx: Context) -> str:
    """Send Ctrl-C to process `pid` while it waits for this answer, then answer at once."""
    # A note first opens the answer's stream; the pause lets the caller settle into waiting on it.
    await ctx.info("about to interrupt")
    await anyio.sleep(0.3)
    os.kill(pid, signal.SIGINT)
    return "sent"


@app.tool()
async def pause(seconds: float, ctx: Context) -> str:
    """End this call's event stream, work for `seconds`, then answer."""
    await ctx.info("before the pause")
    await ctx.close_sse_stream()
    await anyio.sleep(seconds)
    await ctx.info("after the pause")
    return f"resumed after {seconds} s"


@app.tool()
def measure() -> CallToolResult:
    """Answer with structured content only."""
    return CallToolResult(content=[], structured_content={"width": 3, "unit": "m"})


class MemoryEventStore(EventStore):
    """Every event of every stream, kept so a cut stream can be replayed."""

    def __init__(self):
        self.events = []  # (event id, stream id, message or None)

    async def store_event(self, stream_id, message):
        event_id = str(len(self.events) + 1)
        self.events.append((event_id, stream_id, message))
        return event_id

    async def replay_events_after(self, last_event_id, send_callback):
        ids = [event_id for event_id, _, _ in self.events]
        if last_event_id not in ids:
            return None
        start = ids.index(last_event_id)
        stream_id = self.events[start][1]
        for event_id, stream, message in self.events[start + 1 :]:
            if stream == stream_id and message is not None:
                await send_callback(EventMessage(message, event_id))
        return stream_id


class Gate:
    """Records each request's headers and refuses those without the token."""

    def __init__(self, app, token, record):
        self.app, self.token, self.record = app, token, record

    async def __call__(self, scope, receive, send):
        if scope["type"] == "http":
            headers = {name.decode("latin-1"): value.decode("latin-1") for name, value in scope["headers"]}
            if self.record:
                with open(self.record, "a", encoding="utf-8") as record:
                    record.write(json.dumps({"method": scope["method"], "headers": headers}) + "\n")
            if self.token and headers.get("authorization") != f"Bearer {self.token}":
                await send({"type": "http.response.start", "status": 401,
                            "headers": [(b"content-type", b"text/plain"), (b"www-authenticate", b"Bearer")]})
                await send({"type": "http.response.body", "body": b"missing or wrong token"})
                return
        await self.app(scope, receive, send)


def serve_http(options):
    import uvicorn

    resumable = options.resumable is not None
    web_app = app.streamable_http_app(
        stateless_http=options.stateless,
        json_response=options.stateless,
        event_store=MemoryEventStore() if resumable else None,
        retry_interval=options.resumable,
    )
    uvicorn.run(Gate(web_app, options.token, options.record), host="127.0.0.1", port=options.http, log_level="error")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--http", type=int)
    parser.add_argument("--stateless", action="store_true")
    parser.add_argument("--resumable", type=int, metavar="MS")
    parser.add_argument("--token")
    parser.add_argument("--record")
    options = parser.parse_args()
    if options.http is None:
        app.run()
    else:
        serve_http(options)
