"""The serial line: open it, open an exchange, send and receive records."""

from __future__ import annotations

import ctypes
import os
from dataclasses import dataclass
from typing import Callable, Iterable, Iterator, Optional, Union

from . import _library
from ._library import StatusCallback
from .constants import Status
from .errors import VelmoError
from .records import ENCODING, Record, c_record, from_c, header_block


@dataclass(frozen=True)
class Progress:
    """How far a transfer is, as the progress callback sees it after each byte.

    `status` is the phase (SENDING_HEADER, SENDING_DATA, RECEIVING_HEADER,
    RECEIVING_DATA); `done` of `total` bytes of that block have passed.
    `total` is None while a received header block is not yet classified;
    `name` is the record's, as far as it is known.
    """

    status: Status
    name: str
    done: int
    total: Optional[int]


ProgressCallback = Callable[[Progress], object]
"""Called after each byte; a true result cancels the transfer."""

ConfirmCallback = Callable[[str], bool]
"""Called when the peer asks whether to replace the record of this name: True replaces it."""

# While a received header block is not classified, the library reports this length.
_UNCLASSIFIED_LENGTH = 100
_PHASES = (
    Status.SENDING_HEADER,
    Status.SENDING_DATA,
    Status.RECEIVING_HEADER,
    Status.RECEIVING_DATA,
)
_MAX_TENTHS = 255


def _tenths(timeout: float) -> int:
    tenths = round(timeout * 10)
    if abs(tenths - timeout * 10) > 1e-6:
        raise ValueError(f"time-out {timeout} s is not a whole number of tenths of a second")
    if not 0 <= tenths <= _MAX_TENTHS:
        raise ValueError(f"time-out {timeout} s is outside 0 to 25.5 s")
    return tenths


class _Callbacks:
    """The C status callback of one transfer call, over the Python callables.

    An exception raised by a callable (KeyboardInterrupt too) is kept, the
    transfer is stopped at the next byte, and the exception is raised again
    once the library has returned; it never passes through the C library.
    """

    def __init__(self, progress: Optional[ProgressCallback], confirm: Optional[ConfirmCallback]):
        self._progress = progress
        self._confirm = confirm
        self.error: Optional[BaseException] = None
        self.declined = False
        self.c_function = StatusCallback(self._call)

    def _call(self, pointer: "ctypes._Pointer[_library.VelmoData]") -> int:
        d = pointer.contents
        asking = d.status == Status.CONFIRM
        if self.error is not None:
            return 0 if asking else 1
        try:
            if asking:
                confirmed = self._confirm is not None and bool(self._confirm(_name(d)))
                self.declined = not confirmed
                return 1 if confirmed else 0
            if self._progress is not None and d.status in _PHASES:
                return 1 if self._progress(_progress(d)) else 0
            return 0
        except BaseException as error:  # noqa: B902 - rethrown after the C call
            self.error = error
            return 0 if asking else 1

    def rethrow(self) -> None:
        if self.error is not None:
            error, self.error = self.error, None
            raise error


def _name(d: _library.VelmoData) -> str:
    return ctypes.string_at(d.name).decode(ENCODING) if d.name else ""


def _progress(d: _library.VelmoData) -> Progress:
    status = Status(d.status)
    if status in (Status.SENDING_HEADER, Status.RECEIVING_HEADER):
        total: Optional[int] = None if d.hlength == _UNCLASSIFIED_LENGTH else d.hlength
    else:
        total = d.length
    done = max(0, d.transmitted + 1)
    return Progress(status, _name(d), done if total is None else min(done, total), total)


