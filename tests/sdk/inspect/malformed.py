#!/usr/bin/python3
"""Hostile and damaged "*.so" files for qvinspect.

    malformed.py cases MODEL OUTDIR
    malformed.py replace IN OUT OLD NEW

replace copies IN to OUT with every OLD replaced by NEW, both Python byte
literals of one length (b"\\x1b[2K"), so that a name in the file's string
tables says what no compiler would write and the file still loads as before.

For cases, MODEL is a working module built for the tool's own machine. Every
file written to OUTDIR is one case:

  strings.so      the model with a section-header table of 40,000 symbols
                  that all name one 1 MiB string, and 40,000 more that start
                  at 40,000 places inside it
  sections.so     the model with 65,535 section headers, all but one naming
                  the same symbol table
  shoff_past.so   the model with its section-header table past the file's end
  shentsize.so    the model with a section-header size of 1
  shnum_huge.so   the model claiming 65,535 section headers
  link_bad.so     the model with every symbol table linked to no section
  dynsym_past.so  the model with every symbol table's offset past the end
All of them load as the model does: the dynamic loader reads no section
header.
"""
import ast
import struct
import sys


def layout(model):
    cls, data = model[4], model[5]
    if model[:4] != b"\x7fELF" or cls not in (1, 2) or data not in (1, 2):
        sys.exit("malformed.py: the model is no ELF file")
    end = "<" if data == 1 else ">"
    return cls, end


class Elf:
    """Field access for one class and byte order."""

    def __init__(self, cls, end):
        self.cls, self.end = cls, end
        if cls == 2:
            self.shdr = end + "IIQQQQIIQQ"
            self.sym_size = 24
        else:
            self.shdr = end + "IIIIIIIIII"
            self.sym_size = 16
        self.shdr_size = struct.calcsize(self.shdr)

    def section(self, kind, offset, size, link=0, entsize=0):
        # name, type, flags, addr, offset, size, link, info, align, entsize
        return struct.pack(self.shdr, 0, kind, 0, 0, offset, size, link, 1, 8, entsize)

    def symbol(self, name):
        global_func = (1 << 4) | 2  # STB_GLOBAL, STT_FUNC
        if self.cls == 2:
            return struct.pack(self.end + "IBBHQQ", name, global_func, 0, 1, 0, 0)
        return struct.pack(self.end + "IIIBBH", name, 0, 0, global_func, 0, 1)

    # Offsets of the header fields that the damaged copies change.
    def field(self, name):
        if self.cls == 2:
            return {"shoff": (40, "Q"), "shentsize": (58, "H"), "shnum": (60, "H")}[name]
        return {"shoff": (32, "I"), "shentsize": (46, "H"), "shnum": (48, "H")}[name]


SHT_SYMTAB, SHT_STRTAB, SHT_DYNSYM = 2, 3, 11


def appended(model, elf, body, sections, count):
    """The model with `body` and a new section-header table appended, the
    table's offsets relative to the body; the loader still loads it."""
    out = bytearray(model)
    out += bytes(-len(out) % 8)
    base = len(out)
    out += body
    out += bytes(-len(out) % 8)
    shoff = len(out)
    out += sections(base)
    put(elf, out, "shoff", shoff)
    put(elf, out, "shnum", count)
    struct.pack_into(elf.end + "H", out, elf.field("shnum")[0] + 2, 0)  # e_shstrndx
    return bytes(out)


def strings_case(model, elf):
    """Every symbol names the same long string, or a place inside it."""
    count = 40000
    strtab = b"\0" + b"A" * (1 << 20) + b"\0"
    same = b"".join(elf.symbol(1) for _ in range(count))
    inside = b"".join(elf.symbol(1 + i * 16) for i in range(count))

    def sections(base):
        return (elf.section(0, 0, 0)
                + elf.section(SHT_STRTAB, base, len(strtab))
                + elf.section(SHT_DYNSYM, base + len(strtab), len(same), 1, elf.sym_size)
                + elf.section(SHT_SYMTAB, base + len(strtab) + len(same), len(inside), 1,
                              elf.sym_size))
    return appended(model, elf, strtab + same + inside, sections, 4)


