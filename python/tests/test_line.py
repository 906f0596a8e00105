# SPDX-License-Identifier: MIT
"""Line against the velmo tool's virtual device on a real pseudo-terminal:
exchanges both ways, progress and cancelling, the peer's refusals, the
replace question, silence, the port's lock and bad arguments."""

from __future__ import annotations

import errno
import os
import time

import pytest

import velmo
from velmo import Datatype, Format, Record, Status

PATIENT = 2.0  # seconds a read waits for the device's next byte
SHORTEST = 0.1


def send(device, records, **options):
    with velmo.Line(device.path, timeout=PATIENT) as line:
        return line.send(records, **options)


def receive(device, **options):
    with velmo.Line(device.path, timeout=PATIENT) as line:
        return list(line.receive(**options))


def test_records_sent_come_back_alike(device) -> None:
    sent = [Record.text("HELLO", "Hello, world"), Record.text("EMPTY", b"")]
    assert send(device, sent) == sent
    assert device.kept() == ["EMPTY.txt", "HELLO.txt"]
    back = receive(device)
    assert [(r.name, r.format, r.datatype, r.payload) for r in back] == [
        (r.name, r.format, r.datatype, r.payload) for r in sorted(sent, key=lambda r: r.name)
    ]
    assert all(r.header for r in back)
    assert [r.check for r in back] == ["none", "ok"]


def test_a_single_value_travels_in_interactive_mode(device) -> None:
    send(device, [Record.single_value("X", 42)])
    (back,) = receive(device)
    assert (back.name, back.kind, back.interactive, back.value) == ("X", "VAL/VM", True, 42.0)


def test_progress_follows_every_byte(device) -> None:
    seen = []
    send(device, [Record.text("HELLO", "x" * 40)], progress=seen.append)
    header = [p for p in seen if p.status == Status.SENDING_HEADER and p.name == "HELLO"]
    payload = [p for p in seen if p.status == Status.SENDING_DATA]
    assert [p.done for p in header][:49] == list(range(1, 50))
    assert {p.total for p in header} == {49}
    assert [p.done for p in payload][:40] == list(range(1, 41))
    assert {p.total for p in payload} == {40}

    received = []
    receive(device, progress=received.append)
    phases = {p.status for p in received}
    assert phases == {Status.RECEIVING_HEADER, Status.RECEIVING_DATA}
    assert any(p.total is None for p in received if p.status == Status.RECEIVING_HEADER)
    assert max(p.done for p in received if p.status == Status.RECEIVING_DATA) == 40


def test_a_true_progress_result_stops_the_transfer(device) -> None:
    with pytest.raises(velmo.Interrupted) as raised:
        send(device, [Record.text("HELLO", "x" * 40)],
             progress=lambda p: p.status == Status.SENDING_DATA and p.done == 10)
    error = raised.value
    assert (error.status, error.record, error.failure_class, error.exit_code) == (
        Status.CANCELLED, "HELLO", "interrupted", 130)
    assert str(error) == "interrupted: 'HELLO' was not sent completely"


def test_an_exception_in_a_callback_stops_the_transfer_and_comes_through(device) -> None:
    calls = []

    def failing(progress) -> None:
        calls.append(progress)
        raise RuntimeError("stop here")

    with pytest.raises(RuntimeError, match="stop here"):
        send(device, [Record.text("HELLO", "x" * 40)], progress=failing)
    assert len(calls) == 1
    assert device.kept() == []


@pytest.mark.parametrize(
    "fault, status",
    [
        ("--refuse", Status.REFUSED),
        ("--memory-full", Status.NO_MEMORY),
        ("--error", Status.DATA_ERROR),
        ("--unexpected", Status.PROTOCOL_ERROR),
        ("--bad-check", Status.DATA_ERROR),
    ],
)
def test_the_peers_refusals_raise_with_their_status(start_device, fault, status) -> None:
    device = start_device(fault)
    with pytest.raises(velmo.Failed) as raised:
        send(device, [Record.text("HELLO", "Hello")])
    error = raised.value
    assert (error.status, error.record, error.exit_code) == (status, "HELLO", 1)
    assert error.message.startswith(f"sending 'HELLO': {status.message}")


@pytest.mark.parametrize("replace, kept_payload", [(True, b"new"), (False, b"old")])
def test_the_replace_question_goes_to_confirm(start_device, replace, kept_payload) -> None:
    device = start_device("--ask")
    send(device, [Record.text("HELLO", "old")])
    asked = []

    def confirm(name: str) -> bool:
        asked.append(name)
        return replace

    taken = send(device, [Record.text("HELLO", "new"), Record.text("OTHER", "o")], confirm=confirm)
    assert asked == ["HELLO"]
    assert [r.name for r in taken] == (["HELLO", "OTHER"] if replace else ["OTHER"])
    back = {r.name: r.payload for r in receive(device)}
    assert back == {"HELLO": kept_payload, "OTHER": b"o"}


