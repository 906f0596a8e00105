# SPDX-License-Identifier: MIT
"""The shared table of front-door cases (tests/cases/front_doors.json) against
the Python package: the API (velmo.Record, velmo.Line) and python3 -m velmo.

The devices are written from the line protocol's side
(tests/protocol_device/protocol_device.py), not from any door: they send a
record damaged as a row asks, answer a header block with 0x00, or stay
silent. The table is VELMO_CASES, the device VELMO_PROTOCOL_DEVICE; both
default to their places in the source tree.
"""

from __future__ import annotations

import importlib.util
import json
import os
import pathlib
import select
import subprocess
import sys
import threading
import types
import warnings
from typing import Any, Callable, Dict, Iterator, List

import pytest

import velmo
from velmo.records import check_sendable

SOURCE = pathlib.Path(__file__).resolve().parents[2]
CASES_PATH = pathlib.Path(os.environ.get("VELMO_CASES")
                          or SOURCE / "tests" / "cases" / "front_doors.json")
DEVICE_PATH = pathlib.Path(os.environ.get("VELMO_PROTOCOL_DEVICE")
                           or SOURCE / "tests" / "protocol_device" / "protocol_device.py")

CASES: Dict[str, Any] = json.loads(CASES_PATH.read_text())
SHORTEST = 0.1  # seconds: the time-out of a test that waits for one
PATIENT = 2.0  # seconds: a time-out no test waits for
DEVICE_WAIT = 5.0  # seconds a device waits for each byte of the host
HOLDER_SECONDS = 10.0


def _protocol_module() -> types.ModuleType:
    found = importlib.util.spec_from_file_location("protocol_device", DEVICE_PATH)
    assert found is not None and found.loader is not None, f"no protocol device at {DEVICE_PATH}"
    module = importlib.util.module_from_spec(found)
    sys.modules[found.name] = module  # its dataclasses look themselves up there
    found.loader.exec_module(module)
    return module


protocol = _protocol_module()


def rows(section: str) -> List[Any]:
    return [pytest.param(row, id=row["case"]) for row in CASES[section]]


def exit_of(failure_class: str) -> int:
    return {row["class"]: row["exit"] for row in CASES["outcomes"]}[failure_class]


# ---- records as a device sends them ---------------------------------------


def _damaging_module() -> types.ModuleType:
    path = CASES_PATH.parent / "damaging_device.py"
    found = importlib.util.spec_from_file_location("damaging_device", path)
    assert found is not None and found.loader is not None, f"no damaging device at {path}"
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


# The device of the table's verdicts, shared by every door's runner.
damaging = _damaging_module()
text_block = damaging.text_block
value_block = damaging.value_block
VALUE_42 = damaging.VALUE_42


class PlayingDevice:
    """The shared damaging device, sending one record as a row asks on a
    thread of its own."""

    def __init__(self, row: Dict[str, Any]) -> None:
        self.device = damaging.DamagingDevice(wait=DEVICE_WAIT)
        self.path = self.device.path
        self.payload = damaging.text_payload(row["size"])
        self.error: Exception | None = None
        self._thread = threading.Thread(
            target=self._play, args=(row["name"].encode(), row["size"], row["damage"]))
        self._thread.start()

    def _play(self, name: bytes, size: int, damage: str) -> None:
        try:
            self.device.send_damaged(name, size, damage)
        except Exception as error:  # raised by join()
            self.error = error

    def join(self) -> None:
        self._thread.join(DEVICE_WAIT * 3)
        assert not self._thread.is_alive(), "the device's session did not end"
        if self.error is not None:
            raise self.error

    def answer(self) -> Any:
        """The host's answer to the check byte, as the table names it."""
        given = self.device.answer_to_check_byte
        return damaging.ANSWER_NAMES.get(given, given)

    def close(self) -> None:
        self.device.close()


