# SPDX-License-Identifier: MIT
"""Records: what travels on the line, and the record files of the velmo tool.

Every rule about records is the core's (libvelmo-core): which names, texts
and values the line can carry, how a record is shown and named as a file,
what a record file holds and how it is written. This module hands records
to it and back.
"""

from __future__ import annotations

import contextlib
import ctypes
import os
from dataclasses import dataclass, field
from typing import Iterator, Optional, Union

from . import _library
from ._library import Problem, RecordPointer, VelmoData, text_out
from .constants import Datatype, Format, Status
from .errors import Refused, error_from

# Names and text travel as bytes; latin-1 maps each byte to one character and
# back, so that no byte is lost or changed.
ENCODING = "latin-1"

# Room for the path of a record file the core writes.
_PATH_ROOM = 16384

Name = Union[str, bytes]
PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


def name_bytes(name: Name) -> bytes:
    """A record name as the bytes that travel. A str is taken as latin-1, one
    byte per character; a character beyond it goes as its UTF-8 bytes, which
    no record name holds, so that the core refuses it rather than a copy
    that looks alike. A NUL cannot be handed to the core, which takes names
    as C strings: such a name is refused here."""
    if isinstance(name, str):
        try:
            raw = name.encode(ENCODING)
        except UnicodeEncodeError:
            raw = name.encode("utf-8")
    else:
        raw = bytes(name)
    if b"\0" in raw:
        raise Refused("a record name cannot hold a NUL byte")
    return raw


def visible(text: Name) -> str:
    """Text from the device as it may be shown: printable ASCII as it is, a
    backslash as \\\\, every other byte as \\xNN."""
    raw = text.encode(ENCODING, "replace") if isinstance(text, str) else bytes(text)
    return text_out(_library.core().velmocore_visible, raw, len(raw)).decode("ascii")


def shown_name(name: Name) -> str:
    """A record name as people see it: 'NAME' in quotes, with every byte that
    is not printable ASCII (and a quote) as \\xNN; "(no name)" for none."""
    raw = name.encode(ENCODING, "replace") if isinstance(name, str) else bytes(name)
    # The core takes the name as a C string: it ends at a NUL.
    raw = raw.split(b"\0", 1)[0]
    return text_out(_library.core().velmocore_shown_name, raw).decode("ascii")


def kind_label(format: int, datatype: int = 0) -> str:
    """The label of a kind of record: "TXT/PG", "VAL/VM", "DC@", "BUTYPEA02",
    "P"; "?" for an unknown format."""
    return text_out(_library.core().velmocore_kind_label, int(format), int(datatype)).decode(
        "ascii", "replace")


def parse_value(text: str) -> float:
    """The number that `text` gives as a single value: a decimal number with
    nothing around it, whole, from 0 to the largest a value carries. Raises
    Refused with the core's words otherwise."""
    value = ctypes.c_double()
    problem = Problem()
    if _library.core().velmocore_parse_value(
            text.encode("utf-8", "surrogateescape"), ctypes.byref(value),
            ctypes.byref(problem)) != 0:
        raise error_from(problem)
    return value.value


