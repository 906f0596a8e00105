# SPDX-License-Identifier: MIT
"""The velmo tool against a device written from the line protocol alone.

Every kind of record is sent by the tool to the device, received by the tool
from the device, and passed from one tool to another through two
pseudo-terminals bridged back to back; each arrives byte-identical.

    VELMO_TOOL=build/tools/velmo/velmo python3 -m unittest tests/protocol_device/test_tool.py
"""

from __future__ import annotations

import os
import select
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from protocol_device import (  # noqa: E402
    FILL, VALUE_42, ProtocolDevice, text_block, value_block)

TOOL = os.environ.get("VELMO_TOOL", "velmo")
RUN_LIMIT = 60  # seconds; a transfer here takes well under one
# Between two tools nothing is silent: a wait that long is only the machine's
# load, never a device's silence.
PATIENT = "--timeout=100"


def pattern(count: int, seed: int) -> bytes:
    return bytes((i * 31 + seed) % 256 for i in range(count))


def with_name(block: bytearray, name: bytes) -> bytearray:
    block[10:10 + len(name)] = name
    return block


def sized(start: bytes, length: int, name: bytes, payload_length: int) -> bytes:
    block = with_name(bytearray(start + bytes([FILL] * (length - len(start)))), name)
    block[8:10] = (payload_length + 2).to_bytes(2, "big")
    return bytes(block)


def fixed(start: bytes, name: bytes) -> bytes:
    return bytes(with_name(bytearray(start + bytes([FILL] * (39 - len(start)))), name))


def short_program(second: bytes, size: int) -> bytes:
    block = bytearray(b"P" + second + b"\x00\x00" + bytes([size]) + bytes([FILL] * 34))
    return bytes(with_name(block, b"PROG"))


# Every kind a record file can hold, as a device keeps it: (label, block, payload).
KINDS = [
    ("text", text_block(b"HELLO", 100), pattern(100, 1)),
    ("value", value_block(b"A"), VALUE_42),
    ("memory", sized(b"MEM", 49, b"RAM", 3000), pattern(3000, 2)),
    ("backup", fixed(b"BUTYPEA02", b""), pattern(32768, 3)),
    ("screen", fixed(b"DD@", b"PICT"), pattern(10000, 4)),
    ("colour screen", fixed(b"DC@", b"COLOR"), pattern(3075, 5)),
    ("function", sized(b"FNC", 49, b"F1", 200), pattern(200, 6)),
    ("image", sized(b"IMG", 49, b"IMG1", 300), pattern(300, 7)),
    ("short program", short_program(b"A", 52), pattern(50, 8)),
    ("short program with an exchange", short_program(b"Z", 0), pattern(242, 9)),
    ("short end block", sized(b"ENX", 39, b"E", 100), pattern(100, 10)),
]


def run_tool(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=RUN_LIMIT,
                          stdin=subprocess.DEVNULL)


