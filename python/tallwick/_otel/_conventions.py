"""The names of the OpenTelemetry GenAI semantic conventions (and tallwick's own) that the traces use."""

OPERATION = "gen_ai.operation.name"
PROVIDER = "gen_ai.provider.name"
AGENT_NAME = "gen_ai.agent.name"
CONVERSATION_ID = "gen_ai.conversation.id"
REQUEST_MODEL = "gen_ai.request.model"
RESPONSE_MODEL = "gen_ai.response.model"
RESPONSE_ID = "gen_ai.response.id"
FINISH_REASONS = "gen_ai.response.finish_reasons"
INPUT_TOKENS = "gen_ai.usage.input_tokens"
OUTPUT_TOKENS = "gen_ai.usage.output_tokens"
CACHE_READ_TOKENS = "gen_ai.usage.cache_read.input_tokens"
CACHE_CREATION_TOKENS = "gen_ai.usage.cache_creation.input_tokens"
TOKEN_TYPE = "gen_ai.token.type"
INPUT_MESSAGES = "gen_ai.input.messages"
OUTPUT_MESSAGES = "gen_ai.output.messages"
SYSTEM_INSTRUCTIONS = "gen_ai.system_instructions"

TOOL_NAME = "gen_ai.tool.name"
TOOL_CALL_ID = "gen_ai.tool.call.id"
TOOL_TYPE = "gen_ai.tool.type"
TOOL_ARGUMENTS = "gen_ai.tool.call.arguments"
TOOL_RESULT = "gen_ai.tool.call.result"
TRANSFER_TARGET = "gen_ai.transfer.target.name"
TRANSFER_MODE = "gen_ai.transfer.mode"
MCP_METHOD = "mcp.method.name"
MCP_SERVER = "mcp.server.name"
ERROR_TYPE = "error.type"

# tallwick's own: where a tool comes from, and how its call ended (ok, error, refused, cancelled).
TOOL_SOURCE = "tallwick.tool.source"
TOOL_OUTCOME = "tallwick.tool.outcome"
HOOK_DECISION = "tallwick.hook.decision"

CHAT = "chat"
INVOKE_AGENT = "invoke_agent"
EXECUTE_TOOL = "execute_tool"

# gen_ai.tool.type by the engine's tool source: function tools and ToolBase tools
# are the application's functions, an MCP server's tools extend the agent, a
# subagent is an agent called as a tool.
TOOL_TYPES = {"builtin": "builtin", "function": "function", "contrib": "function", "mcp": "extension",
              "subagent": "agent", "unknown": "function"}

# Advised histogram buckets: seconds for durations, powers of four for token counts.
DURATION_BUCKETS = [0.01, 0.02, 0.04, 0.08, 0.16, 0.32, 0.64, 1.28, 2.56, 5.12, 10.24, 20.48, 40.96, 81.92]
TOKEN_BUCKETS = [1, 4, 16, 64, 256, 1024, 4096, 16384, 65536, 262144, 1048576, 4194304, 16777216, 67108864]
