# SPDX-License-Identifier: MIT
"""Fixtures: the velmo tool's virtual device (`velmo peer`) on a
pseudo-terminal, and the C headers the binding must agree with.

The libraries under test are those the dynamic loader finds, or
VELMO_LIBRARY and VELMO_CORE_LIBRARY (the build's libvelmo.so.0 and
libvelmo-core.so.0 when the tests run from ctest); the tool is VELMO_TOOL,
or `velmo` on PATH.
"""

from __future__ import annotations

import os
import pathlib
import selectors
import shutil
import subprocess
import sys
from typing import Callable, Iterator, List

import pytest

# Every wait on the device is bounded by this.
DEVICE_START_SECONDS = 10.0
DEVICE_STOP_SECONDS = 5.0


def _tool() -> str:
    tool = os.environ.get("VELMO_TOOL") or shutil.which("velmo")
    if not tool:
        pytest.skip("no velmo tool (set VELMO_TOOL, or put velmo on PATH)")
    return tool


@pytest.fixture
def tool() -> str:
    """The velmo tool, as a path."""
    return _tool()


class Device:
    """A running `velmo peer`: the path to open, and the directory it keeps records in."""

    def __init__(self, tool: str, store: pathlib.Path, log: pathlib.Path, options: List[str]):
        self.store = store
        self.log = log
        with open(log, "wb") as log_file:
            self.process = subprocess.Popen(
                [tool, "peer", "--dir", str(store), "--timeout", "20", *options],
                stdout=subprocess.PIPE,
                stderr=log_file,
                stdin=subprocess.DEVNULL,
            )
        self.path = self._announced_path()

    def _announced_path(self) -> str:
        assert self.process.stdout is not None
        with selectors.DefaultSelector() as selector:
            selector.register(self.process.stdout, selectors.EVENT_READ)
            if not selector.select(DEVICE_START_SECONDS):
                self.stop()
                raise AssertionError(f"velmo peer announced no path: {self.log.read_text()}")
        line = self.process.stdout.readline().decode().strip()
        if not line:
            self.stop()
            raise AssertionError(f"velmo peer ended without a path: {self.log.read_text()}")
        return line

    def kept(self) -> List[str]:
        """The file names of the records it keeps."""
        return sorted(p.name for p in self.store.iterdir() if not p.name.startswith("."))

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(DEVICE_STOP_SECONDS)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(DEVICE_STOP_SECONDS)
        if self.process.stdout is not None:
            self.process.stdout.close()


@pytest.fixture
def start_device(tmp_path: pathlib.Path) -> Iterator[Callable[..., Device]]:
    """Starts `velmo peer` with the given options (--refuse, --ask, ...) on a
    store of its own in the test's temporary directory; stopped after the test."""
    tool = _tool()
    started: List[Device] = []

    def start(*options: str, store: "pathlib.Path | None" = None) -> Device:
        where = store if store is not None else tmp_path / f"store{len(started)}"
        where.mkdir(exist_ok=True)
        device = Device(tool, where, tmp_path / f"peer{len(started)}.log", list(options))
        started.append(device)
        return device

    yield start
    for device in started:
        device.stop()


@pytest.fixture
def device(start_device: Callable[..., Device]) -> Device:
    """A `velmo peer` with no fault: it takes records and sends back its store."""
    return start_device()


def _header_path() -> pathlib.Path:
    return pathlib.Path(os.environ.get("VELMO_HEADER") or str(
        pathlib.Path(__file__).resolve().parents[2] / "include" / "velmo.h"
    ))


@pytest.fixture(scope="session")
def header_text() -> str:
    """include/velmo.h of the source tree (VELMO_HEADER, or beside these tests)."""
    header = _header_path()
    if not header.exists():
        pytest.skip("no velmo.h to compare with (set VELMO_HEADER)")
    return header.read_text()


@pytest.fixture(scope="session")
def core_header_text() -> str:
    """include/velmo-core.h, beside velmo.h."""
    header = _header_path().with_name("velmo-core.h")
    if not header.exists():
        pytest.skip("no velmo-core.h to compare with (set VELMO_HEADER)")
    return header.read_text()


def run_python(*arguments: str, expect: "int | None" = 0,
               seconds: float = 60) -> subprocess.CompletedProcess:
    """`python3 -m velmo ARGUMENTS` with this interpreter and this import
    path, as a process; its exit status is checked against `expect` (None:
    any)."""
    done = subprocess.run(
        [sys.executable, "-m", "velmo", *arguments],
        capture_output=True, text=True, timeout=seconds, stdin=subprocess.DEVNULL,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)},
    )
    if expect is not None:
        assert done.returncode == expect, (done.returncode, done.stderr)
    return done


@pytest.fixture
def cli() -> Callable[..., subprocess.CompletedProcess]:
    """run_python(): python3 -m velmo as a process."""
    return run_python
