"""Everything under a folder, to compare before and after an attack on it."""

import os
import pathlib


def snapshot(root):
    """Every entry under root: path -> link target, file bytes or None for a directory."""
    found = {}
    for directory, names, files in os.walk(root):
        for name in names + files:
            path = os.path.join(directory, name)
            if os.path.islink(path):
                found[path] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                found[path] = None
            else:
                found[path] = pathlib.Path(path).read_bytes()
    return found