def sections_case(model, elf):
    """65,534 section headers name one table of 1,000 symbols."""
    strtab = b"\0" + b"".join(b"sym%d\0" % i for i in range(1000))
    names, at = [], 1
    for i in range(1000):
        names.append(at)
        at += len(b"sym%d\0" % i)
    strtab += bytes(-len(strtab) % 8)
    symtab = elf.symbol(0) + b"".join(elf.symbol(n) for n in names)
    count = 65535

    def sections(base):
        dynamic = elf.section(SHT_DYNSYM, base + len(strtab), len(symtab), 1, elf.sym_size)
        full = elf.section(SHT_SYMTAB, base + len(strtab), len(symtab), 1, elf.sym_size)
        table = [elf.section(0, 0, 0), elf.section(SHT_STRTAB, base, len(strtab))]
        table += [dynamic if i % 2 == 0 else full for i in range(count - 2)]
        return b"".join(table)
    return appended(model, elf, strtab + symtab, sections, count)


def damaged(model, elf, change):
    out = bytearray(model)
    change(out)
    return bytes(out)


def put(elf, out, name, value):
    offset, kind = elf.field(name)
    struct.pack_into(elf.end + kind, out, offset, value)


def get(elf, data, name):
    offset, kind = elf.field(name)
    return struct.unpack_from(elf.end + kind, data, offset)[0]


def each_symbol_table(elf, out, change):
    """Calls change(offset_of_section_header) for every SHT_SYMTAB/SHT_DYNSYM."""
    shoff, shnum = get(elf, out, "shoff"), get(elf, out, "shnum")
    for i in range(shnum):
        at = shoff + i * elf.shdr_size
        kind = struct.unpack_from(elf.end + "I", out, at + 4)[0]
        if kind in (SHT_SYMTAB, SHT_DYNSYM):
            change(at)


def replace(source, target, old, new):
    old, new = ast.literal_eval(old), ast.literal_eval(new)
    if len(old) != len(new):
        sys.exit("malformed.py: OLD and NEW differ in length")
    with open(source, "rb") as f:
        data = f.read()
    if old not in data:
        sys.exit("malformed.py: OLD is not in " + source)
    with open(target, "wb") as f:
        f.write(data.replace(old, new))


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "replace":
        replace(*sys.argv[2:])
        return
    if len(sys.argv) != 4 or sys.argv[1] != "cases":
        sys.exit(__doc__)
    model_path, outdir = sys.argv[2], sys.argv[3]
    with open(model_path, "rb") as f:
        model = f.read()
    cls, end = layout(model)
    elf = Elf(cls, end)
    word = "Q" if cls == 2 else "I"
    # Within a section header: sh_link and sh_offset.
    link_at = 40 if cls == 2 else 24
    offset_at = 24 if cls == 2 else 16

    def unlink(out):
        each_symbol_table(elf, out, lambda at: struct.pack_into(end + "I", out, at + link_at, 0xFFFF))

    def past(out):
        each_symbol_table(elf, out, lambda at: struct.pack_into(end + word, out, at + offset_at,
                                                                len(out) + 4096))

    cases = {
        "strings.so": strings_case(model, elf),
        "sections.so": sections_case(model, elf),
        "shoff_past.so": damaged(model, elf, lambda out: put(elf, out, "shoff", len(out) + 64)),
        "shentsize.so": damaged(model, elf, lambda out: put(elf, out, "shentsize", 1)),
        "shnum_huge.so": damaged(model, elf, lambda out: put(elf, out, "shnum", 65535)),
        "link_bad.so": damaged(model, elf, unlink),
        "dynsym_past.so": damaged(model, elf, past),
    }
    for name, data in cases.items():
        with open(f"{outdir}/{name}", "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