def start_tool(*args: str) -> subprocess.Popen:
    return subprocess.Popen([TOOL, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL, text=True)


def finish(process: subprocess.Popen) -> tuple[int, str]:
    try:
        _, err = process.communicate(timeout=RUN_LIMIT)
    except subprocess.TimeoutExpired:
        process.kill()
        _, err = process.communicate()
        return -1, err + " (killed: did not end)"
    return process.returncode, err


class Bridge:
    """Two pseudo-terminals whose masters are joined: a host on each slave.
    With `flip_at`, the byte of that index on its way from the first end to
    the second has a bit flipped, as a noisy line would."""

    def __init__(self, flip_at: int | None = None) -> None:
        self.flip_at = flip_at
        self.carried = 0  # bytes from the first end to the second
        self.ends = [os.openpty(), os.openpty()]
        for _, slave in self.ends:
            tty.setraw(slave)
            attributes = termios.tcgetattr(slave)
            attributes[2] &= ~termios.CSTOPB
            termios.tcsetattr(slave, termios.TCSANOW, attributes)
        self.paths = [os.ttyname(slave) for _, slave in self.ends]
        self._stop = os.pipe()
        self._thread = threading.Thread(target=self._relay, daemon=True)
        self._thread.start()

    def _relay(self) -> None:
        (a, _), (b, _) = self.ends
        other = {a: b, b: a}
        while True:
            ready, _, _ = select.select([a, b, self._stop[0]], [], [], 1.0)
            if self._stop[0] in ready:
                return
            for fd in ready:
                try:
                    data = os.read(fd, 4096)
                except OSError:
                    continue  # no host holds that end at the moment
                if data and fd == a:
                    data = self._flipped(data)
                if data:
                    os.write(other[fd], data)

    def _flipped(self, data: bytes) -> bytes:
        at = None if self.flip_at is None else self.flip_at - self.carried
        self.carried += len(data)
        if at is None or not 0 <= at < len(data):
            return data
        return data[:at] + bytes([data[at] ^ 0x10]) + data[at + 1:]

    def wait_until_opened(self, end: int, limit: float = 10.0) -> bool:
        """Whether a host opened that end (velmo_open sets two stop bits)."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if termios.tcgetattr(self.ends[end][0])[2] & termios.CSTOPB:
                return True
            time.sleep(0.005)
        return False

    def close(self) -> None:
        os.write(self._stop[1], b"x")
        self._thread.join(5)
        for master, slave in self.ends:
            os.close(master)
            os.close(slave)


class ToolAgainstProtocolDevice(unittest.TestCase):
    def setUp(self) -> None:
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.dir = Path(self.folder.name)

    def device(self) -> ProtocolDevice:
        """A protocol device, closed when the test ends."""
        device = ProtocolDevice()
        self.addCleanup(device.close)
        return device

    def bridge(self, flip_at: int | None = None) -> Bridge:
        """Two lines bridged back to back, closed when the test ends."""
        bridge = Bridge(flip_at)
        self.addCleanup(bridge.close)
        return bridge

    def empty_folder(self, name: str) -> Path:
        """A new folder of this name in the test's folder (blanks as dashes)."""
        folder = self.dir / name.replace(" ", "-")
        folder.mkdir()
        return folder

    def record_file(self, block: bytes, payload: bytes) -> Path:
        path = self.dir / "sent.rec"
        path.write_bytes(block + payload)
        return path

    def text_file(self) -> Path:
        path = self.dir / "notes.txt"
        path.write_bytes(pattern(300, 5))
        return path

    def only_file(self, folder: Path) -> bytes:
        files = [p for p in folder.iterdir() if p.is_file()]
        self.assertEqual(len(files), 1, [p.name for p in files])
        return files[0].read_bytes()

    def test_the_device_keeps_every_kind_the_tool_sends_byte_identical(self) -> None:
        for label, block, payload in KINDS:
            with self.subTest(kind=label):
                device = self.device()
                device.start_receiving()
                result = run_tool("send", device.path, str(self.record_file(block, payload)))
                kept = device.join()
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(kept, [(block, payload, True)])

    def test_the_tool_keeps_every_kind_the_device_sends_byte_identical(self) -> None:
        for label, block, payload in KINDS:
            with self.subTest(kind=label):
                device = self.device()
                into = self.empty_folder(label)
                device.start_sending([(block, payload)], interactive=label == "value")
                result = run_tool("receive", device.path, "--dir", str(into))
                device.join()
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.only_file(into), block + payload)

    def test_every_kind_passes_from_one_tool_to_another_through_bridged_lines(self) -> None:
        for label, block, payload in KINDS:
            with self.subTest(kind=label):
                bridge = self.bridge()
                into = self.empty_folder("bridged-" + label)
                receiver = start_tool("receive", bridge.paths[1], "--dir", str(into), PATIENT)
                self.assertTrue(bridge.wait_until_opened(1), "the receiving tool did not open")
                sent = run_tool("send", bridge.paths[0], PATIENT,
                                str(self.record_file(block, payload)))
                code, err = finish(receiver)
                self.assertEqual(sent.returncode, 0, sent.stderr)
                self.assertEqual(code, 0, err)
                self.assertEqual(self.only_file(into), block + payload)

    def test_a_record_damaged_between_two_tools_is_refused_and_its_sender_told(self) -> None:
        # The opening byte, the start mark and the 49-byte block, then the
        # payload's start mark: the flip lands in payload byte 3.
        bridge = self.bridge(flip_at=1 + 1 + 49 + 1 + 3)
        into = self.empty_folder("bridged-damaged")
        receiver = start_tool("receive", bridge.paths[1], "--dir", str(into), PATIENT)
        self.assertTrue(bridge.wait_until_opened(1), "the receiving tool did not open")
        sent = run_tool("send", bridge.paths[0], PATIENT, "--text", "NOTES", str(self.text_file()))
        code, err = finish(receiver)
        self.assertEqual(code, 1, err)
        self.assertIn("the check byte of 'NOTES' does not match its data", err)
        self.assertEqual(list(into.iterdir()), [])
        self.assertEqual(sent.returncode, 1, sent.stderr)
        self.assertNotIn("sent 'NOTES'", sent.stderr)
        self.assertIn("sending 'NOTES': the peer reported an error ('+')", sent.stderr)


if __name__ == "__main__":
    unittest.main()
