"""Loading libvelmo.so.0 and declaring its functions for ctypes.

The library is found by its SONAME, libvelmo.so.0, through the dynamic
loader (the system's library directories, the ldconfig cache,
LD_LIBRARY_PATH), or at the path in the environment variable VELMO_LIBRARY.
Loading by SONAME rather than by the development link libvelmo.so keeps the
binding on the binary interface it was written for.
"""

from __future__ import annotations

import ctypes
import os
import threading
from typing import Optional

SONAME = "libvelmo.so.0"
ENVIRONMENT_VARIABLE = "VELMO_LIBRARY"


class VelmoData(ctypes.Structure):
    """The transfer record, velmodata of velmo.h, field for field.

    The pointer fields are plain addresses: every block they point to comes
    from the C allocator and goes back through velmo_list_free_all().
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


RecordPointer = ctypes.POINTER(VelmoData)
StatusCallback = ctypes.CFUNCTYPE(ctypes.c_int32, RecordPointer)


class LibraryNotFound(OSError):
    """libvelmo.so.0 could not be loaded; the message says where it was looked for."""


_DECLARATIONS = {
    # name: (result, argument types)
    "velmo_open": (ctypes.c_int32, [ctypes.c_char_p, ctypes.c_uint32]),
    "velmo_close": (None, [ctypes.c_int32]),
    "velmo_handshake_send": (ctypes.c_int32, [ctypes.c_int32, RecordPointer]),
    "velmo_handshake_receive": (ctypes.c_int32, [ctypes.c_int32, RecordPointer]),
    "velmo_send": (ctypes.c_int32, [ctypes.c_int32, RecordPointer, StatusCallback]),
    "velmo_receive": (ctypes.c_int32, [ctypes.c_int32, RecordPointer, StatusCallback]),
    "velmo_hdr_generate": (None, [RecordPointer]),
    "velmo_hdr_get_format": (None, [RecordPointer]),
    "velmo_hdr_translate": (None, [RecordPointer]),
    "velmo_data_generate": (None, [RecordPointer, ctypes.POINTER(ctypes.c_double)]),
    "velmo_data_get_double_value": (ctypes.c_double, [RecordPointer]),
    "velmo_list_free_all": (None, [RecordPointer]),
}

_lock = threading.Lock()
_library: Optional[ctypes.CDLL] = None
_libc: Optional[ctypes.CDLL] = None


def _load() -> ctypes.CDLL:
    explicit = os.environ.get(ENVIRONMENT_VARIABLE)
    target = explicit if explicit else SONAME
    try:
        library = ctypes.CDLL(target, use_errno=True)
    except OSError as error:
        if explicit:
            raise LibraryNotFound(
                f"cannot load {explicit} (from {ENVIRONMENT_VARIABLE}): {error}"
            ) from None
        raise LibraryNotFound(
            f"{SONAME} was not found: install it (apt-get install libvelmo0, or the "
            f"libvelmo0 .deb), or set {ENVIRONMENT_VARIABLE} to the path of {SONAME}"
        ) from None
    for name, (result, arguments) in _DECLARATIONS.items():
        function = getattr(library, name)
        function.restype = result
        function.argtypes = arguments
    return library


def library() -> ctypes.CDLL:
    """The loaded libvelmo, loading it on first use."""
    global _library
    with _lock:
        if _library is None:
            _library = _load()
        return _library


def libc() -> ctypes.CDLL:
    """The C library's allocator, the one libvelmo releases blocks with."""
    global _libc
    with _lock:
        if _libc is None:
            process = ctypes.CDLL(None)
            for name, result, arguments in (
                ("malloc", ctypes.c_void_p, [ctypes.c_size_t]),
                ("calloc", ctypes.c_void_p, [ctypes.c_size_t, ctypes.c_size_t]),
                ("dladdr", ctypes.c_int, [ctypes.c_void_p, ctypes.c_void_p]),
            ):
                function = getattr(process, name)
                function.restype = result
                function.argtypes = arguments
            _libc = process
        return _libc


class _DlInfo(ctypes.Structure):
    _fields_ = [
        ("dli_fname", ctypes.c_char_p),
        ("dli_fbase", ctypes.c_void_p),
        ("dli_sname", ctypes.c_char_p),
        ("dli_saddr", ctypes.c_void_p),
    ]


def library_path() -> str:
    """The file the loaded libvelmo came from, as the dynamic loader names it."""
    function = ctypes.cast(library().velmo_open, ctypes.c_void_p).value
    info = _DlInfo()
    if not libc().dladdr(function, ctypes.byref(info)) or not info.dli_fname:
        return os.environ.get(ENVIRONMENT_VARIABLE) or SONAME
    return os.fsdecode(info.dli_fname)
