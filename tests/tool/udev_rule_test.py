#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The velmo package's udev rule, read as udev reads it.

Debian 12's udevadm has no `verify`, and `udevadm test` needs a running udev,
so the rule's lines are parsed here by udev's syntax (KEY{ATTR}OP"VALUE",
parted by commas), their keys and operators checked, and the rule run on the
device chains of a few kinds of tty: it must tag exactly the USB serial
adapters uaccess, from a file that sorts before the seat rules, and leave
groups and modes alone."""

import os
import re
import unittest
from pathlib import Path

SOURCE = Path(os.environ.get("VELMO_PROJECT", Path(__file__).resolve().parents[2]))
RULE = SOURCE / "packaging" / "debian" / "70-velmo.rules"

MATCH_KEYS = {"ACTION", "SUBSYSTEM", "SUBSYSTEMS", "DRIVERS", "KERNEL", "KERNELS"}
ASSIGN_KEYS = {"TAG", "GOTO", "LABEL"}
PARENT_KEYS = {"SUBSYSTEMS", "DRIVERS", "KERNELS"}
PAIR = re.compile(r'\s*([A-Z_]+)(\{[^}]*\})?\s*(==|!=|\+=|-=|:=|=)\s*"([^"]*)"\s*(,|$)')


def parse(text: str) -> list[list[tuple[str, str, str]]]:
    rules = []
    for number, line in enumerate(text.splitlines(), 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        pairs, at = [], 0
        while at < len(line):
            found = PAIR.match(line, at)
            if not found:
                raise ValueError(f"line {number}: no KEY OP \"VALUE\" at: {line[at:]!r}")
            pairs.append((found[1], found[3], found[4]))
            at = found.end()
        rules.append(pairs)
    return rules


# A device event: the device's subsystem, its kernel name, and its chain of
# devices (itself first, then its parents) as (subsystem, driver).
def tags(rules, action: str, subsystem: str, chain: list[tuple[str, str]]) -> set[str]:
    labels = {value: i for i, rule in enumerate(rules) for key, _, value in rule if key == "LABEL"}
    found: set[str] = set()
    i = 0
    while i < len(rules):
        rule, jump = rules[i], None
        here = {"ACTION": action, "SUBSYSTEM": subsystem}

        def agrees(key, op, value, have):
            return (have == value) == (op == "==")

        matched = all(agrees(k, op, v, here[k]) for k, op, v in rule if k in here)
        parent_keys = [(k, op, v) for k, op, v in rule if k in PARENT_KEYS]
        if parent_keys:
            matched = matched and any(
                all(agrees(k, op, v, {"SUBSYSTEMS": s, "DRIVERS": d}[k]) for k, op, v in parent_keys)
                for s, d in chain)
        if matched:
            for key, op, value in rule:
                if key == "TAG" and op == "+=":
                    found.add(value)
                if key == "GOTO":
                    jump = labels[value]
        i = jump if jump is not None else i + 1
    return found


class UdevRule(unittest.TestCase):
    rules = parse(RULE.read_text())

    def test_each_key_is_one_udev_knows_with_an_operator_it_takes(self) -> None:
        for rule in self.rules:
            for key, op, value in rule:
                if key in MATCH_KEYS:
                    self.assertIn(op, {"==", "!="}, key)
                else:
                    self.assertIn(key, ASSIGN_KEYS, f"{key} is not a key this rule may use")
                    self.assertIn(op, {"=", "+="} if key == "TAG" else {"="}, key)

    def test_every_goto_has_its_label_and_no_group_or_mode_is_set(self) -> None:
        keys = [(key, value) for rule in self.rules for key, _, value in rule]
        labels = {value for key, value in keys if key == "LABEL"}
        for key, value in keys:
            if key == "GOTO":
                self.assertIn(value, labels)
        self.assertFalse({"GROUP", "MODE", "OWNER"} & {key for key, _ in keys})

    def test_it_sorts_before_the_seat_rules_and_is_the_rule_doctor_looks_for(self) -> None:
        self.assertLess(RULE.name, "73-seat-late.rules")
        doctor = (SOURCE / "tools" / "velmo" / "hardware" / "doctor.hpp").read_text()
        self.assertIn(f'kUdevRuleName = "{RULE.name}"', doctor)
        self.assertIn(f"packaging/debian/{RULE.name}", (SOURCE / "cmake" / "VelmoInstall.cmake").read_text())

    def test_tags_the_usb_serial_adapters_and_nothing_else(self) -> None:
        usb_serial = [("usb-serial", "ftdi_sio"), ("usb", "ftdi_sio"), ("usb", "usb")]
        cdc_acm = [("usb", "cdc_acm"), ("usb", "usb")]
        cases = [
            ("a usb-serial adapter's tty", "add", "tty", [("tty", "")] + usb_serial, True),
            ("a CDC-ACM modem's tty", "add", "tty", [("tty", "")] + cdc_acm, True),
            ("the same on change", "change", "tty", [("tty", "")] + cdc_acm, True),
            ("a UART", "add", "tty", [("tty", ""), ("platform", "serial8250")], False),
            ("a Bluetooth link", "add", "tty", [("tty", ""), ("bluetooth", "")], False),
            ("a Bluetooth link through a USB dongle", "add", "tty",
             [("tty", ""), ("bluetooth", ""), ("usb", "btusb"), ("usb", "usb")], False),
            ("a USB network adapter's tty-less interface", "add", "net", cdc_acm, False),
            ("the usb-serial port device itself", "add", "usb-serial", usb_serial, False),
            ("an adapter's tty as it goes", "remove", "tty", [("tty", "")] + usb_serial, False),
        ]
        for label, action, subsystem, chain, tagged in cases:
            with self.subTest(label):
                self.assertEqual("uaccess" in tags(self.rules, action, subsystem, chain), tagged)


if __name__ == "__main__":
    unittest.main()
