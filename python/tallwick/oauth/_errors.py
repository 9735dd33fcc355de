"""The failure of signing in to a protected server; its text never holds a credential."""


class OAuthError(RuntimeError):
    """Signing in to an MCP server failed: discovery, registration, the user's
    authorization or a token request. The text says which, in words an
    application may show; tokens, codes, verifiers and secrets never appear."""
