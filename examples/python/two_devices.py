# SPDX-License-Identifier: MIT
"""Two devices served at once from one event loop: the same record goes to
each, then each sends back what it holds, with a progress line per device.

    python3 two_devices.py DEVICE DEVICE

Try it with the velmo tool's virtual devices: `velmo peer --count 2` prints
the two paths to give.
"""

from __future__ import annotations

import asyncio
import sys
from typing import List

import velmo
import velmo.aio


async def serve(path: str, record: velmo.Record) -> List[velmo.Record]:
    """Sends `record` to the device at `path`, then receives what it holds."""

    told: List[str] = []

    def show(progress: velmo.Progress) -> None:
        done = progress.status == velmo.Status.SENDING_DATA and progress.done == progress.total
        if done and progress.name not in told:
            told.append(progress.name)
            print(f"{path}: sent {progress.done} bytes of {velmo.visible(progress.name)}")

    async with velmo.aio.open(path, timeout=2.0) as line:
        await line.send(record, progress=show)
    async with velmo.aio.open(path, timeout=2.0) as line:
        return [received async for received in line.receive()]


async def main(paths: List[str]) -> int:
    record = velmo.Record.text("HELLO", "Hello from one event loop")
    try:
        held = await asyncio.gather(*(serve(path, record) for path in paths))
    except velmo.VelmoError as error:
        print(f"two_devices: {error}", file=sys.stderr)
        return error.exit_code
    for path, records in zip(paths, held):
        names = ", ".join(r.shown_name for r in records) or "nothing"
        print(f"{path} holds {names}")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: python3 two_devices.py DEVICE DEVICE")
    sys.exit(asyncio.run(main(sys.argv[1:])))
