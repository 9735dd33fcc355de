"""tallwick: native engine for LLM agent applications."""

from _tallwick import *  # noqa: F401,F403
from _tallwick import __version__  # noqa: F401
