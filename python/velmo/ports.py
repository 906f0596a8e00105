# SPDX-License-Identifier: MIT
"""The serial devices of this machine, as the velmo tool finds them.

list_ports() runs `velmo ports --json` and reads its lines, so that Python
sees the very facts the tool shows, from the same place: the tool of the
Debian package `velmo` (or an install from source) must be there, on PATH
or at the path in the environment variable VELMO_TOOL.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Tuple, Union

from .errors import Failed

TOOL_VARIABLE = "VELMO_TOOL"
# Listing reads a few files under /sys and /dev; this bounds a tool that hangs.
_TOOL_SECONDS = 30.0

PathLike = Union[str, "os.PathLike[str]"]


class ToolNotFound(FileNotFoundError):
    """The velmo tool, which list_ports() runs, is not installed; the message
    says how to get it."""


@dataclass(frozen=True)
class UsbDetails:
    """What a USB adapter reports of itself: ids as four hex digits, texts
    as the device gave them ("" where it gives none)."""

    vendor_id: str
    product_id: str
    manufacturer: str
    product: str
    serial: str


@dataclass(frozen=True)
class Port:
    """One serial device: its node ("/dev/ttyUSB0"), its name ("ttyUSB0"),
    its driver, the USB adapter's details (None for other devices), its
    stable names under /dev/serial/by-id, and for a port that is no serial
    adapter (a Bluetooth link, a console) what it is instead; the tool's
    --all and --watch leave those out unless they are named."""

    node: str
    name: str
    driver: str
    usb: Optional[UsbDetails]
    by_id: Tuple[str, ...]
    not_an_adapter: Optional[str] = None

    @property
    def is_serial_adapter(self) -> bool:
        """Whether the port is a serial adapter (not_an_adapter is None)."""
        return self.not_an_adapter is None


def tool_path() -> str:
    """The velmo tool list_ports() runs: VELMO_TOOL, or `velmo` on PATH.
    Raises ToolNotFound when there is none."""
    explicit = os.environ.get(TOOL_VARIABLE)
    if explicit:
        if not (os.path.isfile(explicit) and os.access(explicit, os.X_OK)):
            raise ToolNotFound(f"{explicit} (from {TOOL_VARIABLE}) is not the velmo tool: "
                               "no such executable")
        return explicit
    found = shutil.which("velmo")
    if found is None:
        raise ToolNotFound(
            "listing ports needs the velmo tool, which is not on PATH: install it "
            f"(apt-get install velmo, or the velmo .deb), or set {TOOL_VARIABLE} to its path")
    return found


def list_ports(*choose: str, sysfs: Optional[PathLike] = None,
               dev: Optional[PathLike] = None) -> List[Port]:
    """The serial devices of this machine, in the order `velmo ports` lists
    them; with `choose`, those that any of its USB selectors
    ("usb:VID:PID[:SERIAL]", an empty field for any) chooses, as the tool
    takes them. `sysfs` and `dev` read another tree than /sys and /dev (as
    the tool's --sysfs and --dev). Raises ToolNotFound without the velmo
    tool, and Failed when it fails (a selector it refuses) or answers with
    what is no list of ports."""
    command = [tool_path(), "ports", "--json", *choose]
    if sysfs is not None:
        command += ["--sysfs", os.fspath(sysfs)]
    if dev is not None:
        command += ["--dev", os.fspath(dev)]
    try:
        done = subprocess.run(command, capture_output=True, stdin=subprocess.DEVNULL,
                              timeout=_TOOL_SECONDS, check=False)
    except subprocess.TimeoutExpired:
        raise Failed(f"{command[0]} ports gave no list within {_TOOL_SECONDS:g} s") from None
    except OSError as error:
        raise Failed(f"cannot run {command[0]}: {error.strerror}", errno=error.errno) from None
    if done.returncode != 0:
        said = done.stderr.decode("utf-8", "replace").strip()
        raise Failed(said or f"{command[0]} ports ended with exit status {done.returncode}",
                     exit_code=done.returncode if done.returncode > 0 else None)
    return [_port(line) for line in done.stdout.decode("utf-8", "replace").splitlines()
            if line.strip()]


def _port(line: str) -> Port:
    try:
        fields = json.loads(line)
        usb = fields["usb"]
        return Port(
            node=_text(fields, "node"),
            name=_text(fields, "name"),
            driver=_text(fields, "driver"),
            usb=None if usb is None else UsbDetails(
                *(_text(usb, key) for key in
                  ("vendor_id", "product_id", "manufacturer", "product", "serial"))),
            by_id=tuple(_texts(fields["by_id"])),
            not_an_adapter=_text_or_none(fields, "not_an_adapter"),
        )
    except (ValueError, KeyError, TypeError) as error:
        raise Failed(f"velmo ports --json gave a line that is no port ({error}): {line!r}") \
            from None


def _text(fields: Dict[str, Any], key: str) -> str:
    value = fields[key]
    if not isinstance(value, str):
        raise TypeError(f"{key} is no text")
    return value


def _text_or_none(fields: Dict[str, Any], key: str) -> Optional[str]:
    return None if fields.get(key) is None else _text(fields, key)


def _texts(values: Any) -> List[str]:
    if not isinstance(values, list) or not all(isinstance(v, str) for v in values):
        raise TypeError("by_id is no list of texts")
    return values


__all__ = ["Port", "ToolNotFound", "UsbDetails", "list_ports", "tool_path"]