@dataclass(frozen=True)
class Record:
    """One record: its kind, name and payload.

    `header` is the header block as it was received or read from a file; a
    record with one is sent byte for byte as it is. A record made here
    (Record.text(), Record.single_value()) may have none: libvelmo builds
    its block when it is sent or written to a file. `interactive` is the mode
    the record travelled in; a single value goes in interactive mode.

    A record received carries the verdict on it: `check` is "ok" (its check
    byte matches its payload) or "none" (it has no payload); a damaged
    record is never handed on, but raised as DamagedRecord. `warning` is
    set when the record was kept although its header block does not add up
    to its check byte (a device's block may lack that byte); Line also
    issues it as a VelmoWarning. Neither takes part in comparisons.
    """

    name: str
    format: "Format | int"
    datatype: "Datatype | int" = Datatype.NONE
    payload: bytes = b""
    interactive: bool = False
    header: bytes = b""
    check: str = field(default="", compare=False)
    warning: str = field(default="", compare=False, repr=False)

    @classmethod
    def text(cls, name: Name, text: Union[str, bytes]) -> "Record":
        """A text record (TXT/PG) with this name; a str payload travels as
        latin-1. Raises Refused for a name or a text the line cannot carry."""
        payload = text.encode(ENCODING) if isinstance(text, str) else bytes(text)
        raw = name_bytes(name)
        with _made() as (pointer, problem):
            result = _library.core().velmocore_make_text(
                pointer, raw, payload, len(payload), ctypes.byref(problem))
            if result != 0:
                raise error_from(problem)
            return from_c(pointer)

    @classmethod
    def single_value(cls, name: Name, number: float) -> "Record":
        """A single value (VAL/VM), sent in interactive mode. Only whole
        numbers from 0 to the largest a value carries travel exactly; any
        other number (a fraction, a negative one, NaN) is refused (Refused),
        as is a name the line cannot carry."""
        try:
            value = float(number)
        except OverflowError:
            value = float("inf") if number > 0 else float("-inf")
        raw = name_bytes(name)
        with _made() as (pointer, problem):
            result = _library.core().velmocore_make_value(
                pointer, raw, value, ctypes.byref(problem))
            if result != 0:
                raise error_from(problem)
            return from_c(pointer)

    @classmethod
    def end(cls) -> "Record":
        """The END record that closes an exchange (Line.send() adds it itself)."""
        return cls("", Format.END)

    @property
    def value(self) -> Optional[float]:
        """The number a single value (VAL/VM) carries; None for other records."""
        if not self.is_single_value:
            return None
        with c_record(self) as pointer:
            pointer.contents.interactive = 1
            number = _library.library().velmo_data_get_double_value(pointer)
        return None if number < 0 else number

    @property
    def kind(self) -> str:
        """The kind as people read it: "TXT/PG", "VAL/VM", "DC@", "BUTYPEA02", "P"."""
        return kind_label(self.format, self.datatype)

    @property
    def shown_name(self) -> str:
        """The name as messages show it: 'HELLO', '\\x1b[31m', (no name)."""
        return shown_name(self.name)

    @property
    def is_end(self) -> bool:
        """Whether this is the END record that closes an exchange."""
        return self.format == Format.END

    @property
    def is_request(self) -> bool:
        """Whether the peer asks with this record for a value (REQ)."""
        return self.format == Format.REQ

    @property
    def is_single_value(self) -> bool:
        """Whether this is a single value (VAL/VM), which goes in interactive mode."""
        return self.format == Format.VAL and self.datatype == Datatype.VM

    @property
    def file_name(self) -> str:
        """The record file's name, as every door gives it ("HELLO.txt",
        "A%2FB.txt", "%2Drf.txt", "X.val"): it never leaves its folder nor
        starts with '-' or '.'."""
        with c_record(self) as pointer:
            return text_out(_library.core().velmocore_file_name, pointer).decode(
                "ascii", "replace")

    def file_bytes(self) -> bytes:
        """What a record file of this record holds: its header block, then its payload."""
        with c_record(self, block=True) as pointer:
            size = _library.core().velmocore_record_file_bytes(pointer, None, 0)
            buffer = ctypes.create_string_buffer(size)
            _library.core().velmocore_record_file_bytes(pointer, buffer, size)
            return buffer.raw[:size]


@contextlib.contextmanager
def _made() -> "Iterator[tuple[ctypes._Pointer[VelmoData], Problem]]":
    """An empty record for the core to fill, and a problem for its refusal."""
    with c_record() as pointer:
        yield pointer, Problem()


@contextlib.contextmanager
def c_record(
    record: Optional[Record] = None, *, block: bool = False
) -> "Iterator[ctypes._Pointer[VelmoData]]":
    """A velmodata filled from `record`, its blocks from the C allocator and
    released through velmocore_record_clear() with every block the libraries
    stored in it. With `block`, a record without a header block gets the one
    libvelmo builds for it (refused when it builds none)."""
    data = VelmoData()
    pointer = ctypes.pointer(data)
    try:
        if record is not None:
            _fill(data, record)
            if block and data.hlength == 0:
                _build_block(pointer, record)
        yield pointer
    finally:
        _library.core().velmocore_record_clear(pointer)


def _fill(d: VelmoData, record: Record) -> None:
    libc = _library.libc()
    d.format = int(record.format)
    d.datatype = int(record.datatype)
    d.interactive = 1 if record.interactive else 0
    d.name = _c_block(libc, name_bytes(record.name) + b"\0")
    d.data = _c_block(libc, record.payload) if record.payload else None
    d.length = len(record.payload)
    header = record.header[: len(d.rawheader)]
    if header:
        ctypes.memmove(d.rawheader, header, len(header))
        d.hlength = len(header)


