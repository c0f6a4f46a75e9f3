"""The value judge of the relocation matrix: whether the field a case's
reference became holds what it means, read from tarq's own output alone.

Each case marks its reference with the local label `ref_site`; the judge
finds it in the output's .symtab and reads what lies there:
  - data words (absolute or PC-relative, 32 or 64 bits, writable or
    read-only, the ARM literal of `ldr r0, =S`, the immediate of an x86
    `mov $S`): with no dynamic record on the field, the field (plus the
    field's address for PC-relative ones) is the symbol's address; with a
    record, the record names the symbol, or is RELATIVE with the symbol's
    address as addend (the field itself for REL targets; never for an
    absolute symbol, whose value the load address must not move), or
    IRELATIVE with the symbol's resolver;
  - GOT-relative words (x86_64 S@GOTOFF, i386 S@GOTOFF, ARM S(GOTOFF),
    ARM S(GOT)): the word plus the GOT's base (_GLOBAL_OFFSET_TABLE_) is
    the symbol, or the symbol's GOT slot;
  - code: x86 RIP-relative operands, calls, jumps and absolute/GOT-relative
    displacements (read from `llvm-objdump -d`), AArch64 adrp+add,
    adrp+ldr, adr, ldr (literal), bl, b and movz/movk pairs, ARM and Thumb
    bl/blx, b and b.w and movw/movt pairs (decoded here, BE32 or BE8): the
    address reached is the symbol, a PLT entry (for a call, an IFUNC or a
    symbol of the shared object), or a GOT slot that holds the symbol.  A
    GOT load turned into a direct address must give the symbol itself.
A GOT slot holds the symbol when, with no record on it, its contents are
the symbol's address, or it has a record that names the symbol, a RELATIVE
one with the symbol's address, or an IRELATIVE one with its resolver.

The symbol's address: its st_value in the output .symtab (an IFUNC's
resolver: _start's plus its offset from _start in the object); the data of the
section symbol is at local_data's address (the first word of the case's
.data); a weak undefined symbol's is 0; symbol index 0's (index0) is the
absolute value 0, so a PC-relative reference gives 0 less the place and a
word or GOT slot holding it has no dynamic record; a symbol of the shared object that
the output leaves undefined has its .dynsym value when that is not 0 (a
canonical PLT entry), or the shared object's value for an absolute one.  An
IFUNC's address is an entry of a PLT section (.plt, .iplt, ...): the entry
is not matched to its GOT slot.

TLS (local and initial exec; x86 places the block below the thread
pointer, rounded up to its alignment; AArch64 and ARM after a control
block of 16 or 8 bytes, rounded up likewise): the offset a local-exec
form gives, or the slot an initial-exec form loads, is the variable's
offset from the thread pointer (st_value is its offset in the block); a
slot with a record names the variable, or for a local one (no symbol)
carries its offset in the block.  An initial-exec load made local exec
gives the offset directly.

Not judged (hard, or meaning not simple): TLS variables of the shared
object, undefined weak TLS variables, local-exec and initial-exec fields
the loader writes, general and local dynamic and descriptor forms; a
field naming an undefined symbol that the output leaves undefined with no
record (a shared object's PC-relative word of writable data is computed
with 0); a PC-relative word that reaches a PLT entry of a shared object's
function whose .dynsym value is 0 (ARM's REL32 asks no pointer equality);
fields the assembler resolved itself (no relocation at ref_site in the
object); GOT-relative words in an output with no GOT; AArch64
:gotpage_lo15:; fields in sections a
garbage collection removed and in non-allocated sections."""
import re
import struct
import subprocess

from elftools.elf.elffile import ELFFile

RELATIVE = {'EM_X86_64': {8, 38}, 'EM_386': {8}, 'EM_AARCH64': {1027}, 'EM_ARM': {23}}
IRELATIVE = {'EM_X86_64': {37}, 'EM_386': {42}, 'EM_AARCH64': {1032}, 'EM_ARM': {160}}

# Data words: form -> (what the word means, offset from ref_site, width).
# 'abs': S; 'pc': S - P; 'gotoff': S - GOT; 'gotslot': the slot of S - GOT.
X86_DATA = {'abs64': ('abs', 0, 8), 'abs32': ('abs', 0, 4), 'pc32d': ('pc', 0, 4), 'pc64d': ('pc', 0, 8),
            'ro64': ('abs', 0, 8), 'gotoff64': ('gotoff', 0, 8), 'abs32s': ('abs', 3, 4)}