def test_a_silent_peer_is_no_answer_within_the_time_out(start_device) -> None:
    device = start_device("--silent-after", "0")
    started = time.monotonic()
    with velmo.Line(device.path, timeout=SHORTEST) as line, pytest.raises(TimeoutError) as raised:
        line.send([Record.text("HELLO", "Hello")])
    error = raised.value
    assert isinstance(error, velmo.NoAnswer)
    assert (error.status, error.failure_class, error.exit_code) == (Status.IO_ERROR,
                                                                    "no-answer", 3)
    assert error.message.startswith("no answer from the device within 0.1 s: ")
    assert time.monotonic() - started < 5


@pytest.mark.parametrize(
    "record, message",
    [
        # A kind whose block libvelmo cannot build: it would go out as 0xFF bytes.
        (Record("SCREEN", Format.DC, payload=b"\0" * 3075), "goes out only with a header block of its own"),
        # Made by hand, past the checks of Record.text() and single_value().
        (Record("TOOLONGNAME", Format.TXT, Datatype.PG, b"x"), "1 to 8 characters"),
        # A payload whose digits say 255 tens and 10 units.
        (Record("X", Format.VAL, Datatype.VM, bytes.fromhex("00010001ffa00000000000000101"),
                interactive=True), "whole number from 0 to 2559, not 2560"),
        (Record.end(), "an END record is not sent"),
        (Record("N", 0), "no known kind"),
    ],
    ids=["no_block", "long_name", "too_large", "end", "no_kind"],
)
def test_every_record_is_checked_before_any_byte(device, record, message) -> None:
    records = [Record.text("FIRST", "1"), record]
    with pytest.raises(velmo.Refused, match=message):
        send(device, records)
    assert device.kept() == []


@pytest.mark.parametrize("timeout", [25.51, 25.6, 0.09, -0.1, 1000, 0, float("nan"),
                                     float("inf"), True, "1"])
def test_a_time_out_the_line_cannot_hold_is_refused(device, timeout) -> None:
    with pytest.raises(ValueError, match="time-out"):
        velmo.Line(device.path, timeout=timeout)


@pytest.mark.parametrize("seconds, waits", [(0.1, 0.1), (0.3, 0.3), (0.15, 0.2), (0.11, 0.2),
                                            (2, 2.0), (25.45, 25.5), (25.5, 25.5)])
def test_a_time_out_is_rounded_up_to_the_lines_tenths(device, seconds, waits) -> None:
    with velmo.Line(device.path, timeout=seconds) as line:
        assert line.timeout == waits


def test_the_line_waits_the_rounded_up_time_out(start_device) -> None:
    device = start_device("--silent-after", "0")
    with velmo.Line(device.path, timeout=0.11) as line, pytest.raises(velmo.NoAnswer) as raised:
        line.send([Record.text("HELLO", "Hello")])
    assert raised.value.message.startswith("no answer from the device within 0.2 s: ")


def test_no_time_out_waits_without_limit(device) -> None:
    with velmo.Line(device.path, timeout=None) as line:
        assert line.send([Record.text("HELLO", "Hello")])
    assert device.kept() == ["HELLO.txt"]


def test_opening_what_is_no_line_raises_oserror(tmp_path) -> None:
    with pytest.raises(velmo.DeviceGone) as missing:
        velmo.Line(tmp_path / "missing")
    assert isinstance(missing.value, OSError) and missing.value.errno == errno.ENOENT
    assert missing.value.exit_code == 4
    plain = tmp_path / "plain"
    plain.write_bytes(b"")
    with pytest.raises(velmo.NotSerial) as not_serial:
        velmo.Line(plain)
    assert isinstance(not_serial.value, OSError) and not_serial.value.exit_code == 7


def test_an_open_line_holds_the_port_until_it_is_closed(device) -> None:
    with velmo.Line(device.path, timeout=PATIENT):
        with pytest.raises(velmo.Busy) as raised:
            velmo.Line(device.path, timeout=PATIENT)
        assert f"held by process {os.getpid()}" in raised.value.message
        assert raised.value.errno == errno.EBUSY
    with velmo.Line(device.path, timeout=PATIENT) as again:
        assert again.is_open


def test_a_closed_line_refuses_work(device) -> None:
    line = velmo.Line(device.path, timeout=PATIENT)
    line.close()
    line.close()
    with pytest.raises(ValueError, match="closed"):
        line.handshake_send()
