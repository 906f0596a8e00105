"""python3 -m velmo as a process against the velmo tool's virtual device,
its record files checked against those the velmo tool writes."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest

import velmo

COMMAND_SECONDS = 60


def run_python(*arguments: str, expect: int = 0) -> subprocess.CompletedProcess:
    done = subprocess.run(
        [sys.executable, "-m", "velmo", *arguments],
        capture_output=True, text=True, timeout=COMMAND_SECONDS,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)},
    )
    assert done.returncode == expect, done.stderr
    return done


def test_send_receive_and_info_agree_with_the_velmo_tool(device, tool, tmp_path) -> None:
    text = tmp_path / "hello.txt"
    text.write_bytes(b"Hello from Python\n")
    sent = run_python(
        "send", device.path, "--text", "HELLO", str(text), "--value", "X=42", "-t", "20"
    )
    assert "sent TXT/PG 'HELLO', 18 bytes" in sent.stdout
    assert device.kept() == ["HELLO.txt", "X.val"]

    by_python = tmp_path / "python"
    by_tool = tmp_path / "tool"
    by_python.mkdir()
    by_tool.mkdir()
    received = run_python("receive", device.path, "--dir", str(by_python), "-t", "20")
    assert "X = 42" in received.stdout
    subprocess.run([tool, "receive", device.path, "--dir", str(by_tool), "--quiet", "-t", "20"],
                   check=True, timeout=COMMAND_SECONDS)
    files = sorted(p.name for p in by_tool.iterdir())
    assert sorted(p.name for p in by_python.iterdir()) == files == ["HELLO.txt", "X.val"]
    for name in files:
        assert (by_python / name).read_bytes() == (by_tool / name).read_bytes()

    # The tool's files go out again from Python, and the two list them alike.
    info = run_python("info", *(str(by_tool / name) for name in files))
    assert "TXT/PG 'HELLO', 18 bytes" in info.stdout
    assert "VAL/VM 'X', 14 bytes, value 42" in info.stdout


def test_a_file_that_exists_is_kept_and_the_run_fails(device, tmp_path) -> None:
    velmo.write_record_file(device.store / "HELLO.txt", velmo.Record.text("HELLO", "new"))
    (tmp_path / "HELLO.txt").write_bytes(b"mine")
    failed = run_python("receive", device.path, "--dir", str(tmp_path), "-t", "20", expect=1)
    assert "already exists; use --force" in failed.stderr
    assert (tmp_path / "HELLO.txt").read_bytes() == b"mine"


@pytest.mark.parametrize(
    "arguments, expect, message",
    [
        (["send", "/nonexistent/line", "--value", "X=1"], 1, "No such file"),
        (["send", "/dev/null", "--value", "X=1"], 1, "is not a serial device"),
        (["send", "/dev/null"], 1, "nothing to send"),
        (["send", "/dev/null", "--value", "X"], 2, "expected NAME=NUMBER"),
        (["send", "/dev/null", "--value", "X=1", "-t", "256"], 2, "outside 1 to 255"),
        (["info", "/nonexistent/file"], 1, "No such file"),
        (["frobnicate"], 2, "invalid choice"),
    ],
)
def test_bad_input_gets_a_message_and_an_exit_status(arguments, expect, message) -> None:
    assert message in run_python(*arguments, expect=expect).stderr
