"""The one exception of the binding."""

from __future__ import annotations

from typing import Optional

from .constants import Status, status_message


class VelmoError(Exception):
    """A transfer or a record failed; `status` says how.

    `status` is the library's status code (a Status, or the raw number for a
    code velmo.h does not name); `record` is the name of the record it
    concerns, when there is one; `message` (also str() of the exception) is
    a sentence for people to read.
    """

    def __init__(
        self, status: "Status | int", message: Optional[str] = None, record: Optional[str] = None
    ) -> None:
        self.status = Status.of(int(status))
        self.record = record
        self.message = message if message is not None else status_message(int(status))
        super().__init__(self.message)

    def __repr__(self) -> str:
        return f"VelmoError({self.status!r}, {self.message!r}, record={self.record!r})"
