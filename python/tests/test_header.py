# SPDX-License-Identifier: MIT
"""The binding agrees with velmo.h and velmo-core.h: codes, status texts,
version and the layout of the structures it hands the libraries."""

from __future__ import annotations

import ctypes
import re
import shutil
import subprocess

import pytest

import velmo
from velmo._library import MESSAGE_SIZE, Problem, Verdict, VelmoData


def constants(header: str, group: str) -> dict:
    return {
        name: int(value)
        for name, value in re.findall(rf"\bVELMO_{group}_([A-Z0-9_]+)\s*=\s*(\d+)", header)
    }


@pytest.mark.parametrize(
    "group, enum", [("ST", velmo.Status), ("FMT", velmo.Format), ("DT", velmo.Datatype)]
)
def test_codes_are_those_of_the_header(header_text: str, group: str, enum) -> None:
    expected = constants(header_text, group)
    assert expected, f"no VELMO_{group}_ constants found"
    assert {m.name: m.value for m in enum if m.value != 0} == expected


def test_classes_and_checks_are_those_of_the_core_header(core_header_text: str) -> None:
    found = {name: int(value) for name, value in
             re.findall(r"\bVELMOCORE_([A-Z_]+)\s*=\s*(\d+)", core_header_text)}
    classes = {name: value for name, value in found.items()
               if not name.startswith(("CHECK_", "CLASS_COUNT", "SENDING", "RECEIVING"))}
    assert {c.name: c.value for c in velmo.FailureClass} == classes
    assert len(velmo.FailureClass) == found["CLASS_COUNT"]
    checks = {name[len("CHECK_"):]: value for name, value in found.items()
              if name.startswith("CHECK_")}
    assert {c.name: c.value for c in velmo.Check} == checks
    (size,) = re.findall(r"#define VELMOCORE_MESSAGE_SIZE (\d+)", core_header_text)
    assert MESSAGE_SIZE == int(size)


def test_status_messages_are_the_headers_wording(header_text: str) -> None:
    # A row may be wrapped after the code: X(VELMO_ST_..., \ "...").
    table = dict(re.findall(r'X\(VELMO_ST_([A-Z_]+),\s*(?:\\\s*)?"([^"]*)"\)', header_text))
    assert len(table) == 16
    assert {s.name: s.message for s in velmo.Status if s is not velmo.Status.NONE} == table
    assert velmo.Status.DONE.constant == "VELMO_ST_DONE"


def test_version_is_the_headers(header_text: str) -> None:
    (version,) = re.findall(r'#define VELMO_VERSION_STRING "([^"]+)"', header_text)
    assert velmo.__version__ == version


@pytest.mark.parametrize(
    "structure, c_name",
    [(VelmoData, "velmodata"), (Problem, "velmocore_problem"), (Verdict, "velmocore_verdict")],
)
def test_layouts_are_the_c_compilers(
    tmp_path, header_text: str, core_header_text: str, structure, c_name: str
) -> None:
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to compare the layouts with")
    (tmp_path / "velmo.h").write_text(header_text)
    (tmp_path / "velmo-core.h").write_text(core_header_text)
    fields = [name for name, _ in structure._fields_]
    program = tmp_path / "layout.c"
    program.write_text(
        '#include <stddef.h>\n#include <stdio.h>\n#include "velmo-core.h"\nint main(void) {\n'
        f'    printf("size %zu\\n", sizeof({c_name}));\n'
        + "".join(f'    printf("{f} %zu\\n", offsetof({c_name}, {f}));\n' for f in fields)
        + "    return 0;\n}\n"
    )
    binary = tmp_path / "layout"
    subprocess.run([compiler, "-std=c99", "-I", str(tmp_path), str(program), "-o", str(binary)],
                   check=True, timeout=60)
    output = subprocess.run([str(binary)], check=True, capture_output=True, text=True, timeout=10)
    c_layout = dict(line.split() for line in output.stdout.splitlines())
    python_layout = {f: str(getattr(structure, f).offset) for f in fields}
    python_layout["size"] = str(ctypes.sizeof(structure))
    assert python_layout == c_layout
