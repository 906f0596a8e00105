"""Records and record files, with the library's own header blocks: what
files hold, how they are named, and the bytes that are not one record."""

from __future__ import annotations

import pytest

import velmo
from velmo import Datatype, Format, Record


def test_a_record_file_reads_back_as_the_record_written(tmp_path) -> None:
    records = (Record.text("HELLO", "Hello"), Record.single_value("X", 123), Record.text("E", b""))
    for record in records:
        path = tmp_path / record.file_name
        velmo.write_record_file(path, record)
        back = velmo.read_record_file(path)
        assert (back.name, back.format, back.datatype, back.payload, back.value) == (
            record.name, record.format, record.datatype, record.payload, record.value)
        assert path.read_bytes() == back.header + record.payload
        assert len(back.header) == 49


def test_a_record_file_is_never_replaced_unasked(tmp_path) -> None:
    path = tmp_path / "HELLO.txt"
    velmo.write_record_file(path, Record.text("HELLO", "first"))
    with pytest.raises(FileExistsError):
        velmo.write_record_file(path, Record.text("HELLO", "second"))
    assert velmo.read_record_file(path).payload == b"first"
    velmo.write_record_file(path, Record.text("HELLO", "second"), overwrite=True)
    assert velmo.read_record_file(path).payload == b"second"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["HELLO.txt"]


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
def test_bytes_that_are_not_one_record_are_refused(data, reason) -> None:
    with pytest.raises(ValueError, match=reason):
        velmo.parse_record(data)


@pytest.mark.parametrize(
    "record, kind, file_name",
    [
        (Record.text("HELLO", "x"), "TXT/PG", "HELLO.txt"),
        (Record.single_value("X", 1), "VAL/VM", "X.val"),
        (Record("", Format.REQ, Datatype.VM), "REQ/VM", "%00.req"),
        (Record("-rf", Format.TXT, Datatype.PG), "TXT/PG", "%2Drf.txt"),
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
    assert Record.single_value("X", 42.7).value == 42.0
    assert Record.single_value("X", -5).value == 0.0
    assert Record.text("T", "42").value is None
