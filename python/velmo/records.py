"""Records: what travels on the line, and the record files of the velmo tool."""

from __future__ import annotations

import contextlib
import ctypes
import itertools
import os
import string
from dataclasses import dataclass
from typing import Iterator, Optional, Union

from . import _library
from ._library import RecordPointer, VelmoData
from .constants import Datatype, Format, Status
from .errors import VelmoError

# Names and text travel as bytes; latin-1 maps each byte to one character and
# back, so that no byte is lost or changed.
ENCODING = "latin-1"

# The tag a kind of record carries at bytes 0-2 of its header block.
_FORMAT_TAGS = {
    Format.MEM: "MEM",
    Format.DD: "DD@",
    Format.DC: "DC@",
    Format.FNC: "FNC",
    Format.IMG: "IMG",
    Format.TXT: "TXT",
    Format.REQ: "REQ",
    Format.VAL: "VAL",
    Format.END: "END",
    Format.EN: "EN",
}
# Datatypes whose tag names the whole block.
_BLOCK_DATATYPES = (Datatype.BUTYPEA02, Datatype.P)
# A header block is classified from its first bytes, up to this many.
_CLASSIFIED_FROM = 9
_FILL = 0xFF
_FILE_NAME_KEEPS = frozenset(string.ascii_letters + string.digits + "-_")


def _datatype_tag(datatype: int) -> str:
    try:
        return Datatype(datatype).name if datatype else ""
    except ValueError:
        return ""


@dataclass(frozen=True)
class Record:
    """One record: its kind, name and payload.

    `header` is the header block as it was received or read from a file
    (empty for a record built here: the library builds the block when the
    record is sent). `interactive` is the mode the record travelled in; a
    single value is read in interactive mode.
    """

    name: str
    format: Format
    datatype: Datatype = Datatype.NONE
    payload: bytes = b""
    interactive: bool = False
    header: bytes = b""

    @classmethod
    def text(cls, name: str, text: Union[str, bytes]) -> "Record":
        """A text record (TXT/PG) with this name; a str payload travels as latin-1."""
        payload = text.encode(ENCODING) if isinstance(text, str) else bytes(text)
        return cls(name, Format.TXT, Datatype.PG, payload)

    @classmethod
    def single_value(cls, name: str, number: float) -> "Record":
        """A single value (VAL/VM), sent in interactive mode.

        The library packs it: whole numbers from 0 to 2559 travel exactly, a
        fraction is dropped, and a negative number travels as 0.
        """
        record = cls(name, Format.VAL, Datatype.VM, interactive=True)
        with c_record(record) as pointer:
            value = ctypes.c_double(float(number))
            _library.library().velmo_data_generate(pointer, ctypes.byref(value))
            d = pointer.contents
            if d.data is None:
                raise MemoryError("the value's payload could not be allocated")
            payload = ctypes.string_at(d.data, d.length)
        return cls(name, Format.VAL, Datatype.VM, payload, interactive=True)

    @classmethod
    def end(cls) -> "Record":
        """The END record that closes an exchange (Line.send() adds it itself)."""
        return cls("", Format.END)

    @property
    def value(self) -> Optional[float]:
        """The number a single value (VAL/VM) carries; None for other records."""
        if self.format != Format.VAL or self.datatype != Datatype.VM:
            return None
        with c_record(self) as pointer:
            pointer.contents.interactive = 1
            number = _library.library().velmo_data_get_double_value(pointer)
        return None if number < 0 else number

    @property
    def kind(self) -> str:
        """The kind as people read it: "TXT/PG", "VAL/VM", "DC@", "BUTYPEA02", "P"."""
        if self.datatype in _BLOCK_DATATYPES:
            return self.datatype.name
        format_tag = _FORMAT_TAGS.get(self.format, "")
        if not format_tag:
            return "?"
        datatype_tag = _datatype_tag(self.datatype)
        return f"{format_tag}/{datatype_tag}" if datatype_tag else format_tag

    @property
    def is_end(self) -> bool:
        """Whether this is the END record that closes an exchange."""
        return self.format == Format.END

    @property
    def is_request(self) -> bool:
        """Whether the peer asks with this record for a value (REQ)."""
        return self.format == Format.REQ

    @property
    def file_name(self) -> str:
        """The record file's name, as the velmo tool gives it: the name with
        characters other than letters, digits, '-' and '_' as %XX, and a '-'
        at the start too ("%00" for no name: no name holds a NUL), then a dot
        and the kind's extension ("HELLO.txt", "X.val", "%2Drf.txt")."""
        safe = "".join(
            c if c in _FILE_NAME_KEEPS and not (i == 0 and c == "-") else f"%{ord(c):02X}"
            for i, c in enumerate(self.name)
        )
        tag = "P" if self.datatype == Datatype.P else _FORMAT_TAGS.get(self.format, "")
        extension = tag.lower().replace("@", "") if tag else "rec"
        return f"{safe or '%00'}.{extension}"

    def file_bytes(self) -> bytes:
        """What a record file of this record holds: its header block, then its payload."""
        return self._sent_header() + self.payload

    def _sent_header(self) -> bytes:
        if self.header:
            return self.header
        return header_block(self)


