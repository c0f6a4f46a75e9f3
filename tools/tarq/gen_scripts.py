#!/usr/bin/env python3
"""Generates the compiled-in default linker scripts of tarq's emulations.

Each emulation with compiled-in scripts has 22 variants, one per kind of
output and combination of the "-z" layout options that change the layout.
They are all derived from one reference text (an ordinary executable) by
independent edits, written here as conditions of one template:

  c  combreloc: the dynamic relocation sections merge into .rela.dyn/.rel.dyn
  e  separate code: code and read-only data start on pages of their own
  w  relro with now: .got.plt folds into .got, inside the relro region
  d  position-independent executable: text starts at 0
  s  shared object: no start symbol, no interpreter, symbols provided
  n  "-n", bn "-N", r "-r", u "-Ur"

The bare-metal emulations carry no compiled-in scripts: they read theirs
from files named EMULATION.VARIANT in a "tarqscripts" folder beside the
program (or below the installed library folder), made by the second form.

Usage: gen_scripts.py OUTPUT.cc
       gen_scripts.py --files DIRECTORY
"""
import os
import sys

PREFIX = "/usr/local"

VARIANTS = ["xu", "xr", "xbn", "xn", "xdwe", "xdw", "xdce", "xdc", "xde", "xd",
            "xswe", "xsw", "xsce", "xsc", "xse", "xs", "xwe", "xw", "xce", "xc", "xe", "x"]

HEADERS = {
    "xu": "Script for -Ur",
    "xr": "Script for -r",
    "xbn": "Script for -N",
    "xn": "Script for -n",
    "xdwe": "Script for -pie -z combreloc -z separate-code -z relro -z now",
    "xdw": "Script for -pie -z combreloc -z relro -z now",
    "xdce": "Script for -pie -z combreloc -z separate-code",
    "xdc": "Script for -pie -z combreloc",
    "xde": "Script for -pie -z separate-code",
    "xd": "Script for -pie",
    "xswe": "Script for -shared -z combreloc -z separate-code -z relro -z now",
    "xsw": "Script for -shared -z combreloc -z relro -z now",
    "xsce": "Script for -shared -z combreloc -z separate-code",
    "xsc": "Script for -shared -z combreloc",
    "xse": "Script for -shared -z separate-code",
    "xs": "Script for -shared",
    "xwe": "Script for -z combreloc -z separate-code -z relro -z now",
    "xw": "Script for -z combreloc -z relro -z now",
    "xce": "Script for -z combreloc -z separate-code",
    "xc": "Script for -z combreloc",
    "xe": "Script for -z separate-code",
    "x": "Default linker script, for normal executables",
}


def aarch64(formats, arch, lib, bits):
    return dict(family="aarch64", formats=formats, arch=arch,
                search=[PREFIX + "/aarch64-linux-zent/" + lib, PREFIX + "/aarch64-linux-zent/lib"],
                text="0x400000", bits=bits, rela=True, rel=False, large=False,
                plt_extra=True, relro_size="24" if bits == 64 else "12")


def x86(formats, arch, search, text, bits, rela=True, large=True, plt_got=True, plt_sec=True,
        relro_size="SIZEOF (.got.plt) >= 24 ? 24 : 0"):
    return dict(family="x86", formats=formats, arch=arch, search=[PREFIX + search], text=text,
                bits=bits, rela=rela, rel=not rela, large=large, plt_got=plt_got,
                plt_sec=plt_sec, relro_size=relro_size)