class AnsweringDevice(protocol.ProtocolDevice):  # type: ignore[misc,name-defined]
    """Takes the opening and a header block, and answers it with 0x00."""

    def receive_session(self) -> None:
        self.read_byte("the opening byte")
        self.write(bytes([protocol.DC3]))
        if self.read_byte("a start mark") != protocol.START:
            raise protocol.DeviceError("no start mark before a header block")
        first = self.read_bytes(9, "header")
        self.read_bytes(protocol.classify(first).block_length - 9, "header")
        self.write(bytes([protocol.NUL]))


@pytest.fixture
def devices() -> Iterator[Callable[..., Any]]:
    """Makes protocol devices of a class; each is closed after the test."""
    made: List[Any] = []

    def make(cls: Any = protocol.ProtocolDevice, *arguments: Any) -> Any:
        device = cls(*arguments) if arguments else cls(wait=DEVICE_WAIT)
        made.append(device)
        return device

    yield make
    for device in made:
        if device._thread is not None:
            device._thread.join(DEVICE_WAIT * 3)
        device.close()


def nothing_came(device: Any) -> bool:
    """Whether no byte of the host reached the device."""
    ready, _, _ = select.select([device.master], [], [], 0)
    return not ready


# ---- refusals --------------------------------------------------------------


def made(row: Dict[str, Any]) -> velmo.Record:
    if row["make"] == "text":
        return velmo.Record.text(row["name"], b"t" * row["size"])
    return velmo.Record.single_value(row["name"], float(row["value"]))


def command_line(row: Dict[str, Any], device: str, tmp_path: pathlib.Path) -> List[str]:
    if row["make"] == "text":
        text = tmp_path / "text"
        text.write_bytes(b"t" * row["size"])
        return ["send", device, "--text", row["name"], str(text), "-t", str(int(PATIENT * 10))]
    return ["send", device, "--value", f"{row['name']}={row['value']}", "-t",
            str(int(PATIENT * 10))]


@pytest.mark.parametrize("row", rows("refusals"))
def test_refusals_through_the_api(row: Dict[str, Any]) -> None:
    if row["message"] is None:
        check_sendable(made(row))
        return
    with pytest.raises(velmo.Refused) as raised:
        made(row)
    error = raised.value
    assert isinstance(error, ValueError)
    assert row["message"] in str(error)
    assert (error.failure_class, error.exit_code) == ("refused", exit_of("refused"))


@pytest.mark.parametrize("row", rows("refusals"))
def test_refusals_through_the_command_line(row, devices, cli, tmp_path) -> None:
    device = devices()
    if row["message"] is None:
        # Accepted: it goes out whole, and the device takes it intact.
        device.start_receiving()
        cli(*command_line(row, device.path, tmp_path))
        ((block, payload, intact),) = device.join()
        assert intact and block[10:10 + len(row["name"])] == row["name"].encode()
        assert len(payload) == (row["size"] if row["make"] == "text" else 14)
        return
    done = cli(*command_line(row, device.path, tmp_path), expect=exit_of("refused"))
    assert done.stderr.startswith("velmo: ") and row["message"] in done.stderr
    assert nothing_came(device)


# ---- shown names and file names --------------------------------------------


@pytest.mark.parametrize("row", rows("shown_names"))
def test_shown_names(row, cli, tmp_path) -> None:
    name = bytes.fromhex(row["name_hex"])
    assert velmo.shown_name(name) == row["shown"]
    # A record file of that name, as a device's block has it, in the
    # command line's words.
    record = tmp_path / "record"
    record.write_bytes(text_block(name, 3) + b"abc")
    assert velmo.read_record_file(record).shown_name == row["shown"]
    assert f"{record}: {row['shown']} (TXT/PG, 3 bytes)" in cli("info", str(record)).stdout


