# SPDX-License-Identifier: MIT
"""The exceptions of the binding: one per class of outcome of the core.

Every failure raises a VelmoError. Its subclass is the class of the outcome
(`failure_class`, the short name scripts read: "refused", "no-answer",
"busy", ...), which also gives the exit code the velmo tool ends with for it
(`exit_code`). The words (`message`, also str() of the exception) are the
core's. Where it fits, an exception is also the standard exception a Python
caller expects: a refusal is a ValueError, a silent device a TimeoutError,
a device that is gone, not allowed, busy or no serial port an OSError, with
`errno` set when the core names the errno value behind it.
"""

from __future__ import annotations

from typing import Dict, Optional, Type

from ._library import Problem
from .constants import FailureClass, Status


# typeshed types OSError.errno as int, though it is None where no errno
# value is known; the classes that are OSErrors too ignore that difference.


class VelmoError(Exception):
    """A record, a file or a transfer failed; the subclass says how.

    `outcome` is the class of the outcome (a FailureClass) and
    `failure_class` its short name; `exit_code` the velmo tool's exit code
    for it; `message` one line for people, in the core's words. `errno` is
    the errno value the core names (EEXIST for a record file that is already
    there, EACCES, EBUSY, ENOENT, ...), or None. `status` is the library's
    status code involved (a Status, 0 for none); `record` the name of the
    record concerned, when there is one. `warning` is a warning that came
    with the failure (a record received just before it may be damaged), or
    empty.
    """

    outcome: FailureClass = FailureClass.FAILED

    def __init__(
        self,
        message: str,
        *,
        exit_code: Optional[int] = None,
        errno: Optional[int] = None,
        status: "Status | int" = 0,
        record: Optional[str] = None,
        warning: str = "",
    ) -> None:
        super().__init__(message)
        self.message = message
        self.exit_code = self.outcome.exit_code if exit_code is None else exit_code
        self.errno = errno
        self.status = Status.of(int(status))
        self.record = record
        self.warning = warning

    @property
    def failure_class(self) -> str:
        """The short name of the class of the outcome ("failed", "refused", ...)."""
        return self.outcome.word

    def __str__(self) -> str:
        return self.message

    def __repr__(self) -> str:
        return (f"{type(self).__name__}({self.message!r}, failure_class={self.failure_class!r}, "
                f"exit_code={self.exit_code}, errno={self.errno}, record={self.record!r})")


class Failed(VelmoError):
    """A transfer or a file failed (the device refused a record, a file could
    not be read or written, ...)."""

    outcome = FailureClass.FAILED


class DamagedRecord(Failed):
    """A record came whose check byte does not match its payload, or whose
    check byte never came. It is not handed on; the exchange can go on with
    the next record. `check` is the verdict's word, "damaged"."""

    check = "damaged"


class Refused(VelmoError, ValueError):
    """The input cannot go on the line (a value out of range, a name or a text
    too long, an END record to send), refused before any byte went out."""

    outcome = FailureClass.REFUSED


class NoAnswer(VelmoError, TimeoutError):  # type: ignore[misc]
    """The device was silent for the line's time-out."""

    outcome = FailureClass.NO_ANSWER


class DeviceGone(VelmoError, OSError):  # type: ignore[misc]
    """The device is missing or went away (its node is not there or was
    removed, the line hung up)."""

    outcome = FailureClass.GONE


class PermissionDenied(VelmoError, PermissionError):  # type: ignore[misc]
    """The user may not open the device; the message says what to do about it."""

    outcome = FailureClass.PERMISSION


class Busy(VelmoError, OSError):  # type: ignore[misc]
    """Another process holds the port; the message names it."""

    outcome = FailureClass.BUSY


class NotSerial(VelmoError, OSError):  # type: ignore[misc]
    """The path is no serial device."""

    outcome = FailureClass.NOT_SERIAL


class CannotConnect(VelmoError, ConnectionError):  # type: ignore[misc]
    """A device on another machine cannot be reached."""

    outcome = FailureClass.CANNOT_CONNECT


class Dropped(VelmoError, ConnectionError):  # type: ignore[misc]
    """The connection to a device on another machine dropped."""

    outcome = FailureClass.DROPPED


class Interrupted(VelmoError):
    """The transfer was stopped: by Ctrl-C, or by the caller's progress callback."""

    outcome = FailureClass.INTERRUPTED


class Warned(VelmoError):
    """Asked to be strict: a record was kept with a warning (its header block
    does not add up); its file is written all the same."""

    outcome = FailureClass.WARNED


class VelmoWarning(UserWarning):
    """A record was kept, but something about it may be wrong (its header
    block does not add up to its check byte); the record's `warning` says
    the same."""


_BY_CLASS: Dict[FailureClass, Type[VelmoError]] = {
    cls.outcome: cls
    for cls in (Failed, Refused, NoAnswer, DeviceGone, PermissionDenied, Busy, NotSerial,
                CannotConnect, Dropped, Interrupted, Warned)
}


def error_class(failure_class: "FailureClass | int | str") -> Type[VelmoError]:
    """The exception raised for a class of outcome, given as a FailureClass,
    its number or its short name ("no-answer")."""
    if isinstance(failure_class, str):
        for outcome in FailureClass:
            if outcome.word == failure_class:
                return _BY_CLASS.get(outcome, Failed)
        raise KeyError(failure_class)
    try:
        return _BY_CLASS.get(FailureClass(failure_class), Failed)
    except ValueError:
        return Failed


def words(text: bytes) -> str:
    """Text the core wrote, as str."""
    return text.decode("utf-8", "replace")


def error_from(
    problem: Problem, record: Optional[str] = None, cls: Optional[Type[VelmoError]] = None
) -> VelmoError:
    """The exception for what the core put in `problem`."""
    kind = cls if cls is not None else error_class(problem.failure_class)
    return kind(
        words(problem.message),
        exit_code=problem.exit_code,
        errno=problem.error_number or None,
        status=problem.status,
        record=record,
        warning=words(problem.warning),
    )