DATA = {
    'x86_64': X86_DATA, 'x32': X86_DATA,
    'i386': {'abs32': ('abs', 0, 4), 'pc32d': ('pc', 0, 4), 'ro32': ('abs', 0, 4), 'abs32c': ('abs', 1, 4)},
    'aarch64': {'abs64': ('abs', 0, 8), 'abs32': ('abs', 0, 4), 'prel32': ('pc', 0, 4), 'prel64': ('pc', 0, 8),
                'ro64': ('abs', 0, 8)},
    'arm': {'abs32': ('abs', 0, 4), 'rel32': ('pc', 0, 4), 'ro32': ('abs', 0, 4), 'lit': ('abs', 4, 4),
            'target1': ('abs', 0, 4), 'gotoff': ('gotoff', 0, 4), 'got': ('gotslot', 0, 4)},
}
DATA['aarch64_be'] = DATA['aarch64']
DATA['armeb'] = DATA['arm']
# Code forms judged through the disassembly (x86) or decoded (AArch64).
X86_CODE = {'gotpcrel': 'got', 'plt': 'call', 'pcrel': 'addr', 'jmp': 'call'}
CODE = {'x86_64': X86_CODE, 'x32': X86_CODE,
        'i386': {'got': 'got', 'plt': 'call', 'pc32c': 'call', 'gotoff': 'gotoff', 'jmp': 'call'},
        'aarch64': {'got': 'got', 'call': 'call', 'b': 'call', 'adrp': 'addr', 'adr': 'addr', 'ldrlit': 'addr',
                    'movw': 'abs32'}}
CODE['aarch64_be'] = CODE['aarch64']
CODE['arm'] = CODE['armeb'] = {'call': 'call', 'thmcall': 'call', 'b': 'call', 'thmb': 'call', 'movw': 'abs32',
                               'thmmovw': 'abs32'}
# TLS forms: local exec ('le': the offset from the thread pointer; 'le_neg':
# its negation) and initial exec ('ie': a GOT slot of the offset).
X86_TLS = {'le': 'le', 'ie': 'ie'}
TLS = {'x86_64': X86_TLS, 'x32': X86_TLS, 'i386': {'le': 'le', 'le2': 'le_neg', 'ie': 'ie'},
       'aarch64': {'le': 'le', 'ie': 'ie'}, 'arm': {'le': 'le', 'ie': 'ie'}}
TLS['aarch64_be'] = TLS['aarch64']
TLS['armeb'] = TLS['arm']
TLS_SYMS = ('tls_local', 'tls_global', 'tls_hidden', 'tls_weak_def', 'section_sym')
TPOFF_RECORDS = {'EM_X86_64': {18, 23}, 'EM_386': {14, 37}, 'EM_AARCH64': {1030}, 'EM_ARM': {19}}


def judged(target, form):
    return form in DATA.get(target, {}) or form in CODE.get(target, {}) or form in TLS.get(target, {})


def sext(v, bits):
    v &= (1 << bits) - 1
    return v - (1 << bits) if v >> (bits - 1) else v


