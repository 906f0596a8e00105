# SPDX-License-Identifier: MIT
"""Loading libvelmo.so.0 and libvelmo-core.so.0 and declaring their functions
for ctypes.

libvelmo moves the bytes of the line protocol; libvelmo-core is the policy
above it that every front door keeps (checked records, record files, the
port lock, sending and receiving with a verdict, the table of outcomes).
Both are found by their SONAMEs through the dynamic loader (the system's
library directories, the ldconfig cache, LD_LIBRARY_PATH), or at the paths in
the environment variables VELMO_LIBRARY and VELMO_CORE_LIBRARY. Loading by
SONAME rather than by the development links keeps the binding on the binary
interfaces it was written for. libvelmo is loaded first, so that the core
uses the same copy of it as the binding.
"""

from __future__ import annotations

import ctypes
import os
import threading
from typing import Any, Dict, List, Optional, Tuple

SONAME = "libvelmo.so.0"
ENVIRONMENT_VARIABLE = "VELMO_LIBRARY"
CORE_SONAME = "libvelmo-core.so.0"
CORE_ENVIRONMENT_VARIABLE = "VELMO_CORE_LIBRARY"


class VelmoData(ctypes.Structure):
    """The transfer record, velmodata of velmo.h, field for field.

    The pointer fields are plain addresses: every block they point to comes
    from the C allocator and goes back through velmocore_record_clear().
    """

    _fields_ = [
        ("format", ctypes.c_int32),
        ("name", ctypes.c_void_p),
        ("length", ctypes.c_uint32),
        ("data", ctypes.c_void_p),
        ("password", ctypes.c_void_p),
        ("interactive", ctypes.c_int32),
        ("datatype", ctypes.c_int32),
        ("crc", ctypes.c_uint8),
        ("transmitted", ctypes.c_int32),
        ("status", ctypes.c_int32),
        ("unstackable", ctypes.c_int32),
        ("hlength", ctypes.c_int32),
        ("rawheader", ctypes.c_uint8 * 50),
        ("next", ctypes.c_void_p),
        ("future", ctypes.c_void_p),
    ]


# Room for any message the core writes, with its NUL (VELMOCORE_MESSAGE_SIZE).
MESSAGE_SIZE = 4608


class Problem(ctypes.Structure):
    """What failed, or what to warn of: velmocore_problem of velmo-core.h."""

    _fields_ = [
        ("failure_class", ctypes.c_int32),
        ("exit_code", ctypes.c_int32),
        ("status", ctypes.c_int32),
        ("error_number", ctypes.c_int32),
        ("message", ctypes.c_char * MESSAGE_SIZE),
        ("warning", ctypes.c_char * MESSAGE_SIZE),
    ]


class Verdict(ctypes.Structure):
    """What the core found about a record that came: velmocore_verdict."""

    _fields_ = [
        ("check", ctypes.c_int32),
        ("keep", ctypes.c_int32),
        ("header_adds_up", ctypes.c_int32),
        ("check_word", ctypes.c_char * 8),
        ("warning", ctypes.c_char * MESSAGE_SIZE),
    ]


RecordPointer = ctypes.POINTER(VelmoData)
ProblemPointer = ctypes.POINTER(Problem)
VerdictPointer = ctypes.POINTER(Verdict)
StatusCallback = ctypes.CFUNCTYPE(ctypes.c_int32, RecordPointer)


class LibraryNotFound(OSError):
    """libvelmo.so.0 or libvelmo-core.so.0 could not be loaded; the message
    says where it was looked for."""


_c_int32, _c_uint32, _size = ctypes.c_int32, ctypes.c_uint32, ctypes.c_size_t
_text, _bytes, _handle = ctypes.c_char_p, ctypes.c_void_p, ctypes.c_void_p

Declarations = Dict[str, Tuple[Any, List[Any]]]

_DECLARATIONS: Declarations = {
    # name: (result, argument types)
    "velmo_open": (_c_int32, [_text, _c_uint32]),
    "velmo_close": (None, [_c_int32]),
    "velmo_hdr_generate": (None, [RecordPointer]),
    "velmo_data_get_double_value": (ctypes.c_double, [RecordPointer]),
}

