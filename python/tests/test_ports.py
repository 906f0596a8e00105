# SPDX-License-Identifier: MIT
"""velmo.list_ports() through the velmo tool (`velmo ports --json`): the
facts of a fake machine laid out as the kernel lays out /sys and /dev, and
what happens without the tool or with one that fails."""

from __future__ import annotations

import os
import pathlib
import stat

import pytest

import velmo
from velmo import Port, UsbDetails


class FakeMachine:
    """A /sys and a /dev with class/tty entries linked into devices/."""

    def __init__(self, root: pathlib.Path) -> None:
        self.sysfs = root / "sys"
        self.dev = root / "dev"
        (self.sysfs / "class" / "tty").mkdir(parents=True)
        (self.dev / "serial" / "by-id").mkdir(parents=True)

    def attributes(self, directory: pathlib.Path, **values: str) -> None:
        directory.mkdir(parents=True, exist_ok=True)
        for name, value in values.items():
            (directory / name).write_text(value + "\n")

    def driver(self, device: pathlib.Path, bus: str, name: str) -> None:
        driver = self.sysfs / "bus" / bus / "drivers" / name
        driver.mkdir(parents=True)
        (device / "driver").symlink_to(os.path.relpath(driver, device))

    def tty(self, name: str, device: pathlib.Path) -> None:
        entry = device / "tty" / name
        entry.mkdir(parents=True)
        (entry / "device").symlink_to("../../../" + device.name)
        (self.sysfs / "class" / "tty" / name).symlink_to(
            os.path.relpath(entry, self.sysfs / "class" / "tty"))
        (self.dev / name).write_text("")

    def stable_name(self, link: str, name: str) -> None:
        (self.dev / "serial" / "by-id" / link).symlink_to("../../" + name)


def test_a_usb_adapter_and_a_uart_come_with_their_facts(tmp_path, tool, monkeypatch) -> None:
    monkeypatch.setenv("VELMO_TOOL", tool)
    machine = FakeMachine(tmp_path)
    usb = machine.sysfs / "devices" / "pci0000:00" / "usb1" / "1-1"
    machine.attributes(usb, idVendor="1a2b", idProduct="3c4d", manufacturer="Acme Cables",
                       product="Serial Lead", serial="A10K3")
    port = usb / "1-1:1.0" / "ttyUSB0"
    port.mkdir(parents=True)
    machine.driver(port, "usb-serial", "acme_serial")
    machine.tty("ttyUSB0", port)
    machine.stable_name("usb-Acme_Cables_Serial_Lead_A10K3-if00-port0", "ttyUSB0")
    uart = machine.sysfs / "devices" / "platform" / "serial8250"
    uart.mkdir(parents=True)
    machine.driver(uart, "platform", "serial8250")
    machine.tty("ttyS0", uart)
    machine.attributes(uart / "tty" / "ttyS0", type="4")

    dev = str(machine.dev)
    assert velmo.list_ports(sysfs=machine.sysfs, dev=machine.dev) == [
        Port(f"{dev}/ttyS0", "ttyS0", "serial8250", None, ()),
        Port(f"{dev}/ttyUSB0", "ttyUSB0", "acme_serial",
             UsbDetails("1a2b", "3c4d", "Acme Cables", "Serial Lead", "A10K3"),
             (f"{dev}/serial/by-id/usb-Acme_Cables_Serial_Lead_A10K3-if00-port0",)),
    ]
    assert velmo.list_ports(sysfs=tmp_path / "nothing", dev=machine.dev) == []
    chosen = velmo.list_ports("usb:1a2b::A10", sysfs=machine.sysfs, dev=machine.dev)
    assert [p.name for p in chosen] == ["ttyUSB0"]
    assert velmo.list_ports("usb:ffff:", sysfs=machine.sysfs, dev=machine.dev) == []
    with pytest.raises(velmo.Failed, match="no USB selector"):
        velmo.list_ports("usb:zz", sysfs=machine.sysfs, dev=machine.dev)


def test_a_bluetooth_link_is_listed_as_no_serial_adapter(tmp_path, tool, monkeypatch) -> None:
    monkeypatch.setenv("VELMO_TOOL", tool)
    machine = FakeMachine(tmp_path)
    link = machine.sysfs / "devices" / "virtual" / "tty" / "rfcomm0"
    link.mkdir(parents=True)
    (machine.sysfs / "class" / "tty" / "rfcomm0").symlink_to(
        os.path.relpath(link, machine.sysfs / "class" / "tty"))
    (machine.dev / "rfcomm0").write_text("")
    [port] = velmo.list_ports(sysfs=machine.sysfs, dev=machine.dev)
    assert port.name == "rfcomm0"
    assert not port.is_serial_adapter
    assert port.not_an_adapter


def _script(path: pathlib.Path, body: str) -> str:
    path.write_text("#!/bin/sh\n" + body + "\n")
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return str(path)


@pytest.mark.parametrize(
    "body, words",
    [
        ("echo 'velmo: cannot read /sys' >&2; exit 1", "velmo: cannot read /sys"),
        ("exit 3", "ended with exit status 3"),
        ("echo 'not json'", "no port"),
        ("echo '{\"node\": \"/dev/ttyS0\"}'", "no port"),
        ("echo '{\"node\": 1, \"name\": \"\", \"driver\": \"\", \"usb\": null, \"by_id\": []}'",
         "no port"),
    ],
    ids=["fails", "fails_silently", "not_json", "fields_missing", "wrong_type"],
)
def test_a_tool_that_fails_or_answers_nonsense_is_failed(tmp_path, monkeypatch, body,
                                                         words) -> None:
    monkeypatch.setenv("VELMO_TOOL", _script(tmp_path / "velmo", body))
    with pytest.raises(velmo.Failed, match=words):
        velmo.list_ports()


def test_without_the_tool_the_error_says_how_to_get_it(tmp_path, monkeypatch) -> None:
    monkeypatch.delenv("VELMO_TOOL", raising=False)
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(velmo.ToolNotFound, match="apt-get install velmo") as raised:
        velmo.list_ports()
    assert isinstance(raised.value, FileNotFoundError)
    monkeypatch.setenv("VELMO_TOOL", str(tmp_path / "missing"))
    with pytest.raises(velmo.ToolNotFound, match="from VELMO_TOOL"):
        velmo.list_ports()