EMULATIONS = {
    "aarch64linux": aarch64(("elf64-littleaarch64", "elf64-bigaarch64", "elf64-littleaarch64"),
                            "aarch64", "lib64", 64),
    "aarch64linuxb": aarch64(("elf64-bigaarch64", "elf64-bigaarch64", "elf64-littleaarch64"),
                             "aarch64", "lib64", 64),
    "aarch64linux32": aarch64(("elf32-littleaarch64", "elf32-bigaarch64", "elf32-littleaarch64"),
                              "aarch64:ilp32", "libilp32", 32),
    "aarch64linux32b": aarch64(("elf32-bigaarch64", "elf32-bigaarch64", "elf32-littleaarch64"),
                               "aarch64:ilp32", "libilp32", 32),
    "armelf_linux_eabi": dict(family="arm", formats=("elf32-littlearm", "elf32-bigarm", "elf32-littlearm"),
                              arch="arm", search=[PREFIX + "/aarch64-linux-zent/lib"], text="0x00010000",
                              bits=32),
    "armelfb_linux_eabi": dict(family="arm", formats=("elf32-bigarm", "elf32-bigarm", "elf32-littlearm"),
                               arch="arm", search=[PREFIX + "/aarch64-linux-zent/lib"], text="0x00010000",
                               bits=32),
    "elf_x86_64": x86(("elf64-x86-64",) * 3, "i386:x86-64", "/x86_64-linux-orvyn/lib", "0x400000", 64),
    "elf32_x86_64": x86(("elf32-x86-64",) * 3, "i386:x64-32", "/x86_64-linux-orvyn/lib", "0x400000", 32),
    "elf_i386": x86(("elf32-i386",) * 3, "i386", "/i386-linux-orvyn/lib", "0x08048000", 32, rela=False,
                    large=False, relro_size="SIZEOF (.got.plt) >= 12 ? 12 : 0"),
    "elf_iamcu": x86(("elf32-iamcu",) * 3, "iamcu", "/x86_64-linux-orvyn/lib", "0x08048000", 32,
                     rela=False, large=False, plt_sec=False,
                     relro_size="SIZEOF (.got.plt) >= 12 ? 12 : 0"),
    "elf_l1om": x86(("elf64-l1om",) * 3, "l1om", "/x86_64-linux-orvyn/lib", "0x400000", 64,
                    plt_got=False, plt_sec=False),
    "elf_k1om": x86(("elf64-k1om",) * 3, "k1om", "/x86_64-linux-orvyn/lib", "0x400000", 64,
                    plt_got=False, plt_sec=False),
}

# The emulations whose scripts are files: the same template as their Linux
# counterparts.
FILE_EMULATIONS = {
    "aarch64elf": EMULATIONS["aarch64linux"],
    "aarch64elfb": EMULATIONS["aarch64linuxb"],
    "aarch64elf32": EMULATIONS["aarch64linux32"],
    "aarch64elf32b": EMULATIONS["aarch64linux32b"],
    "armelf": EMULATIONS["armelf_linux_eabi"],
    "armelfb": EMULATIONS["armelfb_linux_eabi"],
}

# The dynamic relocation sections of statements 11 to 22, by the name after
# ".rel"/".rela", with the input patterns after that prefix.
RELOC_SECTIONS = [
    ("init", ["init"]),
    ("text", ["text", "text.*", "gnu.linkonce.t.*"]),
    ("fini", ["fini"]),
    ("rodata", ["rodata", "rodata.*", "gnu.linkonce.r.*"]),
    ("data.rel.ro", ["data.rel.ro", "data.rel.ro.*", "gnu.linkonce.d.rel.ro.*"]),
    ("data", ["data", "data.*", "gnu.linkonce.d.*"]),
    ("tdata", ["tdata", "tdata.*", "gnu.linkonce.td.*"]),
    ("tbss", ["tbss", "tbss.*", "gnu.linkonce.tb.*"]),
    ("ctors", ["ctors"]),
    ("dtors", ["dtors"]),
    ("got", ["got"]),
    ("bss", ["bss", "bss.*", "gnu.linkonce.b.*"]),
]
LARGE_RELOC_SECTIONS = [
    ("ldata", ["ldata", "ldata.*", "gnu.linkonce.l.*"]),
    ("lbss", ["lbss", "lbss.*", "gnu.linkonce.lb.*"]),
    ("lrodata", ["lrodata", "lrodata.*", "gnu.linkonce.lr.*"]),
]

