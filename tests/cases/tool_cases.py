# SPDX-License-Identifier: MIT
"""The table of cases (front_doors.json) against the velmo tool.

    VELMO_TOOL=build/tools/velmo/velmo python3 -m unittest tests/cases/tool_cases.py

Every row of the table runs as a subtest: what the tool refuses before any
byte goes out, how it shows names from a device, the files it writes, its
verdict on damaged records, its answer to a device that ends a record early
or is silent, its exit codes and its port lock.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
import threading
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from damaging_device import (  # noqa: E402
    ANSWER_NAMES, DamagingDevice, sent_block, text_payload)

TOOL = os.environ.get("VELMO_TOOL", "velmo")
CASES = json.loads(Path(os.environ.get("VELMO_CASES", HERE / "front_doors.json")).read_text())
RUN_LIMIT = 30  # seconds; every run here takes well under one
SHORTEST = "1"  # tenths of a second: the shortest time-out


def exit_code_of(failure_class: str) -> int:
    return next(row["exit"] for row in CASES["outcomes"] if row["class"] == failure_class)


def tool(*args: str, stdin: bytes | None = None) -> subprocess.CompletedProcess[bytes]:
    return subprocess.run([TOOL, *args], input=stdin, capture_output=True, timeout=RUN_LIMIT,
                          check=False)


class WithDevice:
    """A DamagingDevice playing `session` on a thread while the tool runs."""

    def __init__(self, session, *args) -> None:
        self.device = DamagingDevice(wait=5.0)
        self.error: Exception | None = None
        self.thread = threading.Thread(target=self._play, args=(session, *args))

    def _play(self, session, *args) -> None:
        try:
            session(self.device, *args)
        except Exception as error:  # raised by the test after the tool ends
            self.error = error

    def __enter__(self) -> DamagingDevice:
        self.thread.start()
        return self.device

    def __exit__(self, *_: object) -> None:
        self.thread.join(RUN_LIMIT)
        self.device.close()


class Refusals(unittest.TestCase):
    def test_each_refusal_comes_before_the_line_is_opened(self) -> None:
        with tempfile.TemporaryDirectory() as work:
            for row in CASES["refusals"]:
                with self.subTest(row["case"]):
                    if row["make"] == "value":
                        args = ["--value", f"{row['name']}={row['value']}"]
                    else:
                        text = Path(work, "text")
                        text.write_bytes(b"x" * row["size"])
                        args = ["--text", row["name"], str(text)]
                    # A device that is not there: a refusal never reaches it.
                    done = tool("send", "/nonexistent/tty", *args)
                    err = done.stderr.decode("utf-8", "replace")
                    if row["message"] is None:
                        self.assertEqual(done.returncode, exit_code_of("gone"), err)
                        continue
                    self.assertEqual(done.returncode, exit_code_of("refused"), err)
                    self.assertIn(row["message"], err)
                    self.assertNotIn("/nonexistent/tty", err)


class Receiving(unittest.TestCase):
    def receive(self, name: bytes, size: int, damage: str, out: str, *more: str):
        self.device = WithDevice(DamagingDevice.send_damaged, name, size, damage)
        with self.device as device:
            done = tool("receive", device.path, "--dir", out, "--json", "--no-wait",
                        "-t", SHORTEST if damage == "no_check_byte" else "50", *more)
        return done

    def test_names_from_the_device_are_shown_escaped(self) -> None:
        for row in CASES["shown_names"]:
            name = bytes.fromhex(row["name_hex"])
            if not name:
                continue  # a text block always carries a name
            with self.subTest(row["case"]), tempfile.TemporaryDirectory() as out:
                done = self.receive(name, 3, "none", out)
                err = done.stderr.decode("ascii")  # nothing raw reaches the terminal
                self.assertEqual(done.returncode, 0, err)
                self.assertIn(f"received {row['shown']} (TXT/PG, 3 bytes)", err)

    def test_files_are_named_by_the_rule(self) -> None:
        for row in CASES["file_names"]:
            if row["kind"] != "text":
                continue
            with self.subTest(row["case"]), tempfile.TemporaryDirectory() as out:
                done = self.receive(row["name"].encode(), 3, "none", out)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(os.listdir(out), [row["file"]])

    def test_each_verdict(self) -> None:
        for row in CASES["verdicts"]:
            with self.subTest(row["case"]), tempfile.TemporaryDirectory() as out:
                done = self.receive(row["name"].encode(), row["size"], row["damage"], out)
                err = done.stderr.decode("ascii")
                self.assertEqual(done.returncode, exit_code_of(row["exit_class"]), err)
                record = json.loads(done.stdout.decode().splitlines()[0])
                self.assertEqual(record["check"], row["check"])
                self.assertEqual(record["header"], row["header"])
                file = Path(out, f"{row['name']}.txt")
                self.assertEqual(file.exists(), row["kept"], err)
                self.assertEqual(record["file"] is not None, row["kept"])
                if row["kept"]:
                    self.assertEqual(file.read_bytes(),
                                     sent_block(row["name"].encode(), row["size"], row["damage"])
                                     + text_payload(row["size"]))
                answer = self.device.device.answer_to_check_byte
                self.assertEqual(ANSWER_NAMES.get(answer, answer), row["answer"])
                for words in (row["message"], row["warning"]):
                    if words is not None:
                        self.assertIn(words, err)
                if row["warning"] is None:
                    self.assertNotIn("warning", err)


    def test_each_verdict_when_strict(self) -> None:
        for row in CASES["verdicts"]:
            with self.subTest(row["case"]), tempfile.TemporaryDirectory() as out:
                done = self.receive(row["name"].encode(), row["size"], row["damage"], out,
                                    "--strict")
                err = done.stderr.decode("ascii")
                self.assertEqual(done.returncode, exit_code_of(row["strict_exit_class"]), err)
                # Strict or not, what may be kept is kept.
                self.assertEqual(Path(out, f"{row['name']}.txt").exists(), row["kept"], err)


class SendAnswers(unittest.TestCase):
    def test_each_answer(self) -> None:
        for row in CASES["send_answers"]:
            with self.subTest(row["case"]), tempfile.TemporaryDirectory() as work:
                text = Path(work, "text")
                text.write_bytes(text_payload(row["size"]))
                with WithDevice(DamagingDevice.take_answering, row["answer"]) as device:
                    done = tool("send", device.path, "--text", row["name"], str(text),
                                "-t", SHORTEST)
                err = done.stderr.decode("ascii")
                self.assertEqual(done.returncode, exit_code_of(row["exit_class"]), err)
                self.assertIn(row["message"], err)


class Outcomes(unittest.TestCase):
    def test_the_exit_codes_the_help_lists(self) -> None:
        listed = tool("--help").stdout.decode()
        for row in CASES["outcomes"]:
            with self.subTest(row["class"]):
                if row["class"] != "ok":
                    self.assertRegex(listed, rf"\n  {row['exit']} +\S")


# Holds the lock on a port as every front door takes it (flock on the node)
# until its stdin ends.
HOLDER = """
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()
"""


class Lock(unittest.TestCase):
    def test_a_port_another_process_holds_is_busy(self) -> None:
        row = CASES["lock"]
        device = DamagingDevice(wait=5.0)
        holder = subprocess.Popen([sys.executable, "-c", HOLDER, device.path],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            assert holder.stdout is not None
            self.assertEqual(holder.stdout.readline(), b"held\n")
            done = tool("send", device.path, "--value", "X=1", "-t", SHORTEST)
            err = done.stderr.decode()
            self.assertEqual(done.returncode, exit_code_of(row["exit_class"]), err)
            self.assertIn(row["message"], err)
            self.assertIn(f"process {holder.pid} (", err)
        finally:
            holder.communicate(timeout=RUN_LIMIT)
            device.close()


if __name__ == "__main__":
    unittest.main()
