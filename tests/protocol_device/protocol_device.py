# SPDX-License-Identifier: MIT
"""A device written from the line protocol alone, to check the tool against.

It knows nothing of the library or the tool: it classifies header blocks,
answers them and reads and writes payloads with their intermediate exchanges
as a device on the other end of the line does. It plays on the master side
of a pseudo-terminal of its own; the host opens the slave.

    device = ProtocolDevice()             # the host opens device.path
    device.start_receiving()              # takes records until END
    ... run the host ...
    kept = device.join()                  # [(block, payload, check byte ok)]

    device.start_sending([(block, payload), ...])   # sends them, then END

Every wait is bounded; a host that falls silent ends the session with an
error that join() raises.
"""

from __future__ import annotations

import os
import select
import termios
import threading
import time
import tty
from dataclasses import dataclass

SYN, NAK, DC3, ACK = 0x16, 0x15, 0x13, 0x06
START = 0x3A
NUL = 0x00
FILL = 0xFF

# What the sending side puts around the receiver's ACK in an intermediate
# exchange: the receiver discards both, so any byte will do.
EXCHANGE_BEFORE = 0xA5
EXCHANGE_AFTER = 0x5A

FORMAT_TAGS = {
    b"MEM": ("MEM", 49), b"DD@": ("DD", 39), b"DC@": ("DC", 39), b"FNC": ("FNC", 49),
    b"IMG": ("IMG", 49), b"TXT": ("TXT", 49), b"REQ": ("REQ", 49), b"VAL": ("VAL", 49),
    b"END": ("END", 49),
}
DATATYPE_TAGS = {b"BU", b"FT", b"GF", b"GM", b"LT", b"MT", b"PC", b"PG", b"RF", b"RR", b"SE",
                 b"TR", b"VM", b"WD"}


class DeviceError(Exception):
    """The host did not follow the exchange; the message says where."""


@dataclass
class Kind:
    """A header block as this device reads it."""
    format: str | None
    datatype: str | None
    block_length: int


def check_byte(data: bytes) -> int:
    return (256 - sum(data) % 256) % 256


def classify(first: bytes) -> Kind:
    """The kind of a block from its first nine bytes."""
    fmt, length = FORMAT_TAGS.get(first[0:3], (None, 49))
    datatype = first[4:6].decode("latin-1") if first[4:6] in DATATYPE_TAGS else None
    if first[0:9] == b"BUTYPEA02":
        fmt, datatype, length = "MEM", "BUTYPEA02", 39
    if first[0:2] == b"EN" and first[0:3] != b"END":
        fmt, length = "EN", 39
    if first[0] == ord("P") and first[2] == 0 and first[3] == 0:
        fmt, datatype, length = "TXT", "P", 39
    return Kind(fmt, datatype, length)


def payload_length(kind: Kind, block: bytes) -> int:
    size = block[8] * 256 + block[9]
    if kind.format == "MEM":
        return 32768 if kind.datatype == "BUTYPEA02" else size - 2
    if kind.format == "DD":
        return 10000
    if kind.format == "DC":
        return 3075
    if kind.format == "TXT" and kind.datatype == "P":
        return 242 if block[1] == ord("Z") else block[4] - 2
    if kind.format in ("REQ", "END"):
        return 0
    if kind.format == "VAL" and kind.datatype == "VM":
        return 14
    if kind.format == "VAL" and kind.datatype == "MT":
        return 2 * (block[7] + block[9])
    return size - 2


def exchanges(kind: Kind, block: bytes) -> set[int]:
    """Payload bytes after which the receiver makes an intermediate exchange."""
    if kind.format == "DC":
        return {1024, 2048}
    if kind.format == "TXT" and kind.datatype == "P" and block[1] == ord("Z"):
        return {189}
    return set()


def end_block() -> bytes:
    block = b"END" + bytes([FILL] * 45)
    return block + bytes([check_byte(block)])


def text_block(name: bytes, payload_length: int) -> bytes:
    """The 49-byte block of a text record, adding up to its check byte."""
    block = bytearray([FILL] * 48)
    block[0:8] = b"TXT\x00PG\x00\x00"
    block[8:10] = (payload_length + 2).to_bytes(2, "big")
    block[10:10 + len(name)] = name
    block[34:36] = b"NL"
    return bytes(block) + bytes([check_byte(block)])


def value_block(name: bytes) -> bytes:
    """The 49-byte block of a single value (datatype VM), as a device sends it."""
    block = bytearray([FILL] * 48)
    block[0:10] = b"VAL\x00VM\x00\x01\x00\x01"
    block[10:10 + len(name)] = name
    block[18:28] = b"VariableR\n"
    return bytes(block) + bytes([check_byte(block)])


# The number 42 as a single value carries it.
VALUE_42 = bytes([0, 1, 0, 1, 4, 0x20, 0, 0, 0, 0, 0, 0, 1, 1])