STABS = [".stab", ".stabstr", ".stab.excl", ".stab.exclstr", ".stab.index", ".stab.indexstr"]
DWARF = [".debug", ".line", ".debug_srcinfo", ".debug_sfnames", ".debug_aranges", ".debug_pubnames",
         ".debug_info", ".debug_abbrev", ".debug_line", ".debug_frame", ".debug_str", ".debug_loc",
         ".debug_macinfo", ".debug_weaknames", ".debug_funcnames", ".debug_typenames", ".debug_varnames",
         ".debug_pubtypes", ".debug_ranges", ".debug_macro", ".debug_addr"]
DWARF_INPUTS = {".debug_info": "*(.debug_info .gnu.linkonce.wi.*)",
                ".debug_line": "*(.debug_line .debug_line.* .debug_line_end)"}


def reloc_inputs(prefix, names):
    return "*(" + " ".join("." + prefix + "." + n for n in names) + ")"


class Script:
    def __init__(self):
        self.lines = []

    def add(self, text, indent=2):
        self.lines.append(" " * indent + text)

    def section(self, name, body, address="", after="", fill=None, constraint=""):
        head = name
        if address:
            head += " " + address
        head += " :"
        if after:
            head += " " + after
        if constraint:
            head += " " + constraint
        tail = "}" + (" =" + fill if fill else "")
        if isinstance(body, str):
            body = [body]
        if len(body) == 1 and len(head) + len(body[0]) < 70:
            self.add("%s { %s %s" % (head, body[0], tail))
        else:
            self.add(head)
            self.add("{")
            for line in body:
                self.add(line, 4)
            self.add(tail)


def head(script, emul, variant):
    formats = emul["formats"]
    script.add('OUTPUT_FORMAT("%s", "%s",\n\t      "%s")' % formats, 0)
    script.add("OUTPUT_ARCH(%s)" % emul["arch"], 0)
    if variant not in ("xr", "xu"):
        script.add("ENTRY(_start)", 0)
        script.add(" ".join('SEARCH_DIR("%s");' % d for d in emul["search"]), 0)


