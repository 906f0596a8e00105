# SPDX-License-Identifier: MIT
"""The serial line: open and lock it, open an exchange, send and receive
records through the core's sender and receiver."""

from __future__ import annotations

import ctypes
import math
import os
import termios
import threading
import warnings
from dataclasses import dataclass
from typing import Callable, Iterable, Iterator, List, Optional, Union

from . import _library
from ._library import Problem, StatusCallback, Verdict
from .constants import Check, Status
from .errors import DamagedRecord, Refused, VelmoWarning, error_from, words
from .records import ENCODING, Record, c_record, check_sendable, from_c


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
"""Called after each byte; a true result stops the transfer (Interrupted)."""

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
# A read waits at most this many tenths of a second: the line's timer is a byte.
_MAX_TENTHS = 255
# Seconds that are a whole number of tenths may come out of a float a hair
# above it (0.3 * 10 is 3.0000000000000004): that is not rounded up.
_TENTH_SLACK = 1e-9


def _tenths(timeout: Optional[float]) -> int:
    """The line's time-out in tenths of a second, rounded up; 0 for None,
    which waits for ever."""
    if timeout is None:
        return 0
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise Refused(f"a time-out is a number of seconds or None, not {timeout!r}")
    if not 0.1 <= timeout <= _MAX_TENTHS / 10:
        raise Refused(f"a time-out is from 0.1 to {_MAX_TENTHS / 10} s, not {timeout} s "
                      "(None waits without limit)")
    return max(1, math.ceil(timeout * 10 - _TENTH_SLACK))


