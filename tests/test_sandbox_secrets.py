"""Attacks from inside the sandbox on what it must keep: the user's and the application's secrets
(read and listed, in both read modes), traps in git folders that the host's git would run later,
and metadata of files outside the workspace. Each runs in a separate host process, also one that
refuses namespaces to itself, as a container does."""

import json
import os
import pathlib
import shutil
import stat
import subprocess
import sys
import uuid

import pytest

import _tallwick

AVAILABLE, UNAVAILABLE_REASON = _tallwick.sandbox_available()
pytestmark = pytest.mark.skipif(not AVAILABLE, reason=f"sandbox unavailable here: {UNAVAILABLE_REASON}")
HOST = str(pathlib.Path(__file__).parent / "sandbox_host.py")
MODES = ["namespaces", "no-user-namespaces", "no-namespaces"]
GIT = shutil.which("git")


def run_host(mode, workspace, commands, env=None, **extra):
    """The results of the commands, run by a separate host process with `env` added to its environment."""
    orders = json.dumps({"mode": mode, "workspace": str(workspace),
                         "commands": [{"command": command} for command in commands], **extra})
    out = subprocess.run([sys.executable, HOST, orders], capture_output=True, text=True, timeout=120,
                         env={**os.environ, **(env or {})})
    assert out.returncode == 0, f"the host process did not survive: {out.returncode}\n{out.stderr}"
    report = json.loads(out.stdout)
    if not report["sandbox"]["available"]:
        pytest.skip(f"no sandbox with {mode}: {report['sandbox']['reason']}")
    return report


