# SPDX-License-Identifier: MIT
"""The codes of velmo.h and velmo-core.h: status, format, datatype and the
classes of outcome.

The values are those of the C headers, which is what the libraries speak; a
test compares them with include/velmo.h and include/velmo-core.h. The words
for them (a status's message, a class's name and exit code) are not kept
here: they come from the core.
"""

from __future__ import annotations

import enum

from . import _library


class Status(enum.IntEnum):
    """A status code as the library leaves it in a record (VELMO_ST_...)."""

    NONE = 0
    HEADER_SENT = 1
    SENDING_HEADER = 2
    SENDING_DATA = 3
    HEADER_RECEIVED = 4
    RECEIVING_HEADER = 5
    RECEIVING_DATA = 6
    IO_ERROR = 7
    HANDSHAKE_FAILED = 8
    REFUSED = 9
    NO_MEMORY = 10
    DATA_ERROR = 11
    PROTOCOL_ERROR = 12
    UNSUPPORTED = 13
    CONFIRM = 14
    CANCELLED = 15
    DONE = 16

    @property
    def constant(self) -> str:
        """The C constant's name ("VELMO_ST_DONE"); "none" for NONE."""
        return "none" if self is Status.NONE else f"VELMO_ST_{self.name}"

    @property
    def message(self) -> str:
        """A short sentence on the status, in the library's words."""
        return status_message(self)

    @classmethod
    def of(cls, code: int) -> "Status | int":
        """The Status of a raw code, or the code itself when velmo.h has no such status."""
        try:
            return cls(code)
        except ValueError:
            return code


def status_message(code: int) -> str:
    """The library's words for any raw status code, known or not ("unknown
    status" for a number that is none)."""
    message: bytes = _library.core().velmocore_status_message(int(code))
    return message.decode("ascii", "replace")


class Format(enum.IntEnum):
    """The kind of a record (VELMO_FMT_...); 0 for a block no tag matched."""

    NONE = 0
    MEM = 1
    DD = 2
    DC = 3
    FNC = 4
    IMG = 5
    TXT = 6
    REQ = 7
    VAL = 8
    END = 9
    EN = 10


class Datatype(enum.IntEnum):
    """The datatype of a record (VELMO_DT_...); 0 for none."""

    NONE = 0
    BU = 1
    FT = 2
    GF = 3
    GM = 4
    LT = 5
    MT = 6
    PC = 7
    PG = 8
    RF = 9
    RR = 10
    SE = 11
    TR = 12
    VM = 13
    WD = 14
    BUTYPEA02 = 15
    P = 16


class FailureClass(enum.IntEnum):
    """The class of an outcome (VELMOCORE_...): each has its own exit code."""

    OK = 0
    FAILED = 1
    REFUSED = 2
    NO_ANSWER = 3
    GONE = 4
    PERMISSION = 5
    BUSY = 6
    NOT_SERIAL = 7
    CANNOT_CONNECT = 8
    DROPPED = 9
    INTERRUPTED = 10
    WARNED = 11

    @property
    def word(self) -> str:
        """The short name scripts read: "ok", "no-answer", "busy", ..."""
        name: bytes = _library.core().velmocore_class_name(int(self))
        return name.decode("ascii")

    @property
    def exit_code(self) -> int:
        """The exit code of the class, as the velmo tool exits with it."""
        return int(_library.core().velmocore_exit_code(int(self)))


class Check(enum.IntEnum):
    """What the receiver found about a record's check byte (VELMOCORE_CHECK_...)."""

    OK = 0  # its check byte matches its payload
    NONE = 1  # it has no payload, so no check byte
    DAMAGED = 2  # its check byte does not match, or none came


def outcomes() -> "dict[str, int]":
    """Every class of outcome by its short name, with its exit code."""
    return {c.word: c.exit_code for c in FailureClass}