@pytest.mark.parametrize("row", rows("file_names"))
def test_file_names(row, devices, cli, tmp_path) -> None:
    name = row["name"].encode("latin-1")
    if row["kind"] == "text":
        record, sent = velmo.Record.text(row["name"], b"x"), (text_block(name, 5), b"hello")
    else:
        record, sent = velmo.Record.single_value(row["name"], 1), (value_block(name), VALUE_42)
    assert record.file_name == row["file"]
    # Received from a device and written by python3 -m velmo.
    device = devices()
    device.start_sending([sent], interactive=row["kind"] == "value")
    cli("receive", device.path, "--dir", str(tmp_path / "in"), "-t", str(int(PATIENT * 10)))
    device.join()
    assert [p.name for p in (tmp_path / "in").iterdir()] == [row["file"]]
    assert (tmp_path / "in" / row["file"]).read_bytes() == sent[0] + sent[1]


# ---- verdicts --------------------------------------------------------------


def damaged_record_sent(row: Dict[str, Any], devices: Callable[..., Any]) -> Any:
    return devices(PlayingDevice, row)


def verdict_timeout(row: Dict[str, Any]) -> float:
    # A check byte that never comes is waited for with the shortest time-out.
    return SHORTEST if row["damage"] == "no_check_byte" else PATIENT


@pytest.mark.parametrize("row", rows("verdicts"))
def test_verdicts_through_the_api(row, devices) -> None:
    device = damaged_record_sent(row, devices)
    with velmo.Line(device.path, timeout=verdict_timeout(row)) as line:
        if row["kept"]:
            with warnings.catch_warnings(record=True) as issued:
                warnings.simplefilter("always", velmo.VelmoWarning)
                (record,) = list(line.receive())
            assert [str(w.message) for w in issued] == ([record.warning] if row["warning"]
                                                        else [])
            assert (record.name, record.payload, record.check) == (
                row["name"], device.payload, row["check"])
            if row["warning"]:
                assert row["warning"] in record.warning
            else:
                assert record.warning == ""
        else:
            with pytest.raises(velmo.DamagedRecord) as raised:
                list(line.receive())
            error = raised.value
            assert row["message"] in error.message
            assert (error.check, error.failure_class, error.exit_code, error.record) == (
                row["check"], row["exit_class"], exit_of(row["exit_class"]), row["name"])
    device.join()
    # A record refused is answered '+': the device learns of it.
    assert device.answer() == row["answer"]


@pytest.mark.parametrize("row", rows("verdicts"))
def test_verdicts_when_strict(row, devices, cli, tmp_path) -> None:
    device = damaged_record_sent(row, devices)
    into = tmp_path / "in"
    cli("receive", device.path, "--dir", str(into), "--strict",
        "-t", str(int(verdict_timeout(row) * 10)), expect=exit_of(row["strict_exit_class"]))
    device.join()
    # Strict or not, what may be kept is kept.
    assert (into / f"{row['name']}.txt").exists() == row["kept"]


@pytest.mark.parametrize("row", rows("verdicts"))
def test_verdicts_through_the_command_line(row, devices, cli, tmp_path) -> None:
    device = damaged_record_sent(row, devices)
    into = tmp_path / "in"
    done = cli("receive", device.path, "--dir", str(into),
               "-t", str(int(verdict_timeout(row) * 10)), expect=exit_of(row["exit_class"]))
    device.join()
    assert device.answer() == row["answer"]
    kept = sorted(p.name for p in into.iterdir())
    if row["kept"]:
        assert kept == [f"{row['name']}.txt"]
        written = (into / kept[0]).read_bytes()
        assert written.endswith(device.payload) and len(written) == 49 + row["size"]
    else:
        assert kept == []
    if row["message"] is not None:
        assert f"velmo: {row['message']}" in done.stderr
    if row["warning"] is not None:
        assert f"velmo: warning: {row['warning']}" in done.stderr
    else:
        assert "warning" not in done.stderr


# ---- the device's answers to a record sent ----------------------------------


def answering_device(row: Dict[str, Any], devices: Callable[..., Any]) -> Any:
    if row["answer"] == "silence":
        return devices()  # never reads, never answers
    device = devices(AnsweringDevice)
    device.start_receiving()
    return device