class Output:
    """What the judge reads of one linked file."""

    def __init__(self, path, lib):
        self.path = path
        self.f = open(path, 'rb')
        self.elf = ELFFile(self.f)
        self.machine = self.elf['e_machine']
        self.endian = '<' if self.elf.little_endian else '>'
        self.wordsize = self.elf.elfclass // 8
        self.sections = [s for s in self.elf.iter_sections() if s['sh_flags'] & 2 and s['sh_type'] != 'SHT_NOBITS']
        self.all_sections = [s for s in self.elf.iter_sections() if s['sh_flags'] & 2]
        self.syms = {}
        self.undef = set()
        symtab = self.elf.get_section_by_name('.symtab')
        for s in (symtab.iter_symbols() if symtab else ()):
            if s['st_shndx'] == 'SHN_UNDEF':
                self.undef.add(s.name)
            elif s.name and s['st_info']['type'] != 'STT_SECTION':
                self.syms.setdefault(s.name, s)
        dynsym = self.elf.get_section_by_name('.dynsym')
        self.dynsyms = {s.name: s for s in dynsym.iter_symbols()} if dynsym else {}
        self.records = {}
        for s in self.elf.iter_sections():
            if s['sh_type'] in ('SHT_REL', 'SHT_RELA') and s['sh_flags'] & 2:
                symbols = self.elf.get_section(s['sh_link']) if s['sh_link'] else None
                for r in s.iter_relocations():
                    name = None
                    if r['r_info_sym'] and symbols is not None:
                        name = symbols.get_symbol(r['r_info_sym']).name
                    self.records[r['r_offset']] = (r['r_info_type'], name, r['r_addend'] if s['sh_type'] == 'SHT_RELA' else None)
        # Where a PC-relative reference to an undefined weak symbol may lead
        # besides 0: AArch64 takes the symbol as the place (its page for
        # adrp).
        self.weak_places = set()
        self.resolvers = {}
        self.lib_values = {}
        if lib:
            with open(lib, 'rb') as f:
                ds = ELFFile(f).get_section_by_name('.dynsym')
                self.lib_values = {s.name: (s['st_value'], s['st_shndx']) for s in ds.iter_symbols()}

    def close(self):
        self.f.close()

    def section_at(self, addr, size=1):
        return next((s for s in self.sections if s['sh_addr'] <= addr and addr + size <= s['sh_addr'] + s['sh_size']),
                    None)

    def read(self, addr, size):
        s = self.section_at(addr, size)
        if s is None:
            return None
        return s.data()[addr - s['sh_addr']:addr - s['sh_addr'] + size]

    def word(self, addr, size):
        b = self.read(addr, size)
        if b is None:
            return None
        return struct.unpack(self.endian + ('Q' if size == 8 else 'I'), b)[0]

    def in_plt(self, addr):
        return any('plt' in s.name and s['sh_addr'] <= addr < s['sh_addr'] + s['sh_size'] for s in self.all_sections)

    def got_base(self):
        s = self.syms.get('_GLOBAL_OFFSET_TABLE_')
        if s is not None:
            return s['st_value']
        for name in ('.got.plt', '.got'):
            sec = self.elf.get_section_by_name(name)
            if sec is not None:
                return sec['sh_addr']
        return None

    def expected(self, sym):
        """(the symbol's address, or None when its address is a PLT entry
        (an IFUNC); an IFUNC's resolver, or None; a reason when no address
        can be named, or None)."""
        if sym in ('weak_undef', 'tls_weak_undef', 'index0'):
            return 0, None, None
        name = 'local_data' if sym == 'section_sym' else sym
        s = self.syms.get(name)
        if s is not None:
            # The output may give an IFUNC the type of a function, and as
            # value its resolver or the PLT entry that stands for it.
            if name.startswith('ifunc_'):
                return None, self.resolvers.get(name), None
            return s['st_value'], None, None
        # A symbol of the shared object: a canonical PLT entry (undefined
        # with a value), or the executable's copy (a copy of no size, as
        # of an absolute symbol, has no COPY record).
        d = self.dynsyms.get(name)
        if d is not None and d['st_value']:
            return d['st_value'], None, None
        if name in self.lib_values and self.lib_values[name][1] == 'SHN_ABS':
            return self.lib_values[name][0], None, None
        return None, None, 'no address for %s in the output' % name

    def absolute(self, name):
        if name == 'index0':
            return True
        s = self.syms.get(name)
        if s is not None:
            return s['st_shndx'] == 'SHN_ABS'
        return name in self.lib_values and self.lib_values[name][1] == 'SHN_ABS'

    def matches(self, value, want, resolver, bits):
        mask = (1 << bits) - 1
        if want == 0 and value & mask in self.weak_places:
            return True
        if want is None and resolver is not None:
            return self.in_plt(value & mask)
        return want is not None and (value - want) & mask == 0

    def record_names(self, rec, sym, want, resolver, field):
        """None when the dynamic record REC on a field of the word for SYM
        is right, else what is wrong."""
        typ, name, addend = rec
        if addend is None:
            addend = field
        name_wanted = 'local_data' if sym == 'section_sym' else sym
        if typ in RELATIVE[self.machine]:
            # The loader adds the load address to a relative record's value:
            # an absolute symbol's value, local or global, does not move.
            if self.absolute(name_wanted):
                return 'RELATIVE record on the value of the absolute symbol %s' % name_wanted
            if self.matches(addend, want, resolver, self.wordsize * 8):
                return None
            return 'RELATIVE record with %#x' % addend
        if typ in IRELATIVE[self.machine]:
            if resolver is not None and addend == resolver:
                return None
            return 'IRELATIVE record with %#x' % addend
        if name == name_wanted or (sym == 'section_sym' and name in ('', '.data')):
            if addend in (0, None):
                return None
            return 'record naming %s with addend %#x' % (name, addend)
        return 'record type %d naming %s' % (typ, name)

    def word_holds(self, addr, width, sym, pc=False):
        """None when the word of WIDTH bytes at ADDR, meaning SYM (minus its
        own address when PC), is right; else what is wrong."""
        want, resolver, why = self.expected(sym)
        field = self.word(addr, width)
        if field is None:
            return 'no contents at %#x' % addr
        rec = self.records.get(addr)
        if rec is not None:
            wrong = self.record_names(rec, sym, want, resolver, field)
            return wrong and 'word at %#x: %s' % (addr, wrong)
        if why:
            if sym == 'undef':
                return None  # a word of writable data that the link computes with 0, as it may leave it
            if pc and self.in_plt((field + addr) & ((1 << width * 8) - 1)) and sym in ('shfunc', 'shifunc'):
                return None  # ARM's REL32: the PLT entry, which the symbol's value need not name
            return 'word at %#x holds %#x with no dynamic record: %s' % (addr, field, why)
        got = field + addr if pc else field
        if self.matches(got, want, resolver, width * 8):
            return None
        return 'word at %#x holds %#x%s, %s is at %s' % (
            addr, field, ' (the address %#x)' % ((got) & ((1 << width * 8) - 1)) if pc else '', sym,
            '%#x' % want if want is not None else 'a PLT entry')

    def tls_offset(self, sym):
        """(the offset of SYM from the thread pointer, or None; its offset
        in the TLS block; a reason when there is none)."""
        name = 'tls_local' if sym == 'section_sym' else sym
        s = self.syms.get(name)
        seg = next((p for p in self.elf.iter_segments() if p['p_type'] == 'PT_TLS'), None)
        if s is None or seg is None or s['st_info']['type'] != 'STT_TLS':
            return None, None, 'no TLS definition of %s in the output' % name
        align = max(seg['p_align'], 1)
        if self.machine in ('EM_X86_64', 'EM_386'):  # the block ends at the thread pointer
            return s['st_value'] - ((seg['p_memsz'] + align - 1) // align * align), s['st_value'], None
        tcb = 16 if self.machine == 'EM_AARCH64' else 8  # the block follows the control block
        return (tcb + align - 1) // align * align + s['st_value'], s['st_value'], None

    def tls_slot_holds(self, addr, sym):
        """None when the GOT slot at ADDR holds SYM's offset from the thread
        pointer, or has a record for it."""
        if not any(s['sh_addr'] <= addr < s['sh_addr'] + s['sh_size'] and 'got' in s.name for s in self.all_sections):
            return 'address %#x is not in a GOT section' % addr
        tp, offset, why = self.tls_offset(sym)
        field = self.word(addr, self.wordsize)
        rec = self.records.get(addr)
        if rec is not None:
            typ, name, addend = rec
            if addend is None:
                addend = field
            if typ not in TPOFF_RECORDS[self.machine]:
                return 'TLS GOT slot %#x: record type %d' % (addr, typ)
            if name == ('tls_local' if sym == 'section_sym' else sym) and addend == 0:
                return None
            if not name and why is None and addend == offset:
                return None
            return 'TLS GOT slot %#x: record naming %s with %#x' % (addr, name, addend)
        if why:
            return 'TLS GOT slot %#x holds %#x with no record: %s' % (addr, field, why)
        if (field - tp) & ((1 << self.wordsize * 8) - 1):
            return 'TLS GOT slot %#x holds %#x, the offset of %s is %#x' % (addr, field, sym, tp)
        return None

    def tls_value(self, v, sym, bits, negated=False):
        tp, offset, why = self.tls_offset(sym)
        if why:
            return '%#x: %s' % (v, why)
        if ((-v if negated else v) - tp) & ((1 << bits) - 1):
            return '%#x, the offset of %s is %#x' % (v, sym, tp)
        return None

    def slot_holds(self, addr, sym):
        if not any(s['sh_addr'] <= addr < s['sh_addr'] + s['sh_size'] and 'got' in s.name for s in self.all_sections):
            return 'address %#x is not in a GOT section' % addr
        wrong = self.word_holds(addr, self.wordsize, sym)
        return wrong and 'GOT slot: ' + wrong

    def reaches(self, addr, sym, how):
        """None when the address ADDR a code form reaches by HOW ('addr': the
        symbol; 'call': the symbol or a PLT entry; 'got': a GOT slot of the
        symbol, or the symbol itself when the load became an address) is
        right."""
        want, resolver, why = self.expected(sym)
        if how == 'got' and self.section_at(addr) is not None and any(
                s['sh_addr'] <= addr < s['sh_addr'] + s['sh_size'] and 'got' in s.name for s in self.all_sections):
            return self.slot_holds(addr, sym)
        if how == 'call' and self.in_plt(addr):
            return None
        if why:
            return None if sym == 'undef' else 'reaches %#x: %s' % (addr, why)
        bits = self.wordsize * 8
        if self.matches(addr, want, resolver, bits):
            return None
        return 'reaches %#x, %s is at %s' % (addr, sym, '%#x' % want if want is not None else 'a PLT entry')


X86_TARGET = re.compile(r'#\s*0x([0-9a-f]+)')
X86_BRANCH = re.compile(r'\b(?:call|jmp)[lq]?\s+0x([0-9a-f]+)')
X86_DISP = re.compile(r'(-?(?:0x[0-9a-f]+|\d+))?\(%ebx\)')
X86_IMM = re.compile(r'\$(-?(?:0x[0-9a-f]+|\d+))')


def x86_code(o, site, target, form, sym, how):
    r = subprocess.run(['llvm-objdump', '-d', '--no-show-raw-insn', '--start-address=%#x' % site,
                        '--stop-address=%#x' % (site + 16), o.path], capture_output=True, text=True)
    lines = [line for line in r.stdout.splitlines() if re.match(r'\s+[0-9a-f]+:', line)]
    if not lines:
        return 'no instruction at %#x' % site
    insn = lines[0]
    while re.search(r':\s+nop', insn) and len(lines) > 1:  # a call made into a nop and a call
        lines.pop(0)
        insn = lines[0]
    text = insn.split(':', 1)[1].strip()
    m = X86_TARGET.search(insn)
    if m:
        addr = int(m.group(1), 16)
        if how == 'got' and text.startswith('lea'):
            how = 'addr'  # the load became an address
        return o.reaches(addr, sym, how) and '%s: %s' % (text, o.reaches(addr, sym, how))
    m = X86_BRANCH.search(text)
    if m:
        wrong = o.reaches(int(m.group(1), 16), sym, 'call')
        return wrong and '%s: %s' % (text, wrong)
    m = X86_DISP.search(text)
    if m:
        base = o.got_base()
        if base is None:
            return None  # nothing to measure from
        addr = (int(m.group(1) or '0', 0) + base) & 0xffffffff
        if text.startswith('lea') or how == 'gotoff':
            wrong = o.reaches(addr, sym, 'addr')
        else:
            wrong = o.reaches(addr, sym, 'got')
        return wrong and '%s: %s' % (text, wrong)
    m = X86_IMM.search(text)
    if m and how == 'got':  # a GOT load made an immediate
        want, resolver, why = o.expected(sym)
        v = int(m.group(1), 0)
        if why or not o.matches(v, want, resolver, 32):
            return '%s: %s' % (text, why or 'is not %s' % sym)
        return None
    return 'an instruction the judge does not read: %s' % text


def aarch64_code(o, site, form, sym, how):
    b = o.read(site, 8) or o.read(site, 4)
    if b is None:
        return 'no code at %#x' % site
    i0, i1 = struct.unpack('<II', b.ljust(8, b'\0'))  # instructions are little-endian on both byte orders

    def adrp(i, p):
        imm = ((i >> 5) & 0x7ffff) << 2 | ((i >> 29) & 3)
        return (p & ~0xfff) + (sext(imm, 21) << 12)

    def adr(i, p):
        imm = ((i >> 5) & 0x7ffff) << 2 | ((i >> 29) & 3)
        return p + sext(imm, 21)
    if form in ('call', 'b'):
        if i0 == 0xd503201f and sym in ('weak_undef', 'tls_weak_undef'):
            return None  # a call to an undefined weak symbol made a nop
        if i0 & 0xfc000000 != (0x94000000 if form == 'call' else 0x14000000):
            return 'not a %s: %#010x' % ('bl' if form == 'call' else 'b', i0)
        return o.reaches(site + sext(i0 & 0x3ffffff, 26) * 4, sym, 'call')
    if form == 'ldrlit':
        if i0 & 0xff000000 != 0x58000000:
            return 'not an ldr (literal): %#010x' % i0
        return o.reaches(site + sext((i0 >> 5) & 0x7ffff, 19) * 4, sym, 'addr')
    if form == 'movw':
        if i0 & 0xffe00000 != 0xd2a00000 or i1 & 0xffe00000 != 0xf2800000:
            return 'not movz/movk: %#010x %#010x' % (i0, i1)
        v = ((i0 >> 5) & 0xffff) << 16 | ((i1 >> 5) & 0xffff)
        want, resolver, why = o.expected(sym)
        if why or not o.matches(v, want, resolver, 32):
            return 'movz/movk make %#x: %s' % (v, why or '%s is at %s' % (sym, want))
        return None
    if form == 'adr' or (i0 & 0x9f000000 == 0x10000000):
        if i0 & 0x9f000000 != 0x10000000:
            return 'not an adr: %#010x' % i0
        return o.reaches(adr(i0, site), sym, 'addr')
    if i0 == 0xd503201f and i1 & 0x9f000000 == 0x10000000:  # nop; adr
        return o.reaches(adr(i1, site + 4), sym, 'addr')
    if i0 & 0x9f000000 != 0x90000000:
        return 'not an adrp: %#010x' % i0
    page = adrp(i0, site)
    if i1 & 0xffc00000 == 0x91000000:  # add (immediate)
        return o.reaches(page + ((i1 >> 10) & 0xfff), sym, 'addr')
    if i1 & 0xffc00000 == 0xf9400000:  # ldr x (unsigned offset)
        if how != 'got':
            return 'an ldr where an add was meant: %#010x' % i1
        return o.reaches(page + ((i1 >> 10) & 0xfff) * 8, sym, 'got')
    if i1 & 0xffc00000 == 0xb9400000:  # ldr w (unsigned offset)
        if how != 'got':
            return 'an ldr where an add was meant: %#010x' % i1
        return o.reaches(page + ((i1 >> 10) & 0xfff) * 4, sym, 'got')
    return 'an instruction the judge does not read: %#010x' % i1


def arm_code(o, site, form, sym):
    # Instructions are little-endian but in a big-endian image without
    # EF_ARM_BE8.
    be8 = o.elf['e_flags'] & 0x00800000
    order = '<' if o.endian == '<' or be8 else '>'
    b = o.read(site, 8) or o.read(site, 4)
    if b is None:
        return 'no code at %#x' % site
    want, resolver, why = o.expected(sym)
    weak = sym in ('weak_undef', 'tls_weak_undef')
    if form == 'movw':
        i0, i1 = struct.unpack(order + 'II', b)
        if i0 & 0x0ff00000 != 0x03000000 or i1 & 0x0ff00000 != 0x03400000:
            return 'not movw/movt: %#010x %#010x' % (i0, i1)
        v = ((i1 >> 4) & 0xf000 | i1 & 0xfff) << 16 | (i0 >> 4) & 0xf000 | i0 & 0xfff
        if why or not o.matches(v, want, resolver, 32):
            return 'movw/movt make %#x: %s' % (v, why or '%s is at %s' % (sym, want))
        return None
    if form == 'thmmovw':
        hw = struct.unpack(order + 'HHHH', b)
        if hw[0] & 0xfbf0 != 0xf240 or hw[2] & 0xfbf0 != 0xf2c0:
            return 'not Thumb movw/movt: %#06x %#06x %#06x %#06x' % hw

        def imm16(hw1, hw2):
            return (hw1 & 0xf) << 12 | (hw1 >> 10 & 1) << 11 | (hw2 >> 12 & 7) << 8 | hw2 & 0xff
        v = imm16(hw[2], hw[3]) << 16 | imm16(hw[0], hw[1])
        if why or not o.matches(v, want, resolver, 32):
            return 'Thumb movw/movt make %#x: %s' % (v, why or '%s is at %s' % (sym, want))
        return None
    if form in ('call', 'b'):
        i0 = struct.unpack(order + 'I', b[:4])[0]
        if weak and i0 in (0xe320f000, 0xe1a00000):
            return None  # a call to an undefined weak symbol made a nop
        if i0 & 0x0f000000 != (0x0b000000 if form == 'call' else 0x0a000000):
            return 'not a %s: %#010x' % ('bl or blx' if form == 'call' else 'b', i0)
        target = site + 8 + sext(i0 & 0xffffff, 24) * 4
        if i0 >> 28 == 0xf:  # blx: to Thumb code, H gives the half-word
            target += (i0 >> 23) & 2
        target &= 0xffffffff
    else:  # a Thumb bl, blx or b.w, its two half-words in instruction order
        hw1, hw2 = struct.unpack(order + 'HH', b[:4])
        if weak and (hw1 in (0xbf00, 0xf3af, 0x46c0) or hw1 & 0xf800 == 0xe000):
            return None  # made a nop, or a branch past itself
        if hw1 & 0xf800 != 0xf000 or (hw2 & 0xd000 != 0x9000 if form == 'thmb' else hw2 & 0xc000 != 0xc000):
            return 'not a Thumb %s: %#06x %#06x' % ('b.w' if form == 'thmb' else 'bl or blx', hw1, hw2)
        sign = (hw1 >> 10) & 1
        i1 = 1 ^ ((hw2 >> 13) & 1) ^ sign
        i2 = 1 ^ ((hw2 >> 11) & 1) ^ sign
        imm = sext(sign << 24 | i1 << 23 | i2 << 22 | (hw1 & 0x3ff) << 12 | (hw2 & 0x7ff) << 1, 25)
        base = site + 4 if hw2 & 0x1000 else (site + 4) & ~3
        target = (base + imm) & 0xffffffff
    if weak and target in (0, site, site + 4):
        return None
    # Through a Thumb-to-ARM stub: bx pc, then an ARM b, a load of the
    # address into pc, or the PC-relative form of that.
    stub = o.read(target, 8)
    if stub is not None and struct.unpack(order + 'H', stub[:2])[0] == 0x4778:
        w = struct.unpack(order + 'I', stub[4:8])[0]
        if w & 0x0f000000 == 0x0a000000:
            target = (target + 12 + sext(w & 0xffffff, 24) * 4) & 0xffffffff
        elif w == 0xe51ff004 and o.word(target + 8, 4) is not None:
            target = o.word(target + 8, 4)
        elif w == 0xe59fc000 and o.read(target + 8, 8) is not None:  # ldr ip, [pc]; add pc, ip, pc; .word
            target = (target + 16 + struct.unpack(order + 'I', o.read(target + 12, 4))[0]) & 0xffffffff
    if (want is not None and target == want & ~1) or (want is None and resolver is None and why is None):
        return None
    wrong = o.reaches(target, sym, 'call')
    return wrong and 'call %s' % wrong


def tls_code(o, site, target, form, sym, how):
    if how == 'le' and target in ('arm', 'armeb'):
        return o.tls_value(o.word(site, 4), sym, 32)
    if how == 'ie' and target in ('arm', 'armeb'):  # the word is the slot's distance from itself
        return o.tls_slot_holds((o.word(site, 4) + site) & 0xffffffff, sym)
    if target.startswith('aarch64'):
        b = o.read(site, 8)
        if b is None:
            return 'no code at %#x' % site
        i0, i1 = struct.unpack('<II', b)
        if how == 'le':
            if i0 & 0xffc00000 != 0x91400000 or i1 & 0xffc00000 != 0x91000000:
                return 'not add, lsl 12; add: %#010x %#010x' % (i0, i1)
            return o.tls_value(((i0 >> 10) & 0xfff) << 12 | ((i1 >> 10) & 0xfff), sym, 24)
        if i0 & 0x9f000000 == 0x90000000 and i1 & 0xffc00000 == 0xf9400000:  # adrp; ldr
            imm = ((i0 >> 5) & 0x7ffff) << 2 | ((i0 >> 29) & 3)
            return o.tls_slot_holds((site & ~0xfff) + (sext(imm, 21) << 12) + ((i1 >> 10) & 0xfff) * 8, sym)
        if i0 & 0xffe00000 == 0xd2a00000 and i1 & 0xffe00000 == 0xf2800000:  # movz, lsl 16; movk
            return o.tls_value(((i0 >> 5) & 0xffff) << 16 | ((i1 >> 5) & 0xffff), sym, 32)
        return 'an initial-exec sequence the judge does not read: %#010x %#010x' % (i0, i1)
    r = subprocess.run(['llvm-objdump', '-d', '--no-show-raw-insn', '--start-address=%#x' % site,
                        '--stop-address=%#x' % (site + 20), o.path], capture_output=True, text=True)
    lines = [line.split(':', 1)[1].strip() for line in r.stdout.splitlines() if re.match(r'\s+[0-9a-f]+:', line)]
    if how in ('le', 'le_neg'):
        # After the load of the thread pointer.
        insn = next((line for line in lines[1:] if not line.startswith('nop')), '')
        m = re.search(r'(-?(?:0x[0-9a-f]+|\d+))?\(%[er]ax\)', insn) or X86_IMM.search(insn)
        if not m:
            return 'a local-exec instruction the judge does not read: %s' % insn
        return o.tls_value(int(m.group(1) or '0', 0), sym, 32, negated=how == 'le_neg' or insn.startswith('sub'))
    insn = lines[0] if lines else ''
    m = X86_TARGET.search(insn) if '%rip' in insn else None
    if m and insn.startswith('mov'):
        return o.tls_slot_holds(int(m.group(1), 16), sym)
    m = X86_DISP.search(insn)
    if m and insn.startswith('mov') and '$' not in insn:
        base = o.got_base()
        return o.tls_slot_holds((int(m.group(1) or '0', 0) + base) & 0xffffffff, sym) if base is not None else None
    m = X86_IMM.search(insn)
    if m:  # initial exec made local exec
        return o.tls_value(int(m.group(1), 0), sym, 32, negated=insn.startswith('sub'))
    return 'an initial-exec instruction the judge does not read: %s' % insn


def relocated(obj):
    """(whether the object OBJ has a relocation at its ref_site (the
    assembler resolves some references itself: an absolute symbol of the
    same file as a PC-relative operand); the offsets of its IFUNCs from
    _start, all in one .text)."""
    with open(obj, 'rb') as f:
        elf = ELFFile(f)
        symtab = elf.get_section_by_name('.symtab')
        syms = {s.name: s for s in symtab.iter_symbols()}
        site = syms.get('ref_site')
        start = syms['_start']['st_value']
        ifuncs = {n: s['st_value'] - start for n, s in syms.items() if n.startswith('ifunc_')}
        if site is None or not isinstance(site['st_shndx'], int):
            return False, ifuncs
        for sec in elf.iter_sections():
            if sec['sh_type'] in ('SHT_REL', 'SHT_RELA') and sec['sh_info'] == site['st_shndx']:
                if any(site['st_value'] <= r['r_offset'] < site['st_value'] + 16 for r in sec.iter_relocations()):
                    return True, ifuncs
    return False, ifuncs


def judge(path, obj, lib, target, form, sym, strict=False):
    """What is wrong with the value of the case's field in the linked file
    PATH, linked from OBJ (LIB: the shared object the link took, or None),
    as a list.  STRICT: a field that is not judged is a fault too."""
    relocs, ifuncs = relocated(obj)
    if not relocs or not judged(target, form):
        return ['value: not judged: no relocation at ref_site, or a form not judged'] if strict else []
    o = Output(path, lib)
    try:
        if '_start' in o.syms:
            o.resolvers = {n: o.syms['_start']['st_value'] + off for n, off in ifuncs.items()}
        site = o.syms.get('ref_site')
        if site is None or o.section_at(site['st_value']) is None:
            # Removed, or in a section that is not loaded.
            return ['value: not judged: no ref_site in the output'] if strict else []
        site = site['st_value']
        if o.machine == 'EM_AARCH64' and sym in ('weak_undef', 'tls_weak_undef'):
            o.weak_places = {site, site & ~0xfff}
        if form in DATA.get(target, {}):
            kind, off, width = DATA[target][form]
            addr = site + off
            if kind in ('abs', 'pc'):
                wrong = o.word_holds(addr, width, sym, pc=kind == 'pc')
            else:
                field = o.word(addr, width)
                if addr in o.records:
                    wrong = 'a dynamic record on a GOT-relative word'
                else:
                    base = o.got_base()
                    if base is None:
                        wrong = None  # nothing to measure from
                    else:
                        v = (field + base) & ((1 << width * 8) - 1)
                        wrong = o.reaches(v, sym, 'got' if kind == 'gotslot' else 'addr')
            return ['value: ' + wrong] if wrong else []
        if form in TLS.get(target, {}):
            if sym not in TLS_SYMS or o.records.keys() & set(range(site, site + 16)):
                return []  # another module's variable, or one the loader places: not judged
            wrong = tls_code(o, site, target, form, sym, TLS[target][form])
            return ['value: ' + wrong] if wrong else []
        how = CODE.get(target, {}).get(form)
        if how is None:
            return []
        on_code = [a for a in o.records if site <= a < site + 16]
        if on_code:  # the loader writes the field: the record must name the symbol
            typ, name, addend = o.records[on_code[0]]
            want = 'local_data' if sym == 'section_sym' else sym
            if typ in RELATIVE[o.machine] and o.absolute(want):
                return ['value: RELATIVE record on the code at %#x, %s is absolute' % (on_code[0], want)]
            if typ in RELATIVE[o.machine] or typ in IRELATIVE[o.machine] or name == want:
                return []
            return ['value: record type %d naming %s on the code at %#x' % (typ, name, on_code[0])]
        if target.startswith('aarch64'):
            wrong = aarch64_code(o, site, form, sym, how)
        elif target.startswith('arm'):
            wrong = arm_code(o, site, form, sym)
        else:
            wrong = x86_code(o, site, target, form, sym, how)
        return ['value: ' + wrong] if wrong else []
    finally:
        o.close()
