"""The OAuth library tallwick builds on (authlib), imported when first needed so `import tallwick` works without it."""

from types import ModuleType
import importlib

_EXTRA_HINT = "signing in to MCP servers needs the 'oauth' extra: pip install authlib (or '.[oauth]' in tallwick's own folder)"


def authlib_module(name: str) -> ModuleType:
    """`authlib.<name>`, or an ImportError that names the extra to install."""
    try:
        return importlib.import_module(f"authlib.{name}")
    except ImportError as error:
        raise ImportError(_EXTRA_HINT) from error


def joserfc_jwk() -> ModuleType:
    try:
        return importlib.import_module("joserfc.jwk")
    except ImportError as error:
        raise ImportError(_EXTRA_HINT) from error
