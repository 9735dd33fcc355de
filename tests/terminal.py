"""A real terminal for tests: tmux runs a command, send-keys types, capture-pane reads the screen."""

import os
import re
import shutil
import subprocess
import time
import uuid

# Variables that describe the test's own terminal, or a tmux around it, not the one made here.
NOT_PASSED_ON = {"TERM", "TMUX", "TMUX_PANE", "COLUMNS", "LINES"}
# The tmux server itself runs without the sanitizer runtimes a sanitized test run preloads;
# the command in the terminal gets them back through its own environment.
NOT_FOR_TMUX = {"LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC"}

WAIT = 60.0  # seconds; generous for a loaded machine or a sanitized build

# The command runs under a shell that reports how it ended: tmux, left to collect the
# status itself, now and then kept an ended command a zombie. The shell survives Ctrl-C
# (a no-op trap, which the command does not inherit) to report the status afterwards.
REPORTING_SHELL = ["sh", "-c", 'trap : INT; "$@"; echo "[exit status $?]"', "sh"]
EXIT_STATUS = re.compile(r"^\[exit status (\d+)\]$", re.MULTILINE)


def tmux_available():
    return shutil.which("tmux") is not None


class Terminal:
    """One tmux server of its own with one window of `width` x `height` running `argv`.

    The pane stays after the command ends, so its last output and exit status can be read.
    """

    def __init__(self, argv, env, cwd, folder, width=110, height=40):
        self.socket = f"tallwick-test-{uuid.uuid4().hex[:12]}"
        self.tmux_env = {k: v for k, v in os.environ.items() if k not in NOT_FOR_TMUX | NOT_PASSED_ON}
        self.tmux_env.update(LANG="C.UTF-8", LC_ALL="C.UTF-8", TERM="xterm-256color")
        config = os.path.join(folder, "tmux.conf")
        with open(config, "w") as f:
            f.write("set -g remain-on-exit on\nset -g status off\nset -g history-limit 10000\n")
        command_env = [arg for name, value in env.items() if name not in NOT_PASSED_ON
                       for arg in ("-e", f"{name}={value}")]
        self._tmux("-f", config, "new-session", "-d", "-s", "main", "-x", str(width), "-y", str(height),
                   "-c", str(cwd), *command_env, "--", *REPORTING_SHELL, *argv)
        self.socket_path = self.pane("socket_path")

    def _tmux(self, *args):
        return subprocess.run(["tmux", "-u", "-L", self.socket, *args], env=self.tmux_env, capture_output=True,
                              text=True, timeout=30, check=True).stdout

    def send(self, text, enter=True):
        """Types `text` literally, then Enter."""
        if text:
            self._tmux("send-keys", "-t", "main", "-l", text)
        if enter:
            self._tmux("send-keys", "-t", "main", "Enter")

    def keys(self, *names):
        """Presses keys by tmux's names: C-c, C-d, Up, ..."""
        self._tmux("send-keys", "-t", "main", *names)

    def screen(self):
        """Everything the pane shows and has scrolled off, wrapped lines joined, trailing blanks cut."""
        captured = self._tmux("capture-pane", "-p", "-J", "-S", "-", "-t", "main")
        return "\n".join(line.rstrip() for line in captured.splitlines())

    def wait_for(self, condition, what, timeout=WAIT):
        """Polls the screen until condition(screen) holds; fails showing the screen otherwise."""
        deadline = time.monotonic() + timeout
        while True:
            screen = self.screen()
            if condition(screen):
                return screen
            if time.monotonic() > deadline:
                raise AssertionError(f"waited {timeout:.0f} s for {what}; the screen shows:\n{screen}")
            time.sleep(0.1)

    def wait_for_text(self, text, timeout=WAIT, count=1):
        """Waits until `text` is on the screen `count` times."""
        return self.wait_for(lambda screen: screen.count(text) >= count, repr(text), timeout)

    def pane(self, field):
        return self._tmux("display-message", "-p", "-t", "main", "#{" + field + "}").strip()

    def command_pid(self):
        """The command's process (the reporting shell's child)."""
        shell = self.pane("pane_pid")
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            children = open(f"/proc/{shell}/task/{shell}/children").read().split()
            if children:
                return int(children[0])
            time.sleep(0.05)
        raise AssertionError(f"the command never started:\n{self.screen()}")

    def exit_status(self, timeout=WAIT):
        """The command's exit status once it has ended (128 + N when signal N killed it)."""
        screen = self.wait_for(EXIT_STATUS.search, "the command to end", timeout)
        return int(EXIT_STATUS.search(screen).group(1))

    def close(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], env=self.tmux_env, capture_output=True,
                       timeout=30)
        # The server leaves its socket behind when it is killed.
        if os.path.exists(self.socket_path):
            os.unlink(self.socket_path)
