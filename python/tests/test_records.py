# SPDX-License-Identifier: MIT
"""Records and record files through the core: what files hold, how they are
named and written, the bytes that are not one record, and the names that
cannot reach the core as they are."""

from __future__ import annotations

import errno
import re

import pytest

import velmo
from velmo import Datatype, Format, Record


def test_a_record_file_reads_back_as_the_record_written(tmp_path) -> None:
    records = (Record.text("HELLO", "Hello"), Record.single_value("X", 123), Record.text("E", b""))
    for record in records:
        path = velmo.write_record_file(tmp_path, record)
        assert path == str(tmp_path / record.file_name)
        back = velmo.read_record_file(path)
        assert (back.name, back.format, back.datatype, back.payload, back.value) == (
            record.name, record.format, record.datatype, record.payload, record.value)
        assert len(back.header) == 49
        assert (tmp_path / record.file_name).read_bytes() == back.header + record.payload
        assert record.file_bytes() == back.header + record.payload


def test_a_record_file_is_never_replaced_unasked(tmp_path) -> None:
    velmo.write_record_file(tmp_path, Record.text("HELLO", "first"))
    with pytest.raises(velmo.Failed) as raised:
        velmo.write_record_file(tmp_path, Record.text("HELLO", "second"))
    assert raised.value.errno == errno.EEXIST and "already exists" in raised.value.message
    assert velmo.read_record_file(tmp_path / "HELLO.txt").payload == b"first"
    velmo.write_record_file(tmp_path, Record.text("HELLO", "second"), overwrite=True)
    assert velmo.read_record_file(tmp_path / "HELLO.txt").payload == b"second"
    # No temporary file is left beside it.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["HELLO.txt"]


def test_a_directory_is_made_with_its_parents_and_a_file_in_the_way_fails(tmp_path) -> None:
    nested = tmp_path / "a" / "b"
    velmo.prepare_directory(nested)
    assert nested.is_dir()
    (tmp_path / "plain").write_bytes(b"")
    with pytest.raises(velmo.Failed, match="it is not a directory"):
        velmo.prepare_directory(tmp_path / "plain")


@pytest.mark.parametrize(
    "data, reason",
    [
        (b"", "too short"),
        (b"TXT\0PG", "too short"),
        (b"XYZ" + b"\0" * 46, "matches no kind"),
        (Record.text("HELLO", "Hello").file_bytes()[:30], "shorter than its header block"),
        (Record.text("HELLO", "Hello").file_bytes() + b"!", "announces 5 payload bytes but 6"),
        (Record.text("HELLO", "Hello").file_bytes()[:-1], "announces 5 payload bytes but 4"),
    ],
    ids=["empty", "nine_bytes_short", "no_tag", "cut_header", "a_byte_more", "a_byte_less"],
)
def test_bytes_that_are_not_one_record_are_refused(data, reason, tmp_path) -> None:
    with pytest.raises(velmo.Failed, match=f"not a record file: .*{reason}"):
        velmo.parse_record(data)
    # Read from a file, the message names it.
    (tmp_path / "bad").write_bytes(data)
    with pytest.raises(velmo.Failed, match=f"{tmp_path / 'bad'}.*{reason}"):
        velmo.read_record_file(tmp_path / "bad")


def test_what_is_no_file_is_refused_as_what_it_is(tmp_path) -> None:
    with pytest.raises(velmo.Failed, match="is a directory"):
        velmo.read_record_file(tmp_path)
    with pytest.raises(velmo.Failed, match="cannot read"):
        velmo.read_record_file(tmp_path / "missing")


@pytest.mark.parametrize(
    "record, kind, file_name",
    [
        (Record.single_value("X", 1), "VAL/VM", "X.val"),
        (Record("", Format.REQ, Datatype.VM), "REQ/VM", "%00.req"),
        (Record("a-b", Format.TXT, Datatype.PG), "TXT/PG", "a-b.txt"),
        (Record("A B/é", Format.DC), "DC@", "A%20B%2F%E9.dc"),
        (Record("P1", Format.TXT, Datatype.P), "P", "P1.p"),
        (Record("B", Format.MEM, Datatype.BUTYPEA02), "BUTYPEA02", "B.mem"),
        (Record("Q", 42), "?", "Q.rec"),
    ],
)
def test_kinds_and_file_names(record, kind, file_name) -> None:
    assert (record.kind, record.file_name) == (kind, file_name)


def test_single_values_are_packed_by_the_library() -> None:
    assert Record.single_value("X", 42).payload == bytes.fromhex("0001000104200000000000000101")
    assert Record.single_value("X", 2559).value == 2559.0
    assert Record.text("T", "42").value is None


@pytest.mark.parametrize(
    "name, message",
    [
        # A C string would end at the NUL and hand on 'A' alone.
        ("A\0B", "cannot hold a NUL byte"),
        (b"A\0", "cannot hold a NUL byte"),
        # Beyond latin-1: its UTF-8 bytes, which no name holds, not a look-alike.
        ("A\u0100", "printable characters without blanks, not 'A\\xc4\\x80'"),
        ("\xe9", "printable characters without blanks, not '\\xe9'"),
    ],
)
def test_names_that_cannot_reach_the_core_as_they_are_are_refused(name, message) -> None:
    for make in (lambda: Record.text(name, "x"), lambda: Record.single_value(name, 1)):
        with pytest.raises(velmo.Refused, match=re.escape(message)):
            make()


def test_a_value_too_large_for_a_float_is_refused() -> None:
    with pytest.raises(velmo.Refused, match="not inf"):
        Record.single_value("X", 10**400)