class Line:
    """An open serial line (or the pseudo-terminal of a virtual device).

    Use it as a context manager, so that it is closed::

        with velmo.Line("/dev/ttyUSB0", timeout=1.0) as line:
            line.send([velmo.Record.text("HELLO", "Hello")])

    `timeout` is how long a read waits for the peer's next byte, in seconds,
    in tenths from 0.1 to 25.5; 0 waits for ever. Opening raises OSError
    (FileNotFoundError, PermissionError, ...) when the device cannot be
    opened or is not a terminal, ValueError for a time-out the line cannot
    hold.
    """

    def __init__(self, path: Union[str, "os.PathLike[str]"], timeout: float = 5.0) -> None:
        tenths = _tenths(timeout)
        library = _library.library()
        self.path = os.fspath(path)
        self.timeout = timeout
        self.interactive = False
        ctypes.set_errno(0)
        self._fd = library.velmo_open(os.fsencode(self.path), tenths)
        if self._fd < 0:
            number = ctypes.get_errno()
            raise OSError(number, os.strerror(number), self.path)

    def __enter__(self) -> "Line":
        return self

    def __exit__(self, *_: object) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "open" if self.is_open else "closed"
        return f"<velmo.Line {self.path!r} {state}>"

    @property
    def is_open(self) -> bool:
        """Whether the line still holds its descriptor."""
        return getattr(self, "_fd", -1) >= 0

    def fileno(self) -> int:
        """The line's file descriptor."""
        self._check_open()
        return self._fd

    def close(self) -> None:
        """Closes the line; closing it again does nothing."""
        if self.is_open:
            fd, self._fd = self._fd, -1
            _library.library().velmo_close(fd)

    # ---- exchanges ------------------------------------------------------

    def send(
        self,
        records: Iterable[Record],
        *,
        progress: Optional[ProgressCallback] = None,
        confirm: Optional[ConfirmCallback] = None,
        interactive: Optional[bool] = None,
    ) -> list[Record]:
        """Opens an exchange, sends `records` and closes it with an END record.

        The exchange is interactive when any record is a single value, unless
        `interactive` says otherwise. Every record is checked before the
        first byte goes out. `progress` follows each byte; `confirm` answers
        the peer's question whether to replace a record it has (without it,
        the peer keeps its own). Returns the records the peer took (those it
        kept its own of are left out). Raises VelmoError on the first record
        that fails.
        """
        records = list(records)
        for record in records:
            header_block(record)
        if interactive is None:
            interactive = any(r.interactive for r in records)
        self.handshake_send(interactive)
        taken = [r for r in records if self.send_record(r, progress=progress, confirm=confirm)]
        self.send_record(Record.end(), progress=progress)
        return taken

    def receive(self, *, progress: Optional[ProgressCallback] = None) -> Iterator[Record]:
        """Opens an exchange as the receiving side and yields each record the
        peer sends, until its END record (which is not yielded). A request
        (REQ) is yielded too; the peer ends the exchange after it. Raises
        VelmoError when a record fails."""
        self.handshake_receive()
        while True:
            record = self.receive_record(progress=progress)
            if record.is_end:
                return
            yield record
            if record.is_request:
                return

    # ---- the steps of an exchange ----------------------------------------

    def handshake_send(self, interactive: bool = False) -> None:
        """Opens an exchange as the sending side (in interactive mode for single values)."""
        self._check_open()
        with c_record() as pointer:
            pointer.contents.interactive = 1 if interactive else 0
            if _library.library().velmo_handshake_send(self._fd, pointer) != 0:
                raise VelmoError(pointer.contents.status)
        self.interactive = interactive

    def handshake_receive(self) -> bool:
        """Opens an exchange as the receiving side; returns whether the peer
        opened it in interactive mode."""
        self._check_open()
        with c_record() as pointer:
            if _library.library().velmo_handshake_receive(self._fd, pointer) != 0:
                raise VelmoError(pointer.contents.status)
            self.interactive = pointer.contents.interactive == 1
        return self.interactive

    def send_record(
        self,
        record: Record,
        *,
        progress: Optional[ProgressCallback] = None,
        confirm: Optional[ConfirmCallback] = None,
    ) -> bool:
        """Sends one record in the open exchange. Returns False when the peer
        asked to replace its own record of that name and was told not to
        (it keeps its own); raises VelmoError when the record fails."""
        self._check_open()
        header_block(record)
        callbacks = _Callbacks(progress, confirm)
        with c_record(record) as pointer:
            pointer.contents.interactive = 1 if self.interactive else 0
            result = _library.library().velmo_send(self._fd, pointer, callbacks.c_function)
            status = pointer.contents.status
        callbacks.rethrow()
        if result == 0:
            return True
        if status == Status.CANCELLED and callbacks.declined:
            return False
        raise VelmoError(status, record=record.name)

    def receive_record(self, *, progress: Optional[ProgressCallback] = None) -> Record:
        """Receives one record in the open exchange (the END record too)."""
        self._check_open()
        callbacks = _Callbacks(progress, None)
        with c_record() as pointer:
            pointer.contents.interactive = 1 if self.interactive else 0
            result = _library.library().velmo_receive(self._fd, pointer, callbacks.c_function)
            status = pointer.contents.status
            record = from_c(pointer, self.interactive)
        callbacks.rethrow()
        if result != 0:
            raise VelmoError(status, record=record.name or None)
        return record

    def _check_open(self) -> None:
        if not self.is_open:
            raise ValueError("the line is closed")
