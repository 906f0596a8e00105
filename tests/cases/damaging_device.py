# SPDX-License-Identifier: MIT
"""The device of the table of cases, which damages one record on purpose.

Written from the line protocol's side (protocol_device.py): it sends a text
record with the damage a row of front_doors.json names, then END; or takes
records and answers a header block as a row says; or plays a plain session
of a kind a row needs. Every runner of the table plays against it, the
page's through a child process:

    python3 damaging_device.py verdict wrong_check_byte BAD 300
    python3 damaging_device.py answer nul_to_header
    python3 damaging_device.py send-value NAME   a single value, in interactive mode
    python3 damaging_device.py send-backup       a backup, the record that has no name
    python3 damaging_device.py receive           takes records until END

prints the path of the device's pseudo-terminal on a line of its own, plays
one session, prints what came of it (verdict: "answer ACK" or "answer +", the
host's answer to the check byte; receive: one JSON object a record taken,
{"name": hex, "size": payload bytes, "check_ok": bool}), keeps the line open
until its stdin ends (at most 30 s: a line closed under the host would read
as a device that went away), and exits 0 when the session went as the row
has it (1 with the reason on stderr otherwise).
"""

from __future__ import annotations

import json
import select
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "protocol_device"))
from protocol_device import (  # noqa: E402
    ACK, DC3, FILL, NUL, START, SYN, VALUE_42, DeviceError, ProtocolDevice, check_byte, classify,
    end_block, text_block, value_block)

# The host's answers to a check byte, as the table names them.
ANSWER_NAMES = {ACK: "ACK", 0x2B: "+"}

DAMAGES = ("none", "wrong_check_byte", "no_check_byte", "header_check_byte")
ANSWERS = ("nul_to_header", "silence")


NAME_AT = 10
NAME_BYTES = 8
SESSION_LIMIT = 60.0  # seconds


def backup_block() -> bytes:
    """The 39-byte block of a backup: its tag, then fill; it holds no name."""
    return b"BUTYPEA02" + bytes([FILL] * 30)


def name_of(block: bytes) -> bytes:
    return block[NAME_AT:NAME_AT + NAME_BYTES].split(bytes([FILL]))[0].split(b"\x00")[0]


def sent_block(name: bytes, size: int, damage: str) -> bytes:
    """The block the device sends for a row: its last byte off by one for
    header_check_byte."""
    block = bytearray(text_block(name, size))
    if damage == "header_check_byte":
        block[-1] = (block[-1] + 1) % 256
    return bytes(block)


def text_payload(size: int) -> bytes:
    return bytes(0x20 + (i * 7) % 0x5F for i in range(size))


class DamagingDevice(ProtocolDevice):
    """A ProtocolDevice that damages what a row names."""

    # What the host answered the check byte (ACK, '+'), None for nothing.
    answer_to_check_byte: int | None = None

    def send_damaged(self, name: bytes, size: int, damage: str) -> None:
        """Opens the exchange, sends one text record damaged so, then END."""
        if damage not in DAMAGES:
            raise DeviceError(f"no such damage: {damage}")
        block = sent_block(name, size, damage)
        payload = text_payload(size)
        self.wait_for_open()
        self.write(bytes([SYN]))
        if self.read_byte("the answer to the opening byte") != DC3:
            raise DeviceError("the host did not answer the opening byte with DC3")
        self.write(bytes([START]) + block)
        if self.read_byte("the answer to a header block") != ACK:
            raise DeviceError("the host did not take the header block")
        self.write(bytes([START]) + payload)
        if damage != "no_check_byte":
            check = check_byte(payload)
            self.write(bytes([check ^ 0xFF if damage == "wrong_check_byte" else check]))
        # Silent where the check byte is due, the host answers after its
        # time-out. A device stops sending at any answer but ACK.
        self.answer_to_check_byte = self.answer_if_any(2.0)
        if self.answer_to_check_byte != ACK:
            return
        self.write(bytes([START]) + end_block())
        if self.read_byte("the answer to END") != NUL:
            raise DeviceError("the host did not answer END with 0x00")

    def answer_if_any(self, seconds: float) -> int | None:
        ready, _, _ = select.select([self.master], [], [], seconds)
        if not ready:
            return None
        return self.read_byte("the host's answer to the check byte")

    def take_answering(self, answer: str) -> None:
        """Takes the opening and one header block, and answers it as a row says."""
        if answer not in ANSWERS:
            raise DeviceError(f"no such answer: {answer}")
        if answer == "silence":
            # The host's opening byte is read and never answered.
            self.read_byte("the opening byte")
            return
        self.read_byte("the opening byte")
        self.write(bytes([DC3]))
        if self.read_byte("a start mark") != START:
            raise DeviceError("no start mark before a header block")
        first = self.read_bytes(9, "header")
        self.read_bytes(classify(first).block_length - 9, "header")
        self.write(bytes([NUL]))


def plain_session(device: ProtocolDevice, arguments: list[str]) -> list[tuple[bytes, bytes, bool]]:
    """Plays a session with nothing damaged; what it took, when it received."""
    if arguments[0] == "send-value":
        name = arguments[1].encode("latin-1")
        device.start_sending([(value_block(name), VALUE_42)], interactive=True)
    elif arguments[0] == "send-backup":
        device.start_sending([(backup_block(), bytes(i % 251 for i in range(32768)))])
    elif arguments[0] == "receive":
        device.start_receiving()
    else:
        raise DeviceError(f"no such session: {arguments[0]}")
    return device.join(SESSION_LIMIT)


def main(arguments: list[str]) -> int:
    device = DamagingDevice(wait=5.0)
    print(device.path, flush=True)
    try:
        if arguments[0] == "verdict":
            device.send_damaged(arguments[2].encode("latin-1"), int(arguments[3]), arguments[1])
            answer = device.answer_to_check_byte
            print(f"answer {ANSWER_NAMES.get(answer, answer)}", flush=True)
        elif arguments[0] == "answer":
            device.take_answering(arguments[1])
        else:
            for block, payload, check_ok in plain_session(device, arguments):
                print(json.dumps({"name": name_of(block).hex(), "size": len(payload),
                                  "check_ok": check_ok}), flush=True)
    except (DeviceError, IndexError, ValueError) as error:
        print(f"damaging_device: {error}", file=sys.stderr)
        return 1
    finally:
        select.select([sys.stdin], [], [], 30.0)
        device.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
