"""Readers for the files the resource checks look into: compiled resource
files (.res), version records, icon files and PNG images."""
import struct

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def _align4(n: int) -> int:
    return (n + 3) & ~3


def _name(data: bytes, at: int):
    """An ordinal (0xFFFF then a number) or a NUL-ended UTF-16 name."""
    if struct.unpack_from("<H", data, at)[0] == 0xFFFF:
        return struct.unpack_from("<H", data, at + 2)[0], at + 4
    end = at
    while struct.unpack_from("<H", data, end)[0] != 0:
        end += 2
    return data[at:end].decode("utf-16-le"), end + 2


def read_res(data: bytes) -> list[dict]:
    """The resources of a .res file, without its leading empty entry."""
    out, at = [], 0
    while at < len(data):
        size, header = struct.unpack_from("<II", data, at)
        kind, pos = _name(data, at + 8)
        name, pos = _name(data, pos)
        pos = _align4(pos)
        _, flags, language, _, _ = struct.unpack_from("<IHHII", data, pos)
        body = data[at + header:at + header + size]
        if not (size == 0 and kind == 0 and name == 0):
            out.append({"type": kind, "name": name, "language": language, "flags": flags, "data": body})
        at = _align4(at + header + size)
    return out


def read_version_block(data: bytes, at: int = 0):
    """One block of a version record: (key, kind, value, children, length)."""
    length, value_length, kind = struct.unpack_from("<HHH", data, at)
    end = at + 6
    while struct.unpack_from("<H", data, end)[0] != 0:
        end += 2
    key = data[at + 6:end].decode("utf-16-le")
    pos = _align4(end + 2)
    value_bytes = value_length * 2 if kind == 1 else value_length
    value = data[pos:pos + value_bytes]
    pos = _align4(pos + value_bytes)
    children = []
    while pos < at + length:
        child = read_version_block(data, pos)
        children.append(child)
        pos = _align4(pos + child[4])
    return key, kind, value, children, length


def read_ico(data: bytes):
    """(reserved, type, [(width, height, colours, planes, bits, png bytes)])."""
    reserved, kind, count = struct.unpack_from("<HHH", data, 0)
    images = []
    for i in range(count):
        w, h, colours, _, planes, bits, size, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * i)
        images.append((w, h, colours, planes, bits, data[offset:offset + size]))
    return reserved, kind, images


def png_chunks(data: bytes) -> list[bytes]:
    assert data.startswith(PNG_SIGNATURE), "not a PNG"
    kinds, at = [], len(PNG_SIGNATURE)
    while at < len(data):
        length, kind = struct.unpack_from(">I4s", data, at)
        kinds.append(kind)
        at += 12 + length
    assert at == len(data), "PNG with trailing bytes"
    return kinds


def png_header(data: bytes):
    """(width, height, bit depth, colour type, interlace) of a PNG."""
    assert data[12:16] == b"IHDR", "PNG without its header first"
    width, height, depth, colour, _, _, interlace = struct.unpack_from(">IIBBBBB", data, 16)
    return width, height, depth, colour, interlace