def _build_block(pointer: "ctypes._Pointer[VelmoData]", record: Record) -> None:
    """Lets libvelmo build the header block of a record that has none."""
    d = pointer.contents
    d.status = 0
    _library.library().velmo_hdr_generate(pointer)
    if d.status == Status.UNSUPPORTED:
        d.hlength = 0
        raise Refused(
            f"{record.shown_name} has no header block of its own, and libvelmo builds none "
            f"for a {record.kind} record: send it from a record file, which holds its block",
            record=record.name)


def check_sendable(record: Record) -> None:
    """Raises Refused, with the core's words, when `record` may not be sent:
    an END record (a send ends with one of its own), a record of no known
    kind, a name or a text the line cannot carry, a single value that is not
    whole, a record without a header block of a kind libvelmo builds none
    for."""
    problem = Problem()
    with c_record(record) as pointer:
        if _library.core().velmocore_check_sendable(pointer, ctypes.byref(problem)) != 0:
            raise error_from(problem, record=record.name)


def _c_block(libc: ctypes.CDLL, content: bytes) -> int:
    address = libc.malloc(max(1, len(content)))
    if not address:
        raise MemoryError("no memory for a record's block")
    ctypes.memmove(address, content, len(content))
    return int(address)


def from_c(pointer: "ctypes._Pointer[VelmoData]", check: str = "", warning: str = "") -> Record:
    """A Record with copies of what the libraries left in a velmodata."""
    d = pointer.contents
    name = ctypes.string_at(d.name).decode(ENCODING) if d.name else ""
    payload = ctypes.string_at(d.data, d.length) if d.data and d.length else b""
    hlength = max(0, min(d.hlength, len(d.rawheader)))
    return Record(
        name,
        _known(Format, d.format),
        _known(Datatype, d.datatype),
        payload,
        d.interactive == 1,
        bytes(d.rawheader[:hlength]),
        check,
        warning,
    )


def _known(kind, code: int):  # type: ignore[no-untyped-def]
    try:
        return kind(code)
    except ValueError:
        return code


def parse_record(data: bytes) -> Record:
    """The record that `data` (a header block, then its payload) holds,
    classified and translated by libvelmo. Raises Failed ("not a record
    file: ...") when the bytes are not exactly one record."""
    data = bytes(data)
    with _made() as (pointer, problem):
        if _library.core().velmocore_parse_record(
                pointer, data, len(data), ctypes.byref(problem)) != 0:
            raise error_from(problem)
        return from_c(pointer)


def read_record_file(path: PathLike) -> Record:
    """The record in a record file. Raises Failed, whose message names the
    file, when it cannot be read or holds no record (a directory, a device
    or a named pipe is refused as what it is); `errno` tells why it could
    not be read, where there is an errno value for it."""
    with _made() as (pointer, problem):
        if _library.core().velmocore_read_record_file(
                pointer, os.fsencode(path), ctypes.byref(problem)) != 0:
            raise error_from(problem)
        return from_c(pointer)


def prepare_directory(directory: PathLike) -> None:
    """Makes the folder `directory` with its parents when it is missing (as
    mkdir -p) and checks that records can be written into it; raises Failed
    when not."""
    problem = Problem()
    if _library.core().velmocore_prepare_directory(
            os.fsencode(directory), ctypes.byref(problem)) != 0:
        raise error_from(problem)


def write_record_file(directory: PathLike, record: Record, overwrite: bool = False) -> str:
    """Writes `record` as a record file into `directory`, under its
    file_name, and returns the path written. The write is durable and whole
    or not at all: a temporary file beside it, flushed, renamed, the folder
    flushed. An existing file is replaced only with `overwrite`; otherwise
    Failed is raised with errno EEXIST."""
    with c_record(record, block=True) as pointer:
        problem = Problem()
        path = ctypes.create_string_buffer(_PATH_ROOM)
        if _library.core().velmocore_write_record_file(
                os.fsencode(directory), pointer, 1 if overwrite else 0, path, _PATH_ROOM,
                ctypes.byref(problem)) != 0:
            raise error_from(problem, record=record.name)
        return os.fsdecode(path.value)


__all__ = [
    "ENCODING",
    "Record",
    "c_record",
    "check_sendable",
    "from_c",
    "kind_label",
    "name_bytes",
    "parse_record",
    "parse_value",
    "prepare_directory",
    "read_record_file",
    "shown_name",
    "visible",
    "write_record_file",
]
