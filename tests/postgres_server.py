"""A throwaway PostgreSQL server: a fresh cluster in a temporary folder, on a private Unix socket."""

from __future__ import annotations

import glob
import os
import pwd
import shutil
import subprocess
import tempfile
import time
from typing import Optional

SUPERUSER = "tallwick"
# The server must not run as root; when we are root it runs as this account.
UNPRIVILEGED_ACCOUNT = "nobody"
# Sanitizer settings meant for the test process would load the runtime into the server.
INHERITED_NOT_WANTED = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "PYTHONMALLOC")


class Unavailable(RuntimeError):
    """The server cannot be started here (no PostgreSQL installed, or it failed to start)."""


def binaries() -> str:
    """The newest installed PostgreSQL's bin folder."""
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"),
                   key=lambda path: int(path.split("/")[-3]) if path.split("/")[-3].isdigit() else 0)
    if not found:
        raise Unavailable("PostgreSQL is not installed (Debian package 'postgresql'; scripts/setup.sh test installs it)")
    return os.path.dirname(found[-1])


def _clean_environment() -> dict:
    env = {key: value for key, value in os.environ.items() if key not in INHERITED_NOT_WANTED}
    env["LC_ALL"] = "C"
    return env


class PostgresServer:
    """Start with `start()`, connect with `dsn(dbname)`, stop with `stop()` (removes everything)."""

    def __init__(self) -> None:
        self.root = tempfile.mkdtemp(prefix="tallwick-pg-")
        self.data = os.path.join(self.root, "data")
        self.socket_dir = os.path.join(self.root, "socket")
        self.log = os.path.join(self.root, "server.log")
        self.process: Optional[subprocess.Popen] = None
        self._as_user: list[str] = []

    def _prepare_folders(self) -> None:
        os.makedirs(self.socket_dir)
        if os.geteuid() != 0:
            return
        account = pwd.getpwnam(UNPRIVILEGED_ACCOUNT)
        os.chmod(self.root, 0o711)  # the account may pass through, not list
        os.chown(self.socket_dir, account.pw_uid, account.pw_gid)
        open(self.log, "w").close()
        os.chown(self.log, account.pw_uid, account.pw_gid)
        os.makedirs(self.data)
        os.chown(self.data, account.pw_uid, account.pw_gid)
        self._as_user = ["setpriv", f"--reuid={account.pw_uid}", f"--regid={account.pw_gid}", "--clear-groups"]

    def _run(self, command: list[str]) -> None:
        done = subprocess.run(self._as_user + command, env=_clean_environment(), cwd=self.root,
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise Unavailable(f"{command[0]} failed ({done.returncode}): {done.stderr.strip() or done.stdout.strip()}")

    def start(self) -> "PostgresServer":
        bin_dir = binaries()
        self._prepare_folders()
        self._run([os.path.join(bin_dir, "initdb"), "-D", self.data, "-U", SUPERUSER, "--auth=trust",
                   "--no-sync", "-E", "UTF8"])
        # Durability of the throwaway server itself is not under test; the clients' is.
        with open(self.log, "a") as log:
            self.process = subprocess.Popen(
                self._as_user + [os.path.join(bin_dir, "postgres"), "-D", self.data, "-k", self.socket_dir,
                                 "-c", "listen_addresses=", "-c", "fsync=off", "-c", "full_page_writes=off",
                                 "-c", "max_connections=100"],
                env=_clean_environment(), cwd=self.root, stdout=log, stderr=subprocess.STDOUT)
        self._wait_ready(bin_dir)
        return self

    def _wait_ready(self, bin_dir: str) -> None:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise Unavailable(f"postgres exited ({self.process.returncode}): {self._log_tail()}")
            ready = subprocess.run([os.path.join(bin_dir, "pg_isready"), "-h", self.socket_dir, "-U", SUPERUSER],
                                   env=_clean_environment(), capture_output=True)
            if ready.returncode == 0:
                return
            time.sleep(0.1)
        raise Unavailable(f"postgres did not become ready within 60 s: {self._log_tail()}")

    def _log_tail(self) -> str:
        try:
            with open(self.log) as f:
                return f.read()[-2000:]
        except OSError:
            return ""

    def dsn(self, dbname: str = "postgres") -> str:
        return f"host={self.socket_dir} user={SUPERUSER} dbname={dbname}"

    def stop(self) -> None:
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(2)  # fast shutdown: ends every client backend too
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.root, ignore_errors=True)


def start() -> PostgresServer:
    server = PostgresServer()
    try:
        return server.start()
    except BaseException:
        server.stop()
        raise
