"""Line against the velmo tool's virtual device on a real pseudo-terminal:
exchanges both ways, progress and cancelling, the peer's refusals, the
replace question, silence and bad arguments."""

from __future__ import annotations

import time

import pytest

import velmo
from velmo import Format, Record, Status, VelmoError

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


def test_a_true_progress_result_cancels(device) -> None:
    with pytest.raises(VelmoError) as raised:
        send(device, [Record.text("HELLO", "x" * 40)],
             progress=lambda p: p.status == Status.SENDING_DATA and p.done == 10)
    assert raised.value.status == Status.CANCELLED
    assert raised.value.record == "HELLO"
    assert str(raised.value) == Status.CANCELLED.message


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
    with pytest.raises(VelmoError) as raised:
        send(device, [Record.text("HELLO", "Hello")])
    assert (raised.value.status, raised.value.record) == (status, "HELLO")
    assert raised.value.message == status.message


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


def test_a_silent_peer_ends_in_an_io_error_within_the_time_out(start_device) -> None:
    device = start_device("--silent-after", "0")
    started = time.monotonic()
    with velmo.Line(device.path, timeout=SHORTEST) as line, pytest.raises(VelmoError) as raised:
        line.send([Record.text("HELLO", "Hello")])
    assert raised.value.status == Status.IO_ERROR
    assert time.monotonic() - started < 5


def test_a_record_the_library_cannot_build_fails_before_any_byte(device) -> None:
    screen = Record("SCREEN", Format.DC, payload=b"\0" * 3075)
    with pytest.raises(VelmoError) as raised:
        send(device, [Record.text("FIRST", "1"), screen])
    assert (raised.value.status, raised.value.record) == (Status.UNSUPPORTED, "SCREEN")
    assert device.kept() == []


@pytest.mark.parametrize("timeout", [25.6, -0.1, 0.15, 1000])
def test_a_time_out_the_line_cannot_hold_is_refused(device, timeout) -> None:
    with pytest.raises(ValueError):
        velmo.Line(device.path, timeout=timeout)


def test_opening_what_is_no_line_raises_oserror(tmp_path) -> None:
    with pytest.raises(FileNotFoundError):
        velmo.Line(tmp_path / "missing")
    plain = tmp_path / "plain"
    plain.write_bytes(b"")
    with pytest.raises(OSError):
        velmo.Line(plain)


def test_a_closed_line_refuses_work(device) -> None:
    line = velmo.Line(device.path, timeout=PATIENT)
    line.close()
    line.close()
    with pytest.raises(ValueError, match="closed"):
        line.handshake_send()