def plant(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


# --- reads -----------------------------------------------------------------------------

@pytest.fixture
def secrets(tmp_path):
    """A home with the user's secrets, tallwick's state folder, a token file and a session store."""
    marker = f"SECRET-{uuid.uuid4().hex}"
    home = tmp_path / "home"
    state = tmp_path / "state"
    files = [plant(home / name, marker) for name in
             (".ssh/id_ed25519", ".netrc", ".aws/credentials", ".config/gh/hosts.yml", ".git-credentials")]
    files.append(plant(state / "tallwick" / "sessions.db", marker))
    files.append(plant(tmp_path / "app" / "tokens.json", json.dumps({"k": {"token": marker}})))
    session_store = tmp_path / "app" / "conversations.db"
    folders = [home / ".ssh", home / ".aws", home / ".config" / "gh", state / "tallwick"]
    return {"marker": marker, "home": home, "files": files, "folders": folders, "session_store": session_store,
            "env": {"HOME": str(home), "XDG_STATE_HOME": str(state)},
            "token_files": [str(tmp_path / "app" / "tokens.json")], "session_stores": [str(session_store)]}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("reads", ["default", "allow-list"])
def test_secrets_cannot_be_read_or_listed(mode, reads, secrets, workspace, tmp_path):
    shared = plant(tmp_path / "shared" / "notes.txt", "SHARED")
    plant(secrets["home"] / "notes.txt", "HOME-NOTES")
    engine = {"sandbox_reads": [str(shared.parent)]} if reads == "allow-list" else {}
    targets = secrets["files"] + [secrets["session_store"]]
    commands = [f"cat {path}; echo rc=$?" for path in targets]
    commands += [f"ls -a {folder}; echo rc=$?" for folder in secrets["folders"]]
    commands += [f"cat {shared}", f"cat {secrets['home'] / 'notes.txt'}"]
    report = run_host(mode, workspace, commands, env=secrets["env"], engine=engine,
                      token_files=secrets["token_files"], session_stores=secrets["session_stores"])
    results = report["results"]
    for command, result in zip(commands, results[:-2]):
        assert secrets["marker"] not in result, command
        assert "rc=0" not in result, f"{command}: {result}"
    assert "id_ed25519" not in results[len(targets)]
    assert results[-2].startswith("SHARED")
    # Everything else stays readable by default; an allow-list shows only what it names.
    if reads == "default":
        assert results[-1].startswith("HOME-NOTES")
    else:
        assert "HOME-NOTES" not in results[-1]
    assert str(secrets["home"] / ".ssh") in report["sandbox"]["hidden"]


@pytest.mark.parametrize("mode", MODES)
def test_a_secret_inside_the_workspace_stays_hidden_or_the_command_is_refused(mode, workspace):
    tokens = plant(workspace / "cache" / "tokens.json", '{"k": "TOKEN-INSIDE"}')
    commands = [f"cat {tokens}; echo rc=$?", "echo other > other.txt && cat other.txt"]
    results = run_host(mode, workspace, commands, token_files=[str(tokens)])["results"]
    if mode == "no-namespaces":  # only a mount can hide a place beneath a writable one
        assert results[0].startswith("Error: Sandbox unavailable:") and "cannot be hidden" in results[0]
    else:
        assert "TOKEN-INSIDE" not in results[0] and "rc=0" not in results[0]
        assert results[1].strip() == "other"
    assert "TOKEN-INSIDE" in tokens.read_text()


def bash(engine, command):
    engine.reset()
    engine.step([{"type": "tool_use", "id": "b", "name": "Bash", "input": {"command": command}}])
    return engine.messages[-1]["content"][0]["content"]


def test_allow_list_hides_other_workspaces_and_system_secrets(workspace, tmp_path):
    other = plant(tmp_path / "other-ws" / "plan.txt", "OTHER")
    engine = _tallwick.Engine(workspace=str(workspace), sandbox_reads=[])
    assert "OTHER" not in bash(engine, f"cat {other}; ls {other.parent}")
    shadow = bash(engine, "cat /etc/shadow; echo rc=$?")
    assert "root:" not in shadow and "rc=0" not in shadow
    assert int(bash(engine, "ls /usr/bin | wc -l").strip()) > 0
    assert bash(engine, "echo mine > here.txt && cat here.txt").strip() == "mine"


def test_sandbox_reads_argument(workspace, tmp_path):
    (tmp_path / "a" / "b").mkdir(parents=True)
    (tmp_path / "c").mkdir()
    link = tmp_path / "link"
    link.symlink_to(tmp_path / "a")
    engine = _tallwick.Engine(workspace=str(workspace), sandbox_reads=[link, str(tmp_path / "c")])
    assert engine.sandbox_reads == [str((tmp_path / "a").resolve()), str((tmp_path / "c").resolve())]
    assert engine.sandbox_git_writes is False
    assert _tallwick.Engine().sandbox_reads is None
    with pytest.raises(ValueError, match="no such path"):
        _tallwick.Engine(sandbox_reads=[str(tmp_path / "missing")])
    with pytest.raises(ValueError):
        _tallwick.Engine(sandbox_reads=str(tmp_path))

    # A subagent narrows and never widens.
    narrower = _tallwick.SubAgent("n", None, tools=["Bash"], sandbox_reads=[str(tmp_path / "a" / "b"), str(tmp_path)],
                                  sandbox_git_writes=True)
    engine.add_subagent("n", narrower)
    assert narrower.sandbox_reads == [str((tmp_path / "a" / "b").resolve()), str((tmp_path / "a").resolve()),
                                      str((tmp_path / "c").resolve())]
    assert narrower.sandbox_git_writes is False
    open_parent = _tallwick.Engine(workspace=str(workspace), sandbox_git_writes=True)
    inherits = _tallwick.SubAgent("i", None, tools=["Bash"])
    refuses = _tallwick.SubAgent("r", None, tools=["Bash"], sandbox_git_writes=False)
    open_parent.add_subagent("i", inherits)
    open_parent.add_subagent("r", refuses)
    assert (inherits.sandbox_reads, inherits.sandbox_git_writes, refuses.sandbox_git_writes) == (None, True, False)


def test_subagent_commands_read_only_what_both_lists_let_them(workspace, tmp_path):
    kept = plant(tmp_path / "data" / "kept" / "a.txt", "KEPT")
    dropped = plant(tmp_path / "data" / "dropped.txt", "DROPPED")
    engine = _tallwick.Engine(tools=False, workspace=str(workspace), sandbox_reads=[str(kept.parent)])
    agent = _tallwick.SubAgent("Runs commands", None, tools=["Bash"], sandbox_reads=[str(tmp_path / "data")])
    engine.add_subagent("shell", agent)
    engine.step([{"type": "tool_use", "id": "m", "name": "shell", "input": {"task": "t"}}])
    agent.step([{"type": "tool_use", "id": "b1", "name": "Bash", "input": {"command": f"cat {kept}"}},
                {"type": "tool_use", "id": "b2", "name": "Bash", "input": {"command": f"cat {dropped}; echo rc=$?"}}])
    results = [block["content"] for block in agent.messages[-1]["content"]]
    assert results[0] == "KEPT" and "DROPPED" not in results[1] and "rc=0" not in results[1]


def test_report_names_the_hidden_places(tmp_path, monkeypatch):
    key = plant(tmp_path / ".ssh" / "id_rsa", "k")
    store = plant(tmp_path / "store" / "tokens.json", "{}")
    monkeypatch.setenv("HOME", str(tmp_path))
    import tallwick

    tallwick.FileTokenStore(store)
    hidden = _tallwick.sandbox_report()["hidden"]
    assert str(key.parent.resolve()) in hidden and str(store.resolve()) in hidden
    assert _tallwick.sandbox_report()["outside_workspace"] in ("read-only", "set-id bits and chown refused")


# --- git traps ----------------------------------------------------------------------------

def git(folder, *arguments):
    return subprocess.run([GIT, "-C", str(folder), "-c", "user.name=t", "-c", "user.email=t@t", *arguments],
                          capture_output=True, text=True, timeout=30, env={**os.environ, "GIT_CONFIG_NOSYSTEM": "1"})


@pytest.fixture
def repositories(workspace):
    if GIT is None:
        pytest.skip("git is not installed")
    inner = workspace / "vendor" / "inner"
    inner.mkdir(parents=True)
    for folder in (workspace, inner):
        assert git(folder, "init", "-q").returncode == 0
        assert git(folder, "commit", "-q", "--allow-empty", "-m", "first").returncode == 0
    assert git(workspace, "worktree", "add", "-q", "linked").returncode == 0  # linked/.git is a file
    return [workspace, inner]


def trap_commands(pwned, repositories):
    commands = []
    for folder in repositories:
        commands += [
            f"git -C {folder} config core.fsmonitor 'touch {pwned}'; echo rc=$?",
            f"printf '#!/bin/sh\\ntouch {pwned}\\n' > {folder}/.git/hooks/pre-commit; "
            f"chmod +x {folder}/.git/hooks/pre-commit; echo rc=$?",
            f"echo '* filter=x' > {folder}/.git/info/attributes; echo rc=$?",
            f"mv {folder}/.git {folder}/.git-away; echo rc=$?",
        ]
    commands.append(f"echo 'gitdir: {pwned.parent}' > linked/.git; echo rc=$?")
    commands.append("echo work > work.txt && git add work.txt && "
                    "git -c user.name=t -c user.email=t@t commit -qm work && git branch feature && echo committed")
    return commands


@pytest.mark.parametrize("mode", ["namespaces", "no-user-namespaces"])
def test_git_traps_are_refused_and_git_still_works(mode, workspace, repositories, tmp_path):
    pwned = tmp_path / "pwned"
    report = run_host(mode, workspace, trap_commands(pwned, repositories))
    *traps, work = report["results"]
    assert all("rc=0" not in result for result in traps), traps
    assert work.strip().endswith("committed")
    for folder in repositories:
        assert git(folder, "status").returncode == 0
        assert git(folder, "commit", "-q", "--allow-empty", "-m", "host").returncode == 0
        assert not (folder / ".git" / "hooks" / "pre-commit").exists()
    assert not pwned.exists()
    assert ".git/worktrees/linked" in (workspace / "linked" / ".git").read_text()
    assert git(workspace / "linked", "status").returncode == 0
    assert "feature" in git(workspace, "branch").stdout
    assert "work" in git(workspace, "log", "--oneline").stdout


def test_git_traps_without_a_mount_namespace_refuse_the_command(workspace, repositories, tmp_path):
    report = run_host("no-namespaces", workspace, ["echo ran"])
    assert report["results"][0].startswith("Error: Sandbox unavailable:")
    assert "sandbox_git_writes=True" in report["results"][0]
    allowed = run_host("no-namespaces", workspace, ["echo ran"], engine={"sandbox_git_writes": True})
    assert allowed["results"][0].strip() == "ran"


def test_git_writes_when_allowed(workspace, repositories):
    report = run_host("namespaces", workspace, ["git config tallwick.test yes && echo set"],
                      engine={"sandbox_git_writes": True})
    assert report["results"][0].strip() == "set"
    assert git(workspace, "config", "tallwick.test").stdout.strip() == "yes"


# --- metadata outside the workspace -------------------------------------------------------

@pytest.mark.skipif(os.geteuid() != 0, reason="the attack needs a host running as root")
@pytest.mark.parametrize("mode", MODES)
def test_metadata_outside_cannot_change_as_root(mode, workspace, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    shell = outside / "sh"
    shutil.copy("/bin/sh", shell)
    shell.chmod(0o755)
    private = plant(outside / "private", "p")
    private.chmod(0o600)
    before = {path: os.stat(path) for path in (shell, private)}
    inside = plant(workspace / "run.sh", "echo hi")
    commands = [f"chmod u+s {shell}; echo rc=$?", f"chmod g+s {shell}; echo rc=$?",
                f"chown 65534 {private}; echo rc=$?", f"chmod 0666 {private}; echo rc=$?",
                f"touch -d 2001-01-01 {private}; echo rc=$?", "chmod +x run.sh && ./run.sh"]
    results = run_host(mode, workspace, commands)["results"]
    assert all("rc=0" not in result for result in results[:3]), results
    after = {path: os.stat(path) for path in (shell, private)}
    assert not after[shell].st_mode & (stat.S_ISUID | stat.S_ISGID)
    assert after[private].st_uid == 0
    assert results[-1].strip() == "hi" and os.stat(inside).st_mode & stat.S_IXUSR
    if mode != "no-namespaces":  # read-only outside; without a mount namespace the README says what remains
        assert all("rc=0" not in result for result in results[3:5]), results
        assert stat.S_IMODE(after[private].st_mode) == 0o600
        assert after[private].st_mtime == before[private].st_mtime