def relocatable(emul, variant):
    fam = emul["family"]
    s = Script()
    s.add("/* %s */" % HEADERS[variant], 0)
    head(s, emul, variant)
    s.add("SECTIONS", 0)
    s.add("{", 0)
    for name in [".interp", ".note.gnu.build-id", ".hash", ".gnu.hash", ".dynsym", ".dynstr",
                 ".gnu.version", ".gnu.version_d", ".gnu.version_r"]:
        s.section(name, "*(%s)" % name, "0")
    if fam == "arm":
        for name, _ in RELOC_SECTIONS:
            for prefix in ("rel", "rela"):
                s.section(".%s.%s" % (prefix, name), "*(.%s.%s)" % (prefix, name), "0")
        for name in [".rel.iplt", ".rela.iplt", ".rel.plt", ".rela.plt"]:
            s.section(name, "*(%s)" % name, "0")
    else:
        prefix = "rela" if emul.get("rela", True) else "rel"
        sections = list(RELOC_SECTIONS)
        if emul.get("large"):
            sections += LARGE_RELOC_SECTIONS
        for name, _ in sections + [("ifunc", None), ("plt", None)]:
            s.section(".%s.%s" % (prefix, name), "*(.%s.%s)" % (prefix, name), "0")
    fill = "0x1f2003d5" if fam == "aarch64" else None
    s.section(".init", "KEEP (*(SORT_NONE(.init)))", "0", fill=fill)
    if fam == "aarch64":
        s.section(".plt", "*(.plt)", "0", after="ALIGN(16)")
    else:
        s.section(".plt", "*(.plt)", "0")
    if fam == "arm":
        s.section(".iplt", "*(.iplt)", "0")
    if fam == "x86":
        if emul["plt_got"]:
            s.section(".plt.got", "*(.plt.got)", "0")
        if emul["plt_sec"]:
            s.section(".plt.sec", "*(.plt.sec)", "0")
    s.section(".text", ["*(.text .stub)", "*(.gnu.warning)"], "0", fill=fill)
    s.section(".fini", "KEEP (*(SORT_NONE(.fini)))", "0", fill=fill)
    s.section(".rodata", "*(.rodata)", "0")
    s.section(".rodata1", "*(.rodata1)", "0")
    if fam == "arm":
        s.section(".ARM.extab", "*(.ARM.extab)", "0")
        s.section(".ARM.exidx", "*(.ARM.exidx)", "0")
    s.section(".eh_frame_hdr", "*(.eh_frame_hdr)", "0")
    s.section(".eh_frame", "KEEP (*(.eh_frame))", "0", constraint="ONLY_IF_RO")
    s.section(".gcc_except_table", "*(.gcc_except_table)", "0", constraint="ONLY_IF_RO")
    s.section(".gnu_extab", "*(.gnu_extab*)", "0", constraint="ONLY_IF_RO")
    s.section(".exception_ranges", "*(.exception_ranges)", "0", constraint="ONLY_IF_RO")
    s.section(".eh_frame", "KEEP (*(.eh_frame))", "0", constraint="ONLY_IF_RW")
    s.section(".gnu_extab", "*(.gnu_extab)", "0", constraint="ONLY_IF_RW")
    s.section(".gcc_except_table", "*(.gcc_except_table)", "0", constraint="ONLY_IF_RW")
    s.section(".exception_ranges", "*(.exception_ranges)", "0", constraint="ONLY_IF_RW")
    s.section(".tdata", "*(.tdata)", "0")
    s.section(".tbss", "*(.tbss)", "0")
    s.section(".jcr", "KEEP (*(.jcr))", "0")
    s.section(".dynamic", "*(.dynamic)", "0")
    s.section(".got", "*(.got)", "0")
    if fam != "arm":
        s.section(".got.plt", "*(.got.plt)", "0")
    if variant == "xu":
        s.section(".data", ["*(.data)", "SORT(CONSTRUCTORS)"], "0")
    else:
        s.section(".data", "*(.data)", "0")
    s.section(".data1", "*(.data1)", "0")
    s.section(".bss", "*(.bss)", "0")
    if fam == "x86" and emul["large"]:
        s.section(".lbss", "*(.lbss)", "0")
        s.section(".lrodata", "*(.lrodata)", "0")
        s.section(".ldata", "*(.ldata)", "0")
    for name in STABS:
        s.section(name, "*(%s)" % name, "0")
    s.section(".comment", "*(.comment)", "0")
    s.section(".gnu.build.attributes", "*(.gnu.build.attributes)")
    for name in DWARF:
        s.section(name, "*(%s)" % name, "0")
    attributes(s, fam)
    s.add("}", 0)
    return "\n".join(s.lines) + "\n"


def attributes(s, fam):
    if fam == "aarch64":
        s.section(".ARM.attributes", "KEEP (*(.ARM.attributes)) KEEP (*(.gnu.attributes))", "0")
        s.section(".note.gnu.arm.ident", "KEEP (*(.note.gnu.arm.ident))", "0")
    elif fam == "arm":
        s.section(".gnu.attributes", "KEEP (*(.gnu.attributes))", "0")
        s.section(".note.gnu.arm.ident", "KEEP (*(.note.gnu.arm.ident))", "0")
    else:
        s.section(".gnu.attributes", "KEEP (*(.gnu.attributes))", "0")


