# SPDX-License-Identifier: MIT
"""python3 -m velmo as a process against the velmo tool's virtual device,
its record files checked against those the velmo tool writes, its failures
against the tool's exit codes and form ("velmo: ..." on stderr)."""

from __future__ import annotations

import subprocess

import pytest

import velmo

COMMAND_SECONDS = 60


def test_send_receive_and_info_agree_with_the_velmo_tool(device, tool, cli, tmp_path) -> None:
    text = tmp_path / "hello.txt"
    text.write_bytes(b"Hello from Python\n")
    sent = cli("send", device.path, "--text", "HELLO", str(text), "--value", "X=42", "-t", "20")
    assert "sent 'HELLO' (TXT/PG, 18 bytes)" in sent.stderr
    assert "sent 'X' (VAL/VM, 14 bytes)" in sent.stderr
    assert device.kept() == ["HELLO.txt", "X.val"]

    # Into a folder that is not there yet: it is made, as mkdir -p would.
    by_python = tmp_path / "python" / "new"
    by_tool = tmp_path / "tool"
    received = cli("receive", device.path, "--dir", str(by_python), "-t", "20")
    assert received.stdout == "X = 42\n"
    assert f"received 'HELLO' (TXT/PG, 18 bytes) into {by_python / 'HELLO.txt'}" in received.stderr
    subprocess.run([tool, "receive", device.path, "--dir", str(by_tool), "--quiet", "-t", "20"],
                   check=True, timeout=COMMAND_SECONDS, stdin=subprocess.DEVNULL)
    files = sorted(p.name for p in by_tool.iterdir())
    assert sorted(p.name for p in by_python.iterdir()) == files == ["HELLO.txt", "X.val"]
    for name in files:
        assert (by_python / name).read_bytes() == (by_tool / name).read_bytes()

    # The tool's files go out again from Python, and the two list them alike.
    info = cli("info", *(str(by_tool / name) for name in files))
    assert "'HELLO' (TXT/PG, 18 bytes)" in info.stdout
    assert "'X' (VAL/VM, 14 bytes), value 42" in info.stdout
    cli("send", device.path, *(str(by_tool / name) for name in files), "-t", "20")


def test_a_file_that_exists_is_kept_and_the_run_fails(device, cli, tmp_path) -> None:
    velmo.write_record_file(device.store, velmo.Record.text("HELLO", "new"))
    (tmp_path / "HELLO.txt").write_bytes(b"mine")
    failed = cli("receive", device.path, "--dir", str(tmp_path), "-t", "20", expect=1)
    assert f"velmo: {tmp_path / 'HELLO.txt'} already exists; use --force" in failed.stderr
    assert (tmp_path / "HELLO.txt").read_bytes() == b"mine"
    cli("receive", device.path, "--dir", str(tmp_path), "-t", "20", "--force")
    assert velmo.read_record_file(tmp_path / "HELLO.txt").payload == b"new"


@pytest.fixture
def files(tmp_path):
    """A plain file, an END record file and a file in the way of a folder."""
    (tmp_path / "plain.txt").write_bytes(b"just text")
    (tmp_path / "end.rec").write_bytes(velmo.Record.end().file_bytes())
    return tmp_path


@pytest.mark.parametrize(
    "arguments, expect, message",
    [
        (["send", "/nonexistent/line", "--value", "X=1"], 4, "there is no device at"),
        (["send", "/dev/null", "--value", "X=1"], 7, "/dev/null is not a serial device"),
        (["send", "/dev/null"], 2, "send needs a FILE"),
        (["send", "/dev/null", "--value", "X"], 2, "--value wants NAME=NUMBER, not 'X'"),
        (["send", "/dev/null", "--value", "X=0x10"], 2, "--value X=0x10: a single value is"),
        (["send", "/dev/null", "--value", "X=1", "-t", "256"], 2, "outside 1 to 255"),
        (["send", "/dev/null", "{dir}/end.rec"], 2, "end.rec: an END record is not sent"),
        (["send", "/dev/null", "{dir}/plain.txt"], 1, "to send its bytes as a text record, "
                                                      "give --text NAME {dir}/plain.txt"),
        (["send", "/dev/null", "--text", "T", "{dir}/missing"], 1, "cannot read {dir}/missing"),
        (["receive", "/dev/null", "--dir", "{dir}/plain.txt"], 1, "it is not a directory"),
        (["info", "{dir}/missing"], 1, "cannot read {dir}/missing"),
        (["frobnicate"], 2, "invalid choice"),
    ],
)
def test_bad_input_gets_the_tools_message_and_exit_status(cli, files, arguments, expect,
                                                          message) -> None:
    done = cli(*(a.format(dir=files) for a in arguments), expect=expect)
    assert done.stderr.startswith("velmo: ")
    assert message.format(dir=files) in done.stderr
