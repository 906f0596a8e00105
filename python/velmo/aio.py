# SPDX-License-Identifier: MIT
"""The serial line from asyncio: the same exchanges as velmo.Line, awaited.

    import asyncio, velmo, velmo.aio

    async def main() -> None:
        async with velmo.aio.open("/dev/ttyUSB0", timeout=1.0) as line:
            await line.send(velmo.Record.text("HELLO", "Hello"))
            async for record in line.receive():
                print(record.shown_name, record.value)

    asyncio.run(main())

Each transfer runs in a worker thread (the loop's default executor), so
that the event loop is never blocked by one: a program serves several
devices at once from one loop, each on a line of its own. One transfer runs
on a line at a time; a second waits for the first.

Cancelling the task of a transfer (task.cancel(), asyncio.wait_for(),
asyncio.timeout()) stops it at its next byte, as a true result of a
progress callback does: the device gets no more of the record and keeps
none of it, a record that was coming is not handed on, and
asyncio.CancelledError is raised once the worker thread has let go of the
line. While the device sends nothing, the next byte is at most the line's
time-out away.

Progress comes either to a callback (`progress=`, called on the loop's
thread after each byte; a true result stops the transfer, which raises
velmo.Interrupted) or from `line.progress()`, an async iterator over the
progress of every transfer on the line until it is closed.
"""

from __future__ import annotations

import asyncio
import contextlib
import functools
import os
from typing import (
    AsyncIterator,
    Callable,
    Iterable,
    List,
    Optional,
    Set,
    TypeVar,
    Union,
)

from .line import ConfirmCallback, Line, Progress, ProgressCallback
from .records import Record

T = TypeVar("T")

Records = Union[Record, Iterable[Record]]


class ProgressStream:
    """The progress of every transfer on one line, from the moment it is
    made until the line is closed, as an async iterator."""

    def __init__(self, watchers: "Set[asyncio.Queue[Optional[Progress]]]") -> None:
        self._queue: "asyncio.Queue[Optional[Progress]]" = asyncio.Queue()
        self._watchers = watchers
        watchers.add(self._queue)

    def __aiter__(self) -> "ProgressStream":
        return self

    async def __anext__(self) -> Progress:
        progress = await self._queue.get()
        if progress is None:
            self._watchers.discard(self._queue)
            raise StopAsyncIteration
        return progress


class AsyncLine:
    """An open line for asyncio; velmo.aio.open() makes one. `line` is the
    synchronous velmo.Line beneath, whose transfers run in a worker thread."""

    def __init__(self, line: Line, loop: asyncio.AbstractEventLoop) -> None:
        self.line = line
        self._loop = loop
        self._one_at_a_time = asyncio.Lock()
        self._watchers: "Set[asyncio.Queue[Optional[Progress]]]" = set()

    def __repr__(self) -> str:
        return f"<velmo.aio.AsyncLine {self.line.path!r}>"

    @property
    def path(self) -> str:
        """The device's path."""
        return self.line.path

    @property
    def timeout(self) -> Optional[float]:
        """How long a read waits for the device's next byte, in seconds (None: without limit)."""
        return self.line.timeout

    async def send(
        self,
        *records: Records,
        progress: Optional[ProgressCallback] = None,
        confirm: Optional[ConfirmCallback] = None,
        interactive: Optional[bool] = None,
    ) -> List[Record]:
        """Opens an exchange, sends the records (given one by one, in lists,
        or both) and closes it with END, as velmo.Line.send() does; returns
        the records the device took. `confirm` is called in the worker
        thread, and must answer at once."""
        flat: List[Record] = []
        for item in records:
            flat.extend([item] if isinstance(item, Record) else item)
        return await self._run(functools.partial(
            self.line.send, flat, progress=self._relay(progress), confirm=confirm,
            interactive=interactive))

    async def receive(
        self, *, progress: Optional[ProgressCallback] = None
    ) -> AsyncIterator[Record]:
        """Opens an exchange as the receiving side and yields each record the
        device sends, until its END record, as velmo.Line.receive() does."""
        relay = self._relay(progress)
        await self._run(self.line.handshake_receive)
        while True:
            record = await self._run(functools.partial(self.line.receive_record,
                                                       progress=relay))
            if record.is_end:
                return
            self.line.kept(record)
            yield record
            if record.is_request:
                return

    def progress(self) -> ProgressStream:
        """The progress of every transfer on this line from now until it is
        closed, as an async iterator."""
        return ProgressStream(self._watchers)

    def close(self) -> None:
        """Closes the line (velmo.aio.open() does on leaving its block); the
        progress iterators end."""
        self.line.close()
        for watcher in self._watchers:
            watcher.put_nowait(None)

    # ---- the worker thread -------------------------------------------------

    def _relay(self, callback: Optional[ProgressCallback]) -> ProgressCallback:
        """The progress callback for the worker thread: hands each step over
        to the loop's thread."""

        def tell(progress: Progress) -> None:
            for watcher in self._watchers:
                watcher.put_nowait(progress)
            if callback is not None and callback(progress):
                self.line._stop.set()

        def relay(progress: Progress) -> bool:
            self._loop.call_soon_threadsafe(tell, progress)
            return False

        return relay

    async def _run(self, call: Callable[[], T]) -> T:
        async with self._one_at_a_time:
            self.line._stop.clear()
            return await _in_worker(self._loop, call, self.line._stop.set)


async def _in_worker(loop: asyncio.AbstractEventLoop, call: Callable[[], T],
                     stop: Callable[[], None]) -> T:
    """`call` in a worker thread. Cancelled, it calls `stop` and waits for the
    worker to end before CancelledError goes on, so that nothing works on
    the line behind the caller's back."""
    work = loop.run_in_executor(None, call)
    try:
        return await asyncio.shield(work)
    except asyncio.CancelledError:
        stop()
        while not work.done():
            try:
                await asyncio.wait([work])
            except asyncio.CancelledError:
                continue
        if not work.cancelled():
            work.exception()  # the Interrupted of the stopped transfer: retrieved
        raise


@contextlib.asynccontextmanager
async def open(  # noqa: A001 - velmo.aio.open(), as velmo.Line() is opened
    path: Union[str, "os.PathLike[str]"], timeout: Optional[float] = 5.0
) -> AsyncIterator[AsyncLine]:
    """Opens and locks the line as velmo.Line(path, timeout) does, and closes
    it when the block is left. `timeout` is in seconds from 0.1 to 25.5,
    rounded up to tenths, or None to wait without limit."""
    loop = asyncio.get_running_loop()
    opened: List[Line] = []

    def open_line() -> Line:
        opened.append(Line(path, timeout))
        return opened[0]

    try:
        line = await _in_worker(loop, open_line, lambda: None)
    except asyncio.CancelledError:
        for line in opened:
            line.close()
        raise
    handle = AsyncLine(line, loop)
    try:
        yield handle
    finally:
        handle.close()


__all__ = ["AsyncLine", "ProgressStream", "open"]