def flags_of(variant):
    if variant in ("xn", "xbn"):
        return dict(c=False, e=False, w=False, d=False, s=False, bn=variant == "xbn")
    rest = variant[1:]
    return dict(d=rest.startswith("d"), s=rest.startswith("s"),
                c="c" in rest or "w" in rest, w="w" in rest, e=rest.endswith("e"), bn=False)


def reloc_statements(s, emul, f):
    """Statements 11 to 24: the dynamic relocation sections."""
    fam = emul["family"]
    iplt_bounds = not (f["d"] or f["s"])
    if fam == "arm":
        def iplt(prefix):
            body = []
            if iplt_bounds:
                body.append("PROVIDE_HIDDEN (__%s_iplt_start = .);" % prefix)
            body.append("*(.%s.iplt)" % prefix)
            if iplt_bounds:
                body.append("PROVIDE_HIDDEN (__%s_iplt_end = .);" % prefix)
            return body
        if f["c"]:
            for prefix in ("rel", "rela"):
                body = [reloc_inputs(prefix, names) for name, names in RELOC_SECTIONS
                        if prefix == "rel" or name != "data.rel.ro"]
                s.section(".%s.dyn" % prefix, body + iplt(prefix))
        else:
            for name, names in RELOC_SECTIONS:
                for prefix in ("rel", "rela"):
                    s.section(".%s.%s" % (prefix, name), reloc_inputs(prefix, names))
            s.section(".rel.iplt", iplt("rel"))
            s.section(".rela.iplt", iplt("rela"))
        s.section(".rel.plt", "*(.rel.plt)")
        s.section(".rela.plt", "*(.rela.plt)")
        return
    prefix = "rela" if emul.get("rela", True) else "rel"
    sections = list(RELOC_SECTIONS)
    if emul.get("large"):
        sections += LARGE_RELOC_SECTIONS
    sections.append(("ifunc", ["ifunc"]))
    if f["c"]:
        body = [reloc_inputs(prefix, names) for name, names in sections
                if prefix == "rel" or name != "data.rel.ro"]
        s.section(".%s.dyn" % prefix, body)
    else:
        for name, names in sections:
            s.section(".%s.%s" % (prefix, name), reloc_inputs(prefix, names))
    plt = ["*(.%s.plt)" % prefix]
    if iplt_bounds:
        plt = ["*(.%s.plt)" % prefix, "PROVIDE_HIDDEN (__%s_iplt_start = .);" % prefix,
               "*(.%s.iplt)" % prefix, "PROVIDE_HIDDEN (__%s_iplt_end = .);" % prefix]
    else:
        plt = ["*(.%s.plt)" % prefix, "*(.%s.iplt)" % prefix]
    s.section(".%s.plt" % prefix, plt)


