# SPDX-License-Identifier: MIT
"""velmo.aio against the velmo tool's virtual devices: several devices served
at once from one event loop, progress as a callback and as an async
iterator, and cancelling a transfer midway against a device that takes
bytes at the line's speed."""

from __future__ import annotations

import asyncio
import time
from typing import List, Tuple

import pytest

import velmo
import velmo.aio
from velmo import Record, Status

pytest_asyncio = pytest.importorskip(
    "pytest_asyncio", reason="the asyncio tests need pytest-asyncio "
    "(apt-get install python3-pytest-asyncio)")
pytestmark = pytest.mark.asyncio

PATIENT = 2.0
SHORTEST = 0.1
# Every wait for a transfer is bounded by this.
BOUND = 30.0
# At 9600 baud a byte takes 1.146 ms: this many take about 2 s, so that a
# transfer is well under way when it is stopped.
LONG_TEXT = b"x" * 2000


async def test_two_devices_are_served_at_once_from_one_loop(start_device) -> None:
    devices = [start_device("--pace"), start_device("--pace")]
    steps: List[Tuple[int, int]] = []

    async def exchange(index: int) -> List[Record]:
        record = Record.text(f"REC{index}", bytes([65 + index]) * 200)
        async with velmo.aio.open(devices[index].path, timeout=PATIENT) as line:
            taken = await line.send(record, progress=lambda p: steps.append((index, p.done)))
            assert taken == [record]
        async with velmo.aio.open(devices[index].path, timeout=PATIENT) as line:
            return [r async for r in line.receive()]

    back = await asyncio.wait_for(asyncio.gather(exchange(0), exchange(1)), BOUND)
    assert [[(r.name, r.payload) for r in records] for records in back] == [
        [("REC0", b"A" * 200)], [("REC1", b"B" * 200)]]
    # Each device's progress came while the other's transfer was under way.
    order = [index for index, _ in steps]
    first_of_1, last_of_0 = order.index(1), len(order) - 1 - order[::-1].index(0)
    assert first_of_1 < last_of_0


async def test_progress_as_an_async_iterator_ends_with_the_line(device) -> None:
    async with velmo.aio.open(device.path, timeout=PATIENT) as line:
        updates = line.progress()
        await asyncio.wait_for(line.send([Record.text("HELLO", "x" * 40)]), BOUND)

    async def every_update() -> List[velmo.Progress]:
        return [p async for p in updates]

    # The iterator ends with the line; bounded, so that one that does not
    # fails the test in place of hanging it.
    seen = await asyncio.wait_for(every_update(), BOUND)
    payload = [p.done for p in seen if p.status == Status.SENDING_DATA]
    assert payload[:40] == list(range(1, 41))
    assert device.kept() == ["HELLO.txt"]


async def test_a_true_progress_result_stops_the_transfer(device) -> None:
    async with velmo.aio.open(device.path, timeout=PATIENT) as line:
        with pytest.raises(velmo.Interrupted):
            await asyncio.wait_for(
                line.send([Record.text("HELLO", LONG_TEXT)],
                          progress=lambda p: p.status == Status.SENDING_DATA and p.done > 10),
                BOUND)
    assert device.kept() == []


async def _cancelled_midway(start, transfer_of) -> float:
    """Starts a transfer, cancels it once its payload is moving; returns how
    long the cancelled task took to end."""
    moving = asyncio.Event()

    def progress(p: velmo.Progress) -> None:
        if p.status in (Status.SENDING_DATA, Status.RECEIVING_DATA) and p.done > 10:
            moving.set()

    task = asyncio.ensure_future(start(progress))
    await asyncio.wait_for(moving.wait(), BOUND)
    started = time.monotonic()
    task.cancel()
    done, _ = await asyncio.wait([task], timeout=BOUND)
    took = time.monotonic() - started
    assert task in done and task.cancelled()
    return took


@pytest.mark.parametrize("direction", ["send", "receive"])
async def test_cancelling_stops_the_transfer_at_once_and_keeps_nothing(
        start_device, tmp_path, direction) -> None:
    received = tmp_path / "received"
    received.mkdir()
    device = start_device("--pace")
    if direction == "receive":
        with velmo.Line(device.path, timeout=PATIENT) as line:
            line.send([Record.text("BIG", LONG_TEXT)])

    async with velmo.aio.open(device.path, timeout=SHORTEST) as line:

        async def send(progress) -> None:
            await line.send(Record.text("HELLO", LONG_TEXT), progress=progress)

        async def receive(progress) -> None:
            async for record in line.receive(progress=progress):
                velmo.write_record_file(received, record)

        took = await _cancelled_midway(send if direction == "send" else receive,
                                       direction)
    assert took < 0.3
    assert list(received.iterdir()) == []
    assert device.kept() == ([] if direction == "send" else ["BIG.txt"])
    # The port was given back.
    velmo.Line(device.path, timeout=SHORTEST).close()


async def test_opening_fails_as_the_line_does(device, tmp_path) -> None:
    with pytest.raises(velmo.Refused, match="time-out"):
        async with velmo.aio.open(device.path, timeout=30):
            pass
    with pytest.raises(velmo.DeviceGone):
        async with velmo.aio.open(tmp_path / "missing"):
            pass
    async with velmo.aio.open(device.path, timeout=PATIENT):
        with pytest.raises(velmo.Busy):
            async with velmo.aio.open(device.path, timeout=PATIENT):
                pass