class _Callbacks:
    """The C status callback of one transfer call, over the Python callables.

    An exception raised by a callable (KeyboardInterrupt too) is kept, the
    transfer is stopped at the next byte, and the exception is raised again
    once the core has returned; it never passes through the C libraries.
    """

    def __init__(self, progress: Optional[ProgressCallback], confirm: Optional[ConfirmCallback],
                 stop: threading.Event) -> None:
        self._progress = progress
        self._confirm = confirm
        self._stop = stop
        self.error: Optional[BaseException] = None
        self.c_function = StatusCallback(self._call)

    def _call(self, pointer: "ctypes._Pointer[_library.VelmoData]") -> int:
        d = pointer.contents
        asking = d.status == Status.CONFIRM
        if self.error is not None or self._stop.is_set():
            return 0 if asking else 1
        try:
            if asking:
                return 1 if self._confirm is not None and self._confirm(_name(d)) else 0
            if self._progress is not None and d.status in _PHASES:
                return 1 if self._progress(_progress(d)) else 0
            return 0
        except BaseException as error:  # noqa: B902 - raised again after the C call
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
    """An open serial line (or the pseudo-terminal of a virtual device),
    locked for this process while it is open.

    Use it as a context manager, so that it is closed and its lock given back::

        with velmo.Line("/dev/ttyUSB0", timeout=1.0) as line:
            line.send([velmo.Record.text("HELLO", "Hello")])

    `timeout` is how long a read waits for the peer's next byte, in seconds
    from 0.1 to 25.5, or None to wait without limit (a silent device then
    makes a read wait for ever). The line counts in tenths of a second: a
    time-out between two is rounded up to the next (0.15 waits 0.2 s), and
    the attribute `timeout` holds what the line waits. Any other time-out
    is refused (Refused, a ValueError).

    Opening takes the port's lock, as the velmo tool does, so that two
    programs never talk on one line at once. It raises Busy naming the
    process that holds the port, DeviceGone when it is not there,
    PermissionDenied, NotSerial for a path that is no serial device (all of
    them OSErrors too).
    """

    def __init__(self, path: Union[str, "os.PathLike[str]"], timeout: Optional[float] = 5.0) -> None:
        self._fd = -1
        self._lock = -1
        self._sender: Optional[int] = None
        self._receiver: Optional[int] = None
        self._tenths = _tenths(timeout)
        # Set from another thread, it stops the transfer at its next byte.
        self._stop = threading.Event()
        self.path = os.fspath(path)
        self.timeout: Optional[float] = self._tenths / 10 if self._tenths else None
        self.interactive = False
        core = _library.core()
        encoded = os.fsencode(self.path)
        problem = Problem()
        lock = core.velmocore_lock(encoded, ctypes.byref(problem))
        if lock < 0:
            raise error_from(problem)
        self._lock = lock
        ctypes.set_errno(0)
        fd = _library.library().velmo_open(encoded, self._tenths)
        if fd < 0:
            number = ctypes.get_errno()
            self.close()
            how = f"{self.path} could not be opened: {os.strerror(number)}"
            core.velmocore_device_gone(ctypes.byref(problem), how.encode("utf-8", "replace"),
                                       None)
            problem.error_number = number
            raise error_from(problem)
        self._fd = fd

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
        """Closes the line and gives its lock back; closing it again does nothing."""
        # A line that never opened has nothing to give back (and may not
        # have found the libraries at all).
        sender, self._sender = getattr(self, "_sender", None), None
        if sender:
            _library.core().velmocore_sender_free(sender)
        receiver, self._receiver = getattr(self, "_receiver", None), None
        if receiver:
            _library.core().velmocore_receiver_free(receiver)
        if self.is_open:
            fd, self._fd = self._fd, -1
            _library.library().velmo_close(fd)
        lock, self._lock = getattr(self, "_lock", -1), -1
        if lock >= 0:
            _library.core().velmocore_unlock(lock)

    # ---- exchanges ------------------------------------------------------

    def send(
        self,
        records: Iterable[Record],
        *,
        progress: Optional[ProgressCallback] = None,
        confirm: Optional[ConfirmCallback] = None,
        interactive: Optional[bool] = None,
    ) -> List[Record]:
        """Opens an exchange, sends `records` and closes it with an END record.

        Before the first byte goes out, every record is checked: one the line
        cannot carry (a name, a text, a value; an END record, a record of no
        known kind) raises Refused, and so does one without a header block
        that libvelmo builds no block for. The exchange is interactive when
        any record is a single value, unless `interactive` says otherwise.
        `progress` follows each byte; `confirm` answers the peer's question
        whether to replace a record it has (without it, the peer keeps its
        own). Returns the records the peer took (those it kept its own of are
        left out). Raises a VelmoError on the first record that fails; a
        device that ends a record after its header block without taking its
        data fails it.
        """
        records = list(records)
        for record in records:
            check_sendable(record)
        if interactive is None:
            interactive = any(r.interactive or r.is_single_value for r in records)
        self.handshake_send(interactive)
        taken = [r for r in records if self.send_record(r, progress=progress, confirm=confirm)]
        self.send_end(progress=progress)
        return taken

    def receive(self, *, progress: Optional[ProgressCallback] = None) -> Iterator[Record]:
        """Opens an exchange as the receiving side and yields each record the
        peer sends, until its END record (which is not yielded). A request
        (REQ) is yielded too; the peer ends the exchange after it.

        Each record comes with the core's verdict on it (`check`). A damaged
        one (its check byte does not match, or never came) is not yielded:
        it is refused to the peer, which stops there, and DamagedRecord is
        raised. A record whose header block does not add up
        is yielded with its `warning` set, also issued as a VelmoWarning.
        Raises a VelmoError when no record comes (NoAnswer for a silent
        device, Failed for a byte out of place, ...)."""
        self.handshake_receive()
        while True:
            record = self.receive_record(progress=progress)
            if record.is_end:
                return
            self.kept(record)
            yield record
            if record.is_request:
                return

    # ---- the steps of an exchange ----------------------------------------

    def handshake_send(self, interactive: bool = False) -> None:
        """Opens an exchange as the sending side (in interactive mode for single values)."""
        problem = Problem()
        if _library.core().velmocore_send_opening(
                self._sending(), 1 if interactive else 0, ctypes.byref(problem)) != 0:
            raise error_from(problem)
        self.interactive = interactive

    def handshake_receive(self) -> bool:
        """Opens an exchange as the receiving side; returns whether the peer
        opened it in interactive mode (with NAK, as a device does, or ACK, as
        another host sending values does)."""
        problem = Problem()
        interactive = ctypes.c_int32(0)
        if _library.core().velmocore_receive_opening(
                self._receiving(), ctypes.byref(interactive), ctypes.byref(problem)) != 0:
            raise error_from(problem)
        self.interactive = interactive.value == 1
        return self.interactive

    def send_record(
        self,
        record: Record,
        *,
        progress: Optional[ProgressCallback] = None,
        confirm: Optional[ConfirmCallback] = None,
    ) -> bool:
        """Sends one record in the open exchange: a record with a header block
        of its own byte for byte as it is, one without with the block
        libvelmo builds. Returns False when the peer asked to replace its own
        record of that name and was told not to (it keeps its own); raises
        a VelmoError when the record fails or is refused."""
        check_sendable(record)
        callbacks = _Callbacks(progress, confirm, self._stop)
        kept_own = ctypes.c_int32(0)
        problem = Problem()
        with c_record(record) as pointer:
            result = _library.core().velmocore_send_record(
                self._sending(), pointer, callbacks.c_function, ctypes.byref(kept_own),
                ctypes.byref(problem))
        self._drop_unsent_if_stopped(result, problem, callbacks)
        callbacks.rethrow()
        if result != 0:
            raise error_from(problem, record=record.name)
        return kept_own.value == 0

    def send_end(self, *, progress: Optional[ProgressCallback] = None) -> None:
        """Sends the END record that closes the exchange."""
        callbacks = _Callbacks(progress, None, self._stop)
        problem = Problem()
        result = _library.core().velmocore_send_end(
            self._sending(), callbacks.c_function, ctypes.byref(problem))
        self._drop_unsent_if_stopped(result, problem, callbacks)
        callbacks.rethrow()
        if result != 0:
            raise error_from(problem)

    def receive_record(self, *, progress: Optional[ProgressCallback] = None) -> Record:
        """Receives one record in the open exchange (the END record too), with
        the core's verdict on it.

        A damaged record raises DamagedRecord: it was refused to the peer
        ('+' for its check byte), which stops sending there, so the exchange
        is over; a record that matches no kind
        raises Failed. A record kept with a header block that does not add
        up has `warning` set and is issued as a VelmoWarning too. Call
        kept() once the record is kept (written, handed on), so that a later
        failure can warn that it may be damaged."""
        callbacks = _Callbacks(progress, None, self._stop)
        verdict = Verdict()
        problem = Problem()
        with c_record() as pointer:
            result = _library.core().velmocore_receive_record(
                self._receiving(), pointer, callbacks.c_function, ctypes.byref(verdict),
                ctypes.byref(problem))
            self._drop_unsent_if_stopped(result, problem, callbacks)
            callbacks.rethrow()
            d = pointer.contents
            name = _name(d) if d.hlength > 0 else None
            if result != 0:
                raise error_from(problem, record=name)
            if not verdict.keep:
                damaged = verdict.check == Check.DAMAGED
                raise error_from(problem, record=name, cls=DamagedRecord if damaged else None)
            record = from_c(pointer, words(verdict.check_word), words(verdict.warning))
        if record.warning:
            warnings.warn(record.warning, VelmoWarning, stacklevel=2)
        return record

    def kept(self, record: Record) -> None:
        """Tells the receiver that `record` was kept (written, handed on)."""
        with c_record(record) as pointer:
            _library.core().velmocore_receiver_kept(self._receiving(), pointer)

    def _drop_unsent_if_stopped(self, result: int, problem: Problem,
                                callbacks: _Callbacks) -> None:
        """A transfer that was stopped stops at once: the bytes the line has
        not carried yet (the kernel holds what was written ahead of a slow
        line) are dropped rather than sent after it."""
        stopped = callbacks.error is not None or (
            result != 0 and problem.status == Status.CANCELLED)
        if stopped and self.is_open:
            try:
                termios.tcflush(self._fd, termios.TCOFLUSH)
            except termios.error:
                pass

    # ---- the core's ends of the line -------------------------------------

    def _sending(self) -> int:
        self._check_open()
        if not self._sender:
            self._sender = _library.core().velmocore_sender_new(
                self._fd, self._tenths, os.fsencode(self.path))
            if not self._sender:
                raise MemoryError("no memory for the line's sender")
        return self._sender

    def _receiving(self) -> int:
        self._check_open()
        if not self._receiver:
            self._receiver = _library.core().velmocore_receiver_new(
                self._fd, self._tenths, os.fsencode(self.path))
            if not self._receiver:
                raise MemoryError("no memory for the line's receiver")
        return self._receiver

    def _check_open(self) -> None:
        if not self.is_open:
            raise ValueError("the line is closed")


__all__ = ["ConfirmCallback", "Line", "Progress", "ProgressCallback"]
