"""The codes of velmo.h: status, format and datatype.

The values are those of the C header, which is what the library speaks; a
test compares them, and the status messages, with include/velmo.h.
"""

from __future__ import annotations

import enum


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
        """A short sentence on the status, in the wording of velmo.h."""
        return _MESSAGES[self]

    @classmethod
    def of(cls, code: int) -> "Status | int":
        """The Status of a raw code, or the code itself when velmo.h has no such status."""
        try:
            return cls(code)
        except ValueError:
            return code


_MESSAGES = {
    Status.NONE: "no transfer has set a status yet",
    Status.HEADER_SENT: "the header block went out; waiting for the peer's answer",
    Status.SENDING_HEADER: "sending the header block",
    Status.SENDING_DATA: "sending the payload",
    Status.HEADER_RECEIVED: "a header block was received and is being translated",
    Status.RECEIVING_HEADER: "receiving the header block",
    Status.RECEIVING_DATA: "receiving the payload",
    Status.IO_ERROR: (
        "a byte that was due did not arrive or failed to go out, or a start mark was wrong"
    ),
    Status.HANDSHAKE_FAILED: "the peer's handshake byte was not one of those expected",
    Status.REFUSED: "the peer refused the record (NAK)",
    Status.NO_MEMORY: (
        "the peer's memory is full ('$'), or a payload or name could not be allocated"
    ),
    Status.DATA_ERROR: "the peer reported an error ('+'), or did not accept the check byte",
    Status.PROTOCOL_ERROR: "the peer sent an answer that the exchange does not allow",
    Status.UNSUPPORTED: "this format, datatype or mode is not handled",
    Status.CONFIRM: "the peer asks for confirmation ('!'); the status callback decides",
    Status.CANCELLED: "the status callback stopped the transfer, or a confirmation was declined",
    Status.DONE: "the record transfer completed",
}

UNKNOWN_STATUS_MESSAGE = "unknown status code"


def status_message(code: int) -> str:
    """The message of any raw status code, known or not."""
    status = Status.of(code)
    return status.message if isinstance(status, Status) else UNKNOWN_STATUS_MESSAGE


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
