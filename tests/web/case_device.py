"""A device for the page's runner of the table of cases, beside the one that
damages records (tests/cases/damaging_device.py): it sends a record of a
kind that one has not, or takes what the page sends and tells what came.
Written from the line protocol's side (protocol_device.py), not from the page
or the tool.

    python3 case_device.py send-value NAME   a single value, in interactive mode
    python3 case_device.py send-backup       a backup, the record that has no name
    python3 case_device.py receive           takes records until END

prints the path of the device's pseudo-terminal on a line of its own, plays
one session, prints what it took (receive: one JSON object a record, {"name":
hex, "size": payload bytes, "check_ok": bool}), keeps the line open until its
stdin ends (at most 30 s: a line closed under the host would read as a device
that went away), and exits 0 when the session went by the protocol (1 with
the reason on stderr otherwise).
"""

from __future__ import annotations

import json
import select
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "protocol_device"))
from protocol_device import FILL, DeviceError, ProtocolDevice, check_byte  # noqa: E402

NAME_AT = 10
NAME_BYTES = 8
SESSION_LIMIT = 60.0  # seconds


def value_block(name: bytes) -> bytes:
    """The 49-byte block of a single value (datatype VM), as a device sends it."""
    block = bytearray([FILL] * 48)
    block[0:10] = b"VAL\x00VM\x00\x01\x00\x01"
    block[NAME_AT:NAME_AT + len(name)] = name
    block[18:28] = b"VariableR\n"
    return bytes(block) + bytes([check_byte(block)])


# The number 42 as a single value carries it.
VALUE_42 = bytes([0, 1, 0, 1, 4, 0x20, 0, 0, 0, 0, 0, 0, 1, 1])


def backup_block() -> bytes:
    """The 39-byte block of a backup: its tag, then fill; it holds no name."""
    return b"BUTYPEA02" + bytes([FILL] * 30)


def name_of(block: bytes) -> bytes:
    return block[NAME_AT:NAME_AT + NAME_BYTES].split(bytes([FILL]))[0].split(b"\x00")[0]


def main(arguments: list[str]) -> int:
    device = ProtocolDevice(wait=5.0)
    print(device.path, flush=True)
    try:
        if arguments[0] == "send-value":
            name = arguments[1].encode("latin-1")
            device.start_sending([(value_block(name), VALUE_42)], interactive=True)
        elif arguments[0] == "send-backup":
            device.start_sending([(backup_block(), bytes(i % 251 for i in range(32768)))])
        elif arguments[0] == "receive":
            device.start_receiving()
        else:
            raise DeviceError(f"no such session: {arguments[0]}")
        for block, payload, check_ok in device.join(SESSION_LIMIT):
            print(json.dumps({"name": name_of(block).hex(), "size": len(payload),
                              "check_ok": check_ok}), flush=True)
    except (DeviceError, IndexError) as error:
        print(f"case_device: {error}", file=sys.stderr)
        return 1
    finally:
        select.select([sys.stdin], [], [], 30.0)
        device.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
