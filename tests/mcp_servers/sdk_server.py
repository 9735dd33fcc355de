"""An MCP server built with the official Python SDK, over stdio or streamable HTTP.

Usage: sdk_server.py NAME                       (stdio)
       sdk_server.py NAME --http PORT [--stateless]
"""

import sys
import warnings

from mcp.server.mcpserver import Context, Image, MCPServer
from mcp.server.mcpserver.exceptions import ToolError
from mcp.shared.exceptions import MCPError
from mcp.shared.message import ServerMessageMetadata
from mcp_types import EmptyResult, ListRootsRequest, ListRootsResult, PingRequest, TextContent

# The logging notifications this server sends on purpose are marked deprecated
# by the SDK; the warning would only clutter the test output.
warnings.filterwarnings("ignore", category=DeprecationWarning)
warnings.filterwarnings("ignore", message=".*logging capability.*")

server_name = sys.argv[1]
app = MCPServer(server_name)


@app.tool()
def echo(text: str) -> str:
    """Echo the text back."""
    return text


@app.tool()
def whoami() -> str:
    """Name the server that answers."""
    return server_name


@app.tool()
def pieces() -> list[TextContent]:
    """Answer with several text items."""
    return [TextContent(type="text", text="alpha"), TextContent(type="text", text="beta")]


@app.tool()
def picture() -> Image:
    """Answer with an image only."""
    return Image(data=b"\x89PNG", format="png")


@app.tool()
def refuse(reason: str) -> str:
    """Fail as a tool, with isError set."""
    raise ToolError(reason)


@app.tool()
def reject() -> str:
    """Fail as a protocol error answer."""
    raise MCPError(-32000, "rejected on purpose")


@app.tool()
async def chatty(n: int, ctx: Context) -> str:
    """Log, ping the client and ask it for roots before answering."""
    session = ctx.request_context.session
    # Tied to this call, so over HTTP they travel on the call's own event stream.
    this_call = ServerMessageMetadata(related_request_id=ctx.request_context.request_id)
    await ctx.info(f"working on {n}")
    await session.send_request(PingRequest(), EmptyResult, metadata=this_call)
    try:
        await session.send_request(ListRootsRequest(), ListRootsResult, metadata=this_call)
        roots = "answered"
    except MCPError as error:
        roots = f"refused with {error.code}"
    await ctx.info("still working")
    return f"done {n}, roots {roots}"


if __name__ == "__main__":
    if "--http" in sys.argv:
        port = int(sys.argv[sys.argv.index("--http") + 1])
        stateless = "--stateless" in sys.argv
        app.run(
            "streamable-http",
            host="127.0.0.1",
            port=port,
            stateless_http=stateless,
            json_response=stateless,
        )
    else:
        app.run()