def answer_timeout(row: Dict[str, Any]) -> float:
    return SHORTEST if row["answer"] == "silence" else PATIENT


@pytest.mark.parametrize("row", rows("send_answers"))
def test_send_answers_through_the_api(row, devices) -> None:
    device = answering_device(row, devices)
    with velmo.Line(device.path, timeout=answer_timeout(row)) as line:
        with pytest.raises(velmo.error_class(row["exit_class"])) as raised:
            line.send([velmo.Record.text(row["name"], b"s" * row["size"])])
    error = raised.value
    assert row["message"] in error.message
    assert (error.failure_class, error.exit_code) == (row["exit_class"],
                                                      exit_of(row["exit_class"]))
    if row["exit_class"] == "no-answer":
        assert isinstance(error, TimeoutError)


@pytest.mark.parametrize("row", rows("send_answers"))
def test_send_answers_through_the_command_line(row, devices, cli, tmp_path) -> None:
    device = answering_device(row, devices)
    text = tmp_path / "text"
    text.write_bytes(b"s" * row["size"])
    done = cli("send", device.path, "--text", row["name"], str(text),
               "-t", str(int(answer_timeout(row) * 10)), expect=exit_of(row["exit_class"]))
    assert f"velmo: {row['message']}" in done.stderr


# ---- outcomes --------------------------------------------------------------


@pytest.mark.parametrize("row", [pytest.param(r, id=r["class"]) for r in CASES["outcomes"]])
def test_outcomes(row) -> None:
    assert velmo.outcomes()[row["class"]] == row["exit"]
    if row["class"] != "ok":
        error = velmo.error_class(row["class"])("words")
        assert (error.failure_class, error.exit_code) == (row["class"], row["exit"])


def test_every_class_of_the_core_is_in_the_table() -> None:
    assert velmo.outcomes() == {row["class"]: row["exit"] for row in CASES["outcomes"]}


# ---- the lock --------------------------------------------------------------

HOLDER = """
import sys
from velmo import _library
problem = _library.Problem()
lock = _library.core().velmocore_lock(sys.argv[1].encode(), problem)
print(lock if lock >= 0 else problem.message.decode(), flush=True)
sys.stdin.read()
"""


class Holder:
    """A process that holds a port's lock until it is told to end."""

    def __init__(self, path: str) -> None:
        self.process = subprocess.Popen(
            [sys.executable, "-c", HOLDER, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            text=True, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
        assert self.process.stdout is not None
        ready, _, _ = select.select([self.process.stdout], [], [], HOLDER_SECONDS)
        answer = self.process.stdout.readline().strip() if ready else "no answer"
        if not answer.isdigit():
            self.end()
            raise AssertionError(f"the holder did not take the lock: {answer}")

    def end(self) -> None:
        assert self.process.stdin is not None
        self.process.stdin.close()
        try:
            self.process.wait(HOLDER_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(HOLDER_SECONDS)
        if self.process.stdout is not None:
            self.process.stdout.close()


def test_a_port_another_process_holds_is_busy(devices, cli) -> None:
    row = CASES["lock"]
    device = devices()
    holder = Holder(device.path)
    try:
        with pytest.raises(velmo.error_class(row["exit_class"])) as raised:
            velmo.Line(device.path, timeout=SHORTEST)
        error = raised.value
        assert row["message"] in error.message
        assert f"process {holder.process.pid}" in error.message
        assert isinstance(error, OSError)
        assert (error.failure_class, error.exit_code) == (row["exit_class"],
                                                          exit_of(row["exit_class"]))
        done = cli("send", device.path, "--value", "X=1", expect=exit_of(row["exit_class"]))
        assert row["message"] in done.stderr and done.stderr.startswith("velmo: ")
        assert nothing_came(device)
    finally:
        holder.end()
    # Given back, the port opens again.
    velmo.Line(device.path, timeout=SHORTEST).close()

