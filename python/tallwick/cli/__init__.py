"""The terminal coding agent: the `tallwick` command and `python -m tallwick`.

Importing `tallwick` alone never loads this package, nor the libraries it draws
the screen and reads the prompt with.
"""

from tallwick.cli.main import main

__all__ = ["main"]
