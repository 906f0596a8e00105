#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Copies the coverage mapping of WebAssembly objects into ELF objects that
llvm-cov 14 reads.

Usage: wasm_covmap.py OUT_DIR OBJECT.o...

clang puts a unit's coverage mapping (__llvm_covmap, __llvm_covfun) and
its functions' names (__llvm_prf_names) into data segments of the wasm
object; llvm-cov 14 finds them only as sections of an ELF, Mach-O or COFF
object. The mapping holds no addresses, so its bytes go over unchanged: for
each OBJECT.o, OUT_DIR/OBJECT.o.elf gets one section for each of the three,
made from the unit's segments of that name in their order, each at its own
alignment.
"""
import os
import subprocess
import sys
import tempfile

SECTIONS = ("__llvm_covmap", "__llvm_covfun", "__llvm_prf_names")
DATA_SECTION = 11
CUSTOM_SECTION = 0
SEGMENT_INFO = 5


def leb(data, at):
    """An unsigned LEB128 at `at`: (value, offset after it)."""
    value = shift = 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, at


def skip_init_expression(data, at):
    """Skips an object's segment offset: i32.const N, end."""
    if data[at] != 0x41:
        raise ValueError("a data segment whose offset is not an i32.const")
    _, at = leb(data, at + 1)  # the LEB128 of a signed N has the same length
    if data[at] != 0x0B:
        raise ValueError("a data segment offset that does not end after its constant")
    return at + 1


def sections(data):
    """(id, name of a custom section or None, payload) of a wasm module."""
    if data[:4] != b"\0asm":
        raise ValueError("not a WebAssembly object")
    at = 8
    while at < len(data):
        section_id = data[at]
        size, at = leb(data, at + 1)
        payload = data[at : at + size]
        at += size
        name = None
        if section_id == CUSTOM_SECTION:
            length, start = leb(payload, 0)
            name = payload[start : start + length].decode()
            payload = payload[start + length :]
        yield section_id, name, payload


def segment_bytes(payload):
    """The contents of the data section's segments, in order."""
    count, at = leb(payload, 0)
    out = []
    for _ in range(count):
        flags, at = leb(payload, at)
        if flags == 2:
            _, at = leb(payload, at)  # memory index
        if flags in (0, 2):
            at = skip_init_expression(payload, at)
        size, at = leb(payload, at)
        out.append(payload[at : at + size])
        at += size
    return out


def segment_info(payload):
    """(name, alignment) of each segment, from the linking section."""
    _, at = leb(payload, 0)  # version
    while at < len(payload):
        kind = payload[at]
        size, at = leb(payload, at + 1)
        if kind == SEGMENT_INFO:
            count, inner = leb(payload, at)
            info = []
            for _ in range(count):
                length, inner = leb(payload, inner)
                name = payload[inner : inner + length].decode()
                alignment, inner = leb(payload, inner + length)
                _, inner = leb(payload, inner)  # flags
                info.append((name, 1 << alignment))
            return info
        at += size
    return []


def mapping_sections(path):
    """Section name -> the bytes of the unit's segments of that name."""
    with open(path, "rb") as f:
        data = f.read()
    contents, info = [], []
    for section_id, name, payload in sections(data):
        if section_id == DATA_SECTION:
            contents = segment_bytes(payload)
        elif name == "linking":
            info = segment_info(payload)
    if len(info) != len(contents):
        raise ValueError(f"{path}: segment names and contents disagree")
    out = {name: bytearray() for name in SECTIONS}
    for (name, alignment), body in zip(info, contents):
        if name in out:
            out[name] += b"\0" * (-len(out[name]) % alignment)
            out[name] += body
    return out


def write_elf(out_path, parts, scratch):
    empty = os.path.join(scratch, "empty.o")
    if not os.path.exists(empty):
        subprocess.run(["clang-14", "-c", "-x", "c", "/dev/null", "-o", empty], check=True)
    args = ["llvm-objcopy-14"]
    for name, body in parts.items():
        if not body:
            continue
        blob = os.path.join(scratch, name)
        with open(blob, "wb") as f:
            f.write(body)
        # llvm-cov reads the records at 8-byte boundaries of its memory.
        args += ["--add-section", f"{name}={blob}", "--set-section-alignment", f"{name}=8"]
    subprocess.run(args + [empty, out_path], check=True)


def main():
    out_dir, objects = sys.argv[1], sys.argv[2:]
    os.makedirs(out_dir, exist_ok=True)
    with tempfile.TemporaryDirectory() as scratch:
        for path in objects:
            parts = mapping_sections(path)
            if not parts["__llvm_covmap"]:
                raise SystemExit(f"{path}: no coverage mapping (built without -fcoverage-mapping?)")
            write_elf(os.path.join(out_dir, os.path.basename(path) + ".elf"), parts, scratch)


if __name__ == "__main__":
    main()
