#!/usr/bin/env python3
"""Marks coclasses of a built MSFT type library as predeclared (TYPEFLAG_FPREDECLID).

widl has no attribute for that flag, so the build sets it on the written .tlb:

    set_predeclid.py kvos.tlb clsMsg={475FB1B0-B2AA-4C08-AD0C-87FB066E84B0} [...]

Each coclass is looked up by its CLSID and must carry the given name; a class
that is missing, named differently or not a coclass is an error and the file
is left untouched.  Running it again on a patched file changes nothing.
"""

import struct
import sys
import uuid

TKIND_COCLASS = 5
TYPEFLAG_FPREDECLID = 0x8

HEADER_SIZE = 0x54            # fixed part of the file header
HELPDLL_FLAG = 0x100          # header varflags: a help string DLL offset follows
SEGMENT_COUNT = 15
SEGMENT_SIZE = 16             # offset, length, two reserved words
SEG_TYPEINFO, SEG_GUID, SEG_NAME = 0, 5, 7
TYPEINFO_SIZE = 0x64
TI_TYPEKIND, TI_POSGUID, TI_FLAGS, TI_NAME = 0x00, 0x2C, 0x30, 0x34
GUID_ENTRY_SIZE = 24          # GUID, hreftype, next in hash chain
NAME_INTRO_SIZE = 12          # hreftype, next in hash chain, length and hash


class TypelibError(Exception):
    pass


def u32(data, offset):
    if offset < 0 or offset + 4 > len(data):
        raise TypelibError(f"read past the end of the file at 0x{offset:x}")
    return struct.unpack_from("<I", data, offset)[0]


class Typelib:
    def __init__(self, data):
        self.data = data
        if data[:4] != b"MSFT" or u32(data, 4) != 0x00010002:
            raise TypelibError("not an MSFT type library")
        count = u32(data, 0x20)
        directory = HEADER_SIZE + (4 if u32(data, 0x14) & HELPDLL_FLAG else 0) + 4 * count
        if directory + SEGMENT_SIZE * SEGMENT_COUNT > len(data):
            raise TypelibError("truncated segment directory")
        self.segments = [struct.unpack_from("<ii", data, directory + SEGMENT_SIZE * i)
                         for i in range(SEGMENT_COUNT)]
        for start, length in self.segments:
            if start != -1 and (start < 0 or start + length > len(data)):
                raise TypelibError("a segment reaches past the end of the file")
        ti_offset, ti_length = self.segments[SEG_TYPEINFO]
        if ti_length != count * TYPEINFO_SIZE:
            raise TypelibError(f"type info table holds {ti_length} bytes for {count} entries")
        self.typeinfos = [ti_offset + i * TYPEINFO_SIZE for i in range(count)]

    def _segment_entry(self, segment, offset, size):
        start, length = self.segments[segment]
        if offset < 0 or offset + size > length:
            raise TypelibError(f"entry 0x{offset:x} outside segment {segment}")
        return start + offset

    def guid(self, ti):
        at = self._segment_entry(SEG_GUID, u32(self.data, ti + TI_POSGUID), GUID_ENTRY_SIZE)
        return uuid.UUID(bytes_le=bytes(self.data[at:at + 16]))

    def name(self, ti):
        offset = u32(self.data, ti + TI_NAME)
        at = self._segment_entry(SEG_NAME, offset, NAME_INTRO_SIZE)
        length = u32(self.data, at + 8) & 0xFF
        at = self._segment_entry(SEG_NAME, offset + NAME_INTRO_SIZE, length)
        return bytes(self.data[at:at + length]).decode("latin-1")

    def typekind(self, ti):
        return u32(self.data, ti + TI_TYPEKIND) & 0xF

    def find(self, clsid):
        found = [ti for ti in self.typeinfos if self.guid(ti) == clsid]
        if len(found) != 1:
            raise TypelibError(f"{len(found)} type infos carry {{{str(clsid).upper()}}}")
        return found[0]


def parse_class(arg):
    name, sep, clsid = arg.partition("=")
    if not sep or not name:
        raise TypelibError(f"'{arg}' is not NAME={{CLSID}}")
    try:
        return name, uuid.UUID(clsid.strip("{}"))
    except ValueError:
        raise TypelibError(f"'{clsid}' is not a GUID") from None


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    path = argv[1]
    try:
        classes = [parse_class(arg) for arg in argv[2:]]
        with open(path, "rb") as f:
            data = bytearray(f.read())
        lib = Typelib(data)
        changed = False
        for name, clsid in classes:
            ti = lib.find(clsid)
            if lib.typekind(ti) != TKIND_COCLASS:
                raise TypelibError(f"{{{str(clsid).upper()}}} is not a coclass")
            if lib.name(ti) != name:
                raise TypelibError(f"{{{str(clsid).upper()}}} is named '{lib.name(ti)}', not '{name}'")
            flags = u32(data, ti + TI_FLAGS)
            if not flags & TYPEFLAG_FPREDECLID:
                struct.pack_into("<I", data, ti + TI_FLAGS, flags | TYPEFLAG_FPREDECLID)
                changed = True
        if changed:
            with open(path, "r+b") as f:
                f.write(data)
    except (OSError, TypelibError, struct.error) as e:
        print(f"set_predeclid: {path}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
