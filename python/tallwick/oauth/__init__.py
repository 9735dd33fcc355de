"""Signing in to MCP servers that need it: ``OAuth`` for ``Engine.add_mcp_server(..., auth=...)`` and its token stores.

Built on authlib (OAuth request building, PKCE, JWT client assertions through
joserfc), installed with the ``oauth`` extra: ``pip install '.[oauth]'`` in tallwick's folder, or ``pip install authlib``.
Importing this module does not need it; creating an ``OAuth`` does.
"""

from tallwick.oauth._errors import OAuthError
from tallwick.oauth._oauth import OAuth
from tallwick.oauth._store import FileTokenStore, MemoryTokenStore, SessionTokenStore, TokenStore
from tallwick.oauth._terminal import LoopbackCallback, terminal_redirect

__all__ = ["FileTokenStore", "LoopbackCallback", "MemoryTokenStore", "OAuth", "OAuthError", "SessionTokenStore",
           "TokenStore", "terminal_redirect"]