_CORE_DECLARATIONS: Declarations = {
    # The table of outcomes.
    "velmocore_exit_code": (_c_int32, [_c_int32]),
    "velmocore_class_name": (_text, [_c_int32]),
    "velmocore_status_message": (_text, [_c_int32]),
    "velmocore_transfer_failure": (None, [ProblemPointer, _c_int32, _c_int32, RecordPointer]),
    "velmocore_no_answer": (None, [ProblemPointer, _c_uint32, _c_int32]),
    "velmocore_device_gone": (None, [ProblemPointer, _text, _text]),
    # Shown names.
    "velmocore_visible": (_size, [_bytes, _size, _text, _size]),
    "velmocore_shown_name": (_size, [_text, _text, _size]),
    "velmocore_kind_label": (_size, [_c_int32, _c_int32, _text, _size]),
    # Checked records.
    "velmocore_check_name": (_c_int32, [_text, ProblemPointer]),
    "velmocore_check_value": (_c_int32, [ctypes.c_double, ProblemPointer]),
    "velmocore_parse_value": (
        _c_int32, [_text, ctypes.POINTER(ctypes.c_double), ProblemPointer]),
    "velmocore_make_text": (_c_int32, [RecordPointer, _text, _bytes, _size, ProblemPointer]),
    "velmocore_make_value": (_c_int32, [RecordPointer, _text, ctypes.c_double, ProblemPointer]),
    "velmocore_parse_record": (_c_int32, [RecordPointer, _bytes, _size, ProblemPointer]),
    "velmocore_read_record_file": (_c_int32, [RecordPointer, _text, ProblemPointer]),
    "velmocore_check_sendable": (_c_int32, [RecordPointer, ProblemPointer]),
    "velmocore_record_clear": (None, [RecordPointer]),
    # Record files.
    "velmocore_file_name": (_size, [RecordPointer, _text, _size]),
    "velmocore_prepare_directory": (_c_int32, [_text, ProblemPointer]),
    "velmocore_write_record_file": (
        _c_int32, [_text, RecordPointer, _c_int32, _text, _size, ProblemPointer]),
    "velmocore_record_file_bytes": (_size, [RecordPointer, _bytes, _size]),
    # The port lock.
    "velmocore_lock": (_c_int32, [_text, ProblemPointer]),
    "velmocore_unlock": (None, [_c_int32]),
    # Sending.
    "velmocore_sender_new": (_handle, [_c_int32, _c_uint32, _text]),
    "velmocore_sender_free": (None, [_handle]),
    "velmocore_send_opening": (_c_int32, [_handle, _c_int32, ProblemPointer]),
    "velmocore_send_record": (
        _c_int32,
        [_handle, RecordPointer, StatusCallback, ctypes.POINTER(ctypes.c_int32), ProblemPointer]),
    "velmocore_send_end": (_c_int32, [_handle, StatusCallback, ProblemPointer]),
    # Receiving.
    "velmocore_receiver_new": (_handle, [_c_int32, _c_uint32, _text]),
    "velmocore_receiver_free": (None, [_handle]),
    "velmocore_receive_opening": (
        _c_int32, [_handle, ctypes.POINTER(ctypes.c_int32), ProblemPointer]),
    "velmocore_receive_record": (
        _c_int32, [_handle, RecordPointer, StatusCallback, VerdictPointer, ProblemPointer]),
    "velmocore_receiver_kept": (None, [_handle, RecordPointer]),
}

_lock = threading.Lock()
_library: Optional[ctypes.CDLL] = None
_core: Optional[ctypes.CDLL] = None
_libc: Optional[ctypes.CDLL] = None


def _load(soname: str, variable: str, how_to_get: str, declarations: Declarations) -> ctypes.CDLL:
    explicit = os.environ.get(variable)
    target = explicit if explicit else soname
    try:
        loaded = ctypes.CDLL(target, use_errno=True)
    except OSError as error:
        if explicit:
            raise LibraryNotFound(f"cannot load {explicit} (from {variable}): {error}") from None
        raise LibraryNotFound(
            f"{soname} was not found: install it ({how_to_get}), or set {variable} to the "
            f"path of {soname}"
        ) from None
    for name, (result, arguments) in declarations.items():
        try:
            function = getattr(loaded, name)
        except AttributeError:
            raise LibraryNotFound(f"{target} has no {name}: it is not the {soname} this "
                                  "package was written for") from None
        function.restype = result
        function.argtypes = arguments
    return loaded


def _load_library() -> ctypes.CDLL:
    global _library
    if _library is None:
        _library = _load(SONAME, ENVIRONMENT_VARIABLE,
                         "apt-get install libvelmo0, or the libvelmo0 .deb", _DECLARATIONS)
    return _library


def library() -> ctypes.CDLL:
    """The loaded libvelmo, loading it on first use."""
    with _lock:
        return _load_library()


def core() -> ctypes.CDLL:
    """The loaded libvelmo-core, loading it (after libvelmo) on first use."""
    global _core
    with _lock:
        if _core is None:
            _load_library()
            _core = _load(CORE_SONAME, CORE_ENVIRONMENT_VARIABLE,
                          "apt-get install libvelmo-core0, or the libvelmo-core0 .deb",
                          _CORE_DECLARATIONS)
        return _core


def libc() -> ctypes.CDLL:
    """The C library's allocator, the one the core releases blocks with."""
    global _libc
    with _lock:
        if _libc is None:
            process = ctypes.CDLL(None)
            for name, result, arguments in (
                ("malloc", ctypes.c_void_p, [ctypes.c_size_t]),
                ("dladdr", ctypes.c_int, [ctypes.c_void_p, ctypes.c_void_p]),
            ):
                function = getattr(process, name)
                function.restype = result
                function.argtypes = arguments
            _libc = process
        return _libc


def text_out(function: Any, *arguments: Any) -> bytes:
    """The whole text a core function hands out through a buffer and its size
    (as snprintf() does): asked for its length first, then written."""
    length = function(*arguments, None, 0)
    buffer = ctypes.create_string_buffer(length + 1)
    function(*arguments, buffer, length + 1)
    return buffer.raw[:length]


class _DlInfo(ctypes.Structure):
    _fields_ = [
        ("dli_fname", ctypes.c_char_p),
        ("dli_fbase", ctypes.c_void_p),
        ("dli_sname", ctypes.c_char_p),
        ("dli_saddr", ctypes.c_void_p),
    ]


def _path_of(function: Any, variable: str, soname: str) -> str:
    address = ctypes.cast(function, ctypes.c_void_p).value
    info = _DlInfo()
    if not libc().dladdr(address, ctypes.byref(info)) or not info.dli_fname:
        return os.environ.get(variable) or soname
    return os.fsdecode(info.dli_fname)


def library_path() -> str:
    """The file the loaded libvelmo came from, as the dynamic loader names it."""
    return _path_of(library().velmo_open, ENVIRONMENT_VARIABLE, SONAME)


def core_library_path() -> str:
    """The file the loaded libvelmo-core came from, as the dynamic loader names it."""
    return _path_of(core().velmocore_exit_code, CORE_ENVIRONMENT_VARIABLE, CORE_SONAME)