def full(emul, variant):
    fam = emul["family"]
    f = flags_of(variant)
    align = "%d / 8" % emul["bits"]
    fill = "0x1f2003d5" if fam == "aarch64" else None
    s = Script()
    s.add("/* %s */" % HEADERS[variant], 0)
    head(s, emul, variant)
    s.add("SECTIONS", 0)
    s.add("{", 0)
    start = "0" if (f["d"] or f["s"]) else emul["text"]
    if f["s"]:
        s.add('. = SEGMENT_START("text-segment", 0) + SIZEOF_HEADERS;')
    else:
        s.add('PROVIDE (__executable_start = SEGMENT_START("text-segment", %s));'
              ' . = SEGMENT_START("text-segment", %s) + SIZEOF_HEADERS;' % (start, start))
    if not f["s"]:
        s.section(".interp", "*(.interp)")
    for name in [".note.gnu.build-id", ".hash", ".gnu.hash", ".dynsym", ".dynstr", ".gnu.version",
                 ".gnu.version_d", ".gnu.version_r"]:
        s.section(name, "*(%s)" % name)
    reloc_statements(s, emul, f)
    if f["e"]:
        s.add(". = ALIGN(CONSTANT (MAXPAGESIZE));")
    s.section(".init", "KEEP (*(SORT_NONE(.init)))", fill=fill)
    if fam == "aarch64":
        s.section(".plt", "*(.plt) *(.iplt)", after="ALIGN(16)")
    elif fam == "arm":
        s.section(".plt", "*(.plt)")
        s.section(".iplt", "*(.iplt)")
    else:
        s.section(".plt", "*(.plt) *(.iplt)")
        if emul["plt_got"]:
            s.section(".plt.got", "*(.plt.got)")
        if emul["plt_sec"]:
            s.section(".plt.sec", "*(.plt.sec)")
    text = ["*(.text.unlikely .text.*_unlikely .text.unlikely.*)",
            "*(.text.exit .text.exit.*)",
            "*(.text.startup .text.startup.*)",
            "*(.text.hot .text.hot.*)",
            "*(SORT(.text.sorted.*))",
            "*(.text .stub .text.* .gnu.linkonce.t.*)",
            "*(.gnu.warning)"]
    if fam == "arm":
        text.append("*(.glue_7t) *(.glue_7) *(.vfp11_veneer) *(.v4_bx)")
    s.section(".text", text, fill=fill)
    s.section(".fini", "KEEP (*(SORT_NONE(.fini)))", fill=fill)
    s.add("PROVIDE (__etext = .);")
    s.add("PROVIDE (_etext = .);")
    s.add("PROVIDE (etext = .);")
    if f["e"]:
        s.add(". = ALIGN(CONSTANT (MAXPAGESIZE));")
        s.add("/* Read-only data starts on a new page, at the same offset within it.  */")
        s.add('. = SEGMENT_START("rodata-segment", ALIGN(CONSTANT (MAXPAGESIZE)) +'
              ' (. & (CONSTANT (MAXPAGESIZE) - 1)));')
    s.section(".rodata", "*(.rodata .rodata.* .gnu.linkonce.r.*)")
    s.section(".rodata1", "*(.rodata1)")
    if fam == "arm":
        s.section(".ARM.extab", "*(.ARM.extab* .gnu.linkonce.armextab.*)")
        s.section(".ARM.exidx", ["PROVIDE_HIDDEN (__exidx_start = .);",
                                 "*(.ARM.exidx* .gnu.linkonce.armexidx.*)",
                                 "PROVIDE_HIDDEN (__exidx_end = .);"])
    s.section(".eh_frame_hdr", "*(.eh_frame_hdr) *(.eh_frame_entry .eh_frame_entry.*)")
    s.section(".eh_frame", "KEEP (*(.eh_frame)) *(.eh_frame.*)", constraint="ONLY_IF_RO")
    s.section(".gcc_except_table", "*(.gcc_except_table .gcc_except_table.*)", constraint="ONLY_IF_RO")
    s.section(".gnu_extab", "*(.gnu_extab*)", constraint="ONLY_IF_RO")
    s.section(".exception_ranges", "*(.exception_ranges*)", constraint="ONLY_IF_RO")
    s.add("/* The data segment starts on a new page.  */")
    if f["bn"]:
        s.add(". = .;")
    else:
        s.add(". = DATA_SEGMENT_ALIGN (CONSTANT (MAXPAGESIZE), CONSTANT (COMMONPAGESIZE));")
    s.section(".eh_frame", "KEEP (*(.eh_frame)) *(.eh_frame.*)", constraint="ONLY_IF_RW")
    s.section(".gnu_extab", "*(.gnu_extab)", constraint="ONLY_IF_RW")
    s.section(".gcc_except_table", "*(.gcc_except_table .gcc_except_table.*)", constraint="ONLY_IF_RW")
    s.section(".exception_ranges", "*(.exception_ranges*)", constraint="ONLY_IF_RW")
    tdata = ["*(.tdata .tdata.* .gnu.linkonce.td.*)"]
    if not f["s"]:
        tdata.insert(0, "PROVIDE_HIDDEN (__tdata_start = .);")
    s.section(".tdata", tdata)
    s.section(".tbss", "*(.tbss .tbss.* .gnu.linkonce.tb.*) *(.tcommon)")
    hidden = not f["s"]

    def bounded(start, body, end):
        return (["PROVIDE_HIDDEN (%s = .);" % start] if hidden else []) + body + \
               (["PROVIDE_HIDDEN (%s = .);" % end] if hidden else [])
    s.section(".preinit_array", bounded("__preinit_array_start", ["KEEP (*(.preinit_array))"],
                                        "__preinit_array_end"))
    for kind, old in (("init", "ctors"), ("fini", "dtors")):
        s.section(".%s_array" % kind, bounded(
            "__%s_array_start" % kind,
            ["KEEP (*(SORT_BY_INIT_PRIORITY(.%s_array.*) SORT_BY_INIT_PRIORITY(.%s.*)))" % (kind, old),
             "KEEP (*(.%s_array EXCLUDE_FILE (*crtbegin.o *crtbegin?.o *crtend.o *crtend?.o ) .%s))"
             % (kind, old)],
            "__%s_array_end" % kind))
    for old in ("ctors", "dtors"):
        s.section(".%s" % old, ["KEEP (*crtbegin.o(.%s))" % old,
                                "KEEP (*crtbegin?.o(.%s))" % old,
                                "KEEP (*(EXCLUDE_FILE (*crtend.o *crtend?.o ) .%s))" % old,
                                "KEEP (*(SORT(.%s.*)))" % old,
                                "KEEP (*(.%s))" % old])
    s.section(".jcr", "KEEP (*(.jcr))")
    s.section(".data.rel.ro", "*(.data.rel.ro.local* .gnu.linkonce.d.rel.ro.local.*)"
                              " *(.data.rel.ro .data.rel.ro.* .gnu.linkonce.d.rel.ro.*)")
    s.section(".dynamic", "*(.dynamic)")
    relro_end = None if f["bn"] else ". = DATA_SEGMENT_RELRO_END (%s, .);"
    if fam == "arm":
        if relro_end and not f["w"]:
            s.add(relro_end % "0")
        s.section(".got", "*(.got.plt) *(.igot.plt) *(.got) *(.igot)")
        if relro_end and f["w"]:
            s.add(relro_end % "0")
    elif f["w"]:
        s.section(".got", "*(.got.plt) *(.igot.plt) *(.got) *(.igot)")
        s.add(relro_end % "0")
    else:
        s.section(".got", "*(.got) *(.igot)")
        if relro_end:
            s.add(relro_end % emul["relro_size"])
        s.section(".got.plt", "*(.got.plt) *(.igot.plt)")
    data = ["*(.data .data.* .gnu.linkonce.d.*)", "SORT(CONSTRUCTORS)"]
    if fam != "x86":
        data.insert(0, "PROVIDE (__data_start = .);")
    s.section(".data", data)
    s.section(".data1", "*(.data1)")

    def assign(name):
        return ("PROVIDE (%s = .);" if f["s"] else "%s = .;") % name
    s.add(assign("_edata") + " PROVIDE (edata = .);")
    s.add(". = .;")
    s.add(assign("__bss_start"))
    if fam != "x86":
        s.add(assign("__bss_start__"))
    s.section(".bss", ["*(.dynbss)", "*(.bss .bss.* .gnu.linkonce.b.*)", "*(COMMON)",
                       ". = ALIGN(. != 0 ? %s : 1);" % align])
    if fam == "x86":
        if emul["large"]:
            s.section(".lbss", ["*(.dynlbss)", "*(.lbss .lbss.* .gnu.linkonce.lb.*)", "*(LARGE_COMMON)"])
        s.add(". = ALIGN(%s);" % align)
        s.add('. = SEGMENT_START("ldata-segment", .);')
        if emul["large"]:
            large_at = "ALIGN(CONSTANT (MAXPAGESIZE)) + (. & (CONSTANT (MAXPAGESIZE) - 1))"
            s.section(".lrodata", "*(.lrodata .lrodata.* .gnu.linkonce.lr.*)", large_at)
            s.section(".ldata", ["*(.ldata .ldata.* .gnu.linkonce.l.*)",
                                 ". = ALIGN(. != 0 ? %s : 1);" % align], large_at)
        s.add(". = ALIGN(%s);" % align)
    else:
        s.add(assign("_bss_end__") + " " + assign("__bss_end__"))
        s.add(". = ALIGN(%s);" % align)
        s.add('. = SEGMENT_START("ldata-segment", .);')
        s.add(". = ALIGN(%s);" % align)
        s.add(assign("__end__"))
    s.add(assign("_end") + " PROVIDE (end = .);")
    if not f["bn"]:
        s.add(". = DATA_SEGMENT_END (.);")
    for name in STABS:
        s.section(name, "*(%s)" % name, "0")
    s.section(".comment", "*(.comment)", "0")
    s.section(".gnu.build.attributes", "*(.gnu.build.attributes .gnu.build.attributes.*)")
    s.add("/* Debugging sections are not loaded: all at address 0.  */")
    for name in DWARF:
        s.section(name, DWARF_INPUTS.get(name, "*(%s)" % name), "0")
    attributes(s, fam)
    s.section("/DISCARD/", "*(.note.GNU-stack) *(.gnu_debuglink) *(.gnu.lto_*)")
    s.add("}", 0)
    return "\n".join(s.lines) + "\n"


