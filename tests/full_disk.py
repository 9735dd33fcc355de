"""A file system that fills up: a small tmpfs of a test's own, and a way to take every free byte of it."""

import errno
import subprocess

import pytest


def mounted_tiny_disk(tmp_path):
    """Yields a folder on a 1 MiB tmpfs of its own, unmounted afterwards (skips where none can be mounted)."""
    folder = tmp_path / "disk"
    folder.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tallwick-test", str(folder)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
    yield folder
    if subprocess.run(["umount", str(folder)]).returncode != 0:
        subprocess.run(["umount", "--lazy", str(folder)], check=True)


def fill_up(folder):
    """Takes every free byte of the file system holding `folder`; returns the file holding them."""
    filler = folder / "filler"
    with open(filler, "wb", buffering=0) as file:
        for chunk in (65536, 4096, 1):
            try:
                while True:
                    file.write(b"x" * chunk)
            except OSError as error:
                assert error.errno == errno.ENOSPC
    return filler