@contextlib.contextmanager
def c_record(record: Optional[Record] = None) -> Iterator["ctypes._Pointer[VelmoData]"]:
    """A velmodata from the C allocator, filled from `record`, released through
    velmo_list_free_all() with every block the library stored in it."""
    libc = _library.libc()
    address = libc.calloc(1, ctypes.sizeof(VelmoData))
    if not address:
        raise MemoryError("no memory for a record")
    pointer = ctypes.cast(address, RecordPointer)
    try:
        if record is not None:
            d = pointer.contents
            d.format = int(record.format)
            d.datatype = int(record.datatype)
            d.interactive = 1 if record.interactive else 0
            d.name = _c_block(libc, record.name.encode(ENCODING) + b"\0")
            d.data = _c_block(libc, record.payload) if record.payload else None
            d.length = len(record.payload)
        yield pointer
    finally:
        _library.library().velmo_list_free_all(pointer)


def _c_block(libc: ctypes.CDLL, content: bytes) -> int:
    address = libc.malloc(len(content))
    if not address:
        raise MemoryError("no memory for a record's block")
    ctypes.memmove(address, content, len(content))
    return address


def from_c(pointer: "ctypes._Pointer[VelmoData]", interactive: bool) -> Record:
    """A Record with copies of what the library left in a velmodata."""
    d = pointer.contents
    name = ctypes.string_at(d.name).decode(ENCODING) if d.name else ""
    payload = ctypes.string_at(d.data, d.length) if d.data and d.length else b""
    hlength = max(0, min(d.hlength, len(d.rawheader)))
    return Record(
        name,
        _known(Format, d.format),
        _known(Datatype, d.datatype),
        payload,
        interactive,
        bytes(d.rawheader[:hlength]),
    )


def _known(kind, code: int):
    try:
        return kind(code)
    except ValueError:
        return code


def header_block(record: Record) -> bytes:
    """The header block the library builds to send `record`. Raises VelmoError
    (UNSUPPORTED) for a record it builds no block for, before any byte is sent."""
    with c_record(record) as pointer:
        d = pointer.contents
        _library.library().velmo_hdr_generate(pointer)
        if d.status == Status.UNSUPPORTED:
            why = " (a memory record needs 2096 bytes)" if record.format == Format.MEM else ""
            raise VelmoError(
                Status.UNSUPPORTED,
                f"a {record.kind} record cannot be sent: the library builds no header block "
                f"for it{why}",
                record.name,
            )
        return bytes(d.rawheader[: d.hlength])


def parse_record(data: bytes) -> Record:
    """The record that `data` (a header block, then its payload) holds, classified
    and translated by the library. Raises ValueError when it is not one record."""
    if len(data) < _CLASSIFIED_FROM:
        raise ValueError(f"too short to hold a header block ({len(data)} bytes)")
    with c_record() as pointer:
        d = pointer.contents
        ctypes.memset(d.rawheader, _FILL, len(d.rawheader))
        ctypes.memmove(d.rawheader, data, _CLASSIFIED_FROM)
        _library.library().velmo_hdr_get_format(pointer)
        if d.format == 0:
            raise ValueError("its header block matches no kind of record")
        hlength = d.hlength
        if len(data) < hlength:
            raise ValueError(f"shorter than its header block ({len(data)} of {hlength} bytes)")
        ctypes.memmove(d.rawheader, data, hlength)
        _library.library().velmo_hdr_translate(pointer)
        if not d.name:
            raise MemoryError("no memory for the record's name")
        payload = data[hlength:]
        if len(payload) != d.length:
            raise ValueError(
                f"its header block announces {d.length} payload bytes but {len(payload)} follow"
            )
        record = from_c(pointer, interactive=False)
    return Record(record.name, record.format, record.datatype, payload, False, data[:hlength])


def read_record_file(path: "os.PathLike[str] | str") -> Record:
    """The record in a record file; ValueError names the file when it holds none."""
    with open(path, "rb") as file:
        data = file.read()
    try:
        return parse_record(data)
    except ValueError as error:
        raise ValueError(f"{os.fspath(path)} is not a record file: {error}") from None


def write_record_file(
    path: "os.PathLike[str] | str", record: Record, overwrite: bool = False
) -> None:
    """Writes record.file_bytes() to `path`, whole or not at all (through a
    temporary file beside it). FileExistsError when it exists and `overwrite`
    is false."""
    path = os.fspath(path)
    if not overwrite and os.path.exists(path):
        raise FileExistsError(f"{path} already exists")
    temporary, handle = _open_temporary(path)
    try:
        with os.fdopen(handle, "wb") as file:
            file.write(record.file_bytes())
        if overwrite:
            os.replace(temporary, path)
        else:
            # A link fails where a file appeared meanwhile; a rename would replace it.
            os.link(temporary, path)
            os.unlink(temporary)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        raise


_temporaries = itertools.count()


def _open_temporary(path: str) -> "tuple[str, int]":
    """A new file beside `path`, with the permissions of an ordinary new file."""
    directory = os.path.dirname(path) or "."
    for _ in range(100):
        temporary = os.path.join(
            directory, f".{os.path.basename(path)}.{os.getpid()}.{next(_temporaries)}.part"
        )
        try:
            flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC
            return temporary, os.open(temporary, flags, 0o666)
        except FileExistsError:
            continue
    raise FileExistsError(f"cannot create a file beside {path}")