def script(emul, variant):
    if variant in ("xr", "xu"):
        return relocatable(emul, variant)
    return full(emul, variant)


def c_string(text):
    out = []
    for line in text.split("\n")[:-1]:
        line = line.replace("\\", "\\\\").replace('"', '\\"').replace("\t", "\\t")
        out.append('    "%s\\n"' % line)
    return "\n".join(out)


def write_files(directory):
    os.makedirs(directory, exist_ok=True)
    for name, emul in FILE_EMULATIONS.items():
        for variant in VARIANTS:
            with open(os.path.join(directory, "%s.%s" % (name, variant)), "w") as f:
                f.write(script(emul, variant))


def main():
    if sys.argv[1] == "--files":
        write_files(sys.argv[2])
        return
    out = ["// Generated by tools/tarq/gen_scripts.py: the compiled-in default linker",
           "// scripts of the emulations. Do not edit.",
           '#include "tarq/emul/tarqscripts.h"',
           "",
           "#include <cstring>",
           "",
           "namespace {",
           "",
           "struct script_set {",
           "  const char *emulation;",
           "  const char *texts[%d];" % len(VARIANTS),
           "};",
           "",
           "const char *const variant_names[] = {%s};" % ", ".join('"%s"' % v for v in VARIANTS),
           "",
           "const script_set script_sets[] = {"]
    for name, emul in EMULATIONS.items():
        out.append('  {"%s",' % name)
        out.append("   {")
        for variant in VARIANTS:
            out.append("    // %s" % variant)
            out.append(c_string(script(emul, variant)) + ",")
        out.append("   }},")
    out += ["};",
            "",
            "}  // namespace",
            "",
            "const char *tarq_builtin_script(const char *emulation, const char *variant) {",
            "  for (const script_set &set : script_sets) {",
            "    if (std::strcmp(set.emulation, emulation) != 0) continue;",
            "    for (unsigned i = 0; i < %d; ++i)" % len(VARIANTS),
            "      if (std::strcmp(variant_names[i], variant) == 0) return set.texts[i];",
            "  }",
            "  return nullptr;",
            "}",
            ""]
    with open(sys.argv[1], "w") as f:
        f.write("\n".join(out))


if __name__ == "__main__":
    main()