class ProtocolDevice:
    """The device end of a pseudo-terminal."""

    def __init__(self, wait: float = 5.0) -> None:
        self.master, self._slave = os.openpty()
        self.path = os.ttyname(self._slave)
        tty.setraw(self._slave)
        # One stop bit until the host opens the line (which sets two).
        attributes = termios.tcgetattr(self._slave)
        attributes[2] &= ~termios.CSTOPB
        termios.tcsetattr(self._slave, termios.TCSANOW, attributes)
        self.wait = wait
        self.kept: list[tuple[bytes, bytes, bool]] = []
        self.error: Exception | None = None
        self._thread: threading.Thread | None = None

    def close(self) -> None:
        for fd in (self.master, self._slave):
            try:
                os.close(fd)
            except OSError:
                pass

    # ---- bytes on the line ------------------------------------------------

    def read_byte(self, what: str) -> int:
        ready, _, _ = select.select([self.master], [], [], self.wait)
        if not ready:
            raise DeviceError(f"no byte from the host for {what}")
        try:
            data = os.read(self.master, 1)
        except OSError as error:
            raise DeviceError(f"the line went away at {what}") from error
        if not data:
            raise DeviceError(f"the line went away at {what}")
        return data[0]

    def read_bytes(self, count: int, what: str) -> bytes:
        return bytes(self.read_byte(f"{what} byte {i}") for i in range(count))

    def write(self, data: bytes) -> None:
        view = memoryview(data)
        while view:
            _, ready, _ = select.select([], [self.master], [], self.wait)
            if not ready:
                raise DeviceError("the host does not read")
            done = os.write(self.master, view)
            view = view[done:]

    def wait_for_open(self) -> None:
        """The host opens the line with two stop bits set."""
        deadline = time.monotonic() + self.wait
        while time.monotonic() < deadline:
            if termios.tcgetattr(self.master)[2] & termios.CSTOPB:
                return
            time.sleep(0.005)
        raise DeviceError("the host did not open the line")

    # ---- taking records from the host -------------------------------------

    def receive_session(self) -> None:
        opening = self.read_byte("the opening byte")
        if opening not in (SYN, NAK, ACK):
            raise DeviceError(f"opening byte {opening:#04x}")
        self.write(bytes([DC3]))
        while True:
            if self.read_byte("a start mark") != START:
                raise DeviceError("no start mark before a header block")
            first = self.read_bytes(9, "header")
            kind = classify(first)
            block = first + self.read_bytes(kind.block_length - 9, "header")
            if kind.format == "END":
                self.write(bytes([NUL]))
                return
            length = payload_length(kind, block)
            if kind.format == "REQ":
                self.kept.append((block, b"", True))
                continue
            if length == 0:
                self.write(bytes([NUL]))
                self.kept.append((block, b"", True))
                continue
            self.write(bytes([ACK]))
            if self.read_byte("the payload's start mark") != START:
                raise DeviceError("no start mark before a payload")
            payload = bytearray()
            after = exchanges(kind, block)
            for index in range(length):
                payload.append(self.read_byte(f"payload byte {index}"))
                if index in after:
                    self.read_byte(f"the exchange after payload byte {index}")
                    self.write(bytes([ACK]))
                    self.read_byte(f"the exchange after payload byte {index}")
            check = self.read_byte("the check byte")
            self.write(bytes([ACK]))
            self.kept.append((block, bytes(payload), check == check_byte(payload)))

    # ---- sending records to the host --------------------------------------

    def send_session(self, records: list[tuple[bytes, bytes]], interactive: bool) -> None:
        self.wait_for_open()
        self.write(bytes([NAK if interactive else SYN]))
        if self.read_byte("the answer to the opening byte") != DC3:
            raise DeviceError("the host did not answer the opening byte with DC3")
        for block, payload in records:
            self.send_record(block, payload)
        self.write(bytes([START]) + end_block())
        answer = self.read_byte("the answer to END")
        if answer != NUL:
            raise DeviceError(f"the host answered END with {answer:#04x}")

    def send_record(self, block: bytes, payload: bytes) -> None:
        kind = classify(block[:9])
        self.write(bytes([START]) + block)
        answer = self.read_byte("the answer to a header block")
        if answer == NUL:
            return
        if answer != ACK:
            raise DeviceError(f"the host answered a header block with {answer:#04x}")
        after = exchanges(kind, block)
        self.write(bytes([START]))
        for index, byte in enumerate(payload):
            self.write(bytes([byte]))
            if index in after:
                self.write(bytes([EXCHANGE_BEFORE]))
                if self.read_byte(f"the exchange after payload byte {index}") != ACK:
                    raise DeviceError(f"no ACK in the exchange after payload byte {index}")
                self.write(bytes([EXCHANGE_AFTER]))
        self.write(bytes([check_byte(payload)]))
        if self.read_byte("the answer to the check byte") != ACK:
            raise DeviceError("the host did not answer the check byte with ACK")

    # ---- on a thread of its own -------------------------------------------

    def _run(self, session, *args) -> None:
        try:
            session(*args)
        except Exception as error:  # joined and raised by join()
            self.error = error

    def start_receiving(self) -> None:
        self._thread = threading.Thread(target=self._run, args=(self.receive_session,))
        self._thread.start()

    def start_sending(self, records: list[tuple[bytes, bytes]], interactive: bool = False) -> None:
        self._thread = threading.Thread(target=self._run,
                                        args=(self.send_session, records, interactive))
        self._thread.start()

    def join(self, timeout: float = 60.0) -> list[tuple[bytes, bytes, bool]]:
        assert self._thread is not None
        self._thread.join(timeout)
        if self._thread.is_alive():
            raise DeviceError("the session did not end")
        if self.error is not None:
            raise self.error
        return self.kept
