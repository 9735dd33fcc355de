"""The demo agent runs its whole scripted conversation offline."""

import pathlib
import subprocess
import sys

DEMO = pathlib.Path(__file__).parent.parent / "examples" / "demo_agent.py"


def test_scripted_demo_runs_every_kind_of_tool():
    out = subprocess.run([sys.executable, str(DEMO), "--model", "scripted"], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    for expected in [
        "<- Write: OK: Written 166 bytes to stats.py",
        "<- Edit: OK: Replaced 1 occurrence(s) in stats.py",
        "mean ok: 2.0",
        "[Exit code: 1]",
        "<- Glob: ./stats.py",
        "<- WordCount: 7 lines, 24 words, 160 bytes",
        "<- convert_time: {",
        "<- WebFetch: Release notes Version 2 adds mean & median.",
        "== reviewer returns: stats.py looks good: no style problems.",
        "(conversation done)",
        "compacted 20 messages into 1",
    ]:
        assert expected in out.stdout, expected
    # The one failed call is the command that exits 1 on purpose (grep finds no TODO): monitoring sees it fail.
    assert [line.strip() for line in out.stdout.splitlines() if "!!" in line] == ["!! Bash: 0"], out.stdout
