#!/usr/bin/env python3
"""tarq -r combines objects into one relocatable object, and --emit-relocs
(-q) keeps a final link's relocations.

- C and C++ programs (clang objects; kiv's for AArch64) combined by tarq -r,
  for AArch64, x86-64, i386 and 32-bit ARM: llvm-readelf reads the result
  without a warning, and the combined object linked by ld.lld and by tarq
  in place of the originals runs like the direct link.  COMDAT groups of C++
  inline functions survive (objects combined separately link together
  without duplicate definitions), -r of a -r output works, and so do -r with
  a -T script, -d (commons allocated) and --gc-sections -e.
- --emit-relocs: each kept relocation's offset, type and symbol agree with
  ld.lld --emit-relocs on the same static link, and the program still runs.
- An output with more than 0xff00 sections gives its symbols their section
  indices through .symtab_shndx.
- Failures end with a message and status 1 and leave no output."""
import os
import re
import struct
import sys
import unittest
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import link_programs as lp

EMULATION = {'aarch64': 'aarch64linux', 'x86_64': 'elf_x86_64', 'i386': 'elf_i386', 'armhf': 'armelf_linux_eabi'}

C_MAIN = r'''
#include <stdio.h>
#include <string.h>
extern int helper(int);
extern const char *greeting(void);
extern int shared_count;
static int counter = 5;
int common_var;
__thread int tls_var = 3;
static const char *const names[] = {"zero", "one", "two"};
int main(int argc, char **argv) {
  (void)argv;
  common_var = 7;
  shared_count += 2;
  printf("%s %d %d %d %zu %s %d\n", greeting(), helper(argc + counter), common_var, tls_var,
         strlen(greeting()), names[argc % 3], shared_count);
  return helper(1) & 0x7f;
}
'''

C_HELPER = r'''
static const char *msgs[] = {"hello", "world"};
static int table[] = {1, 2, 3, 4};
int shared_count = 40;
int common_var;
int helper(int x) { int s = 0; for (int i = 0; i < 4; i++) s += table[i] * x; return s; }
int unused_helper(int x) { return x * 3 + table[x & 3]; }
const char *greeting(void) { return msgs[helper(0) == 0 ? 0 : 1]; }
'''

CXX_HEADER = r'''
#include <string>
inline __attribute__((noinline)) int twice(int x) { return 2 * x; }
struct Shape { virtual ~Shape() {} virtual int area() const = 0; };
struct Sq : Shape { int s; Sq(int s) : s(s) {} int area() const override { return twice(s) * s / 2; } };
template <typename T> T add(T a, T b) { return a + b; }
std::string name_of(int);
int use_b(int);
'''

CXX_MAIN = r'''
#include "shapes.h"
#include <cstdio>
#include <stdexcept>
int main() {
  Sq q(3);
  Shape *p = &q;
  std::string n = name_of(p->area());
  try { if (use_b(4) > 0) throw std::runtime_error("boom"); }
  catch (const std::exception &e) { std::printf("caught %s\n", e.what()); }
  std::printf("%s %d %d\n", n.c_str(), twice(5), add(1, 2));
  return add(3, 4);
}
'''

CXX_OTHER = r'''
#include "shapes.h"
std::string name_of(int a) { return "area" + std::to_string(a) + std::to_string(twice(a)); }
int use_b(int v) { Sq q(v); Shape *volatile p = &q; return add(p->area(), twice(1)); }
'''

TARGETS = ('aarch64', 'x86_64', 'i386', 'armhf')

# 32-bit ARM unwinding across code without unwind information: main.o's
# code ends with a function that has unwind rules, plain.o's code has none,
# so tarq -r adds a cannot-unwind entry after main.o's part of the index
# table, and the entry needs a relocation of its own.  An exception thrown
# through plain_call must reach std::terminate, not main's handler.
UNWIND_MAIN = r'''
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
extern "C" int plain_call(int (*fn)(int), int v);
int thrower(int v);
int after_main(int v);
void on_terminate() { std::printf("terminate\n"); std::fflush(stdout); std::_Exit(3); }
int twice_or_throw(int v) { if (v == 3) throw std::runtime_error("through plain code"); return 2 * v; }
int main() {
  int caught = 0;
  for (int i = 0; i < 3; i++) {
    try { std::printf("%d\n", after_main(i)); }
    catch (const std::exception &e) { caught++; std::printf("caught %s %d\n", e.what(), i); }
  }
  std::printf("%d %d\n", caught, plain_call(twice_or_throw, 20));
  std::set_terminate(on_terminate);
  try { plain_call(twice_or_throw, 3); } catch (...) { std::printf("caught across plain code\n"); }
  return 0;
}
int after_main(int v) { return thrower(v) + 1; }
'''

UNWIND_OTHER = r'''
#include <stdexcept>
int thrower(int v) { if (v & 1) throw std::logic_error("odd"); return v * 10; }
'''

UNWIND_PLAIN = '''
  .syntax unified
  .arm
  .text
  .globl plain_call
  .type plain_call, %function
plain_call:
  push {r4, lr}
  mov r4, r0
  mov r0, r1
  blx r4
  add r0, r0, #1
  pop {r4, pc}
  .size plain_call, .-plain_call
'''


def compile_one(d, target, name, text, lang, flags=()):
    src = tt.write_file(d, name, text)
    obj = os.path.join(d, '%s-%s%s.o' % (os.path.splitext(name)[0], target, ''.join(flags)))
    compiler = lp.CLANGXX if lang == 'c++' else tt.CLANG
    cmd = [compiler, '--target=' + lp.TARGETS[target].triple, '-O1', '-g', '-fno-pic', '-fno-pie',
           '-ffunction-sections', '-fdata-sections', '-fcommon', '-I', d] + lp.TARGETS[target].cflags + list(flags)
    tt.compile_cached(cmd + ['-c', src, '-o', obj], src, obj)
    return obj


def via_kiv(d, name, text):
    """An AArch64 object of TEXT assembled by kiv from clang's assembly."""
    src = tt.write_file(d, name, text)
    asm = os.path.join(d, os.path.splitext(name)[0] + '-kiv.s')
    obj = os.path.join(d, os.path.splitext(name)[0] + '-kiv.o')
    cmd = [tt.CLANG, '--target=aarch64-linux-gnu', '-O1', '-fno-pic', '-fno-pie', '-ffunction-sections',
           '-fdata-sections', '-fcommon', '-fno-addrsig', '-S']
    tt.compile_cached(cmd + [src, '-o', asm], src, asm)
    tt.check([tt.KIV, '-o', obj, asm])
    return obj


def tarq(target, args):
    return tt.run([tt.TARQ, '-m', EMULATION[target]] + list(args), errors='replace')


def combine(target, inputs, output, options=()):
    """tarq -r of INPUTS into OUTPUT; fails the test with tarq's messages."""
    r = tarq(target, ['-r', '-o', output] + list(options) + list(inputs))
    assert r.returncode == 0 and r.stderr == '', 'tarq -r %s failed (%d): %s%s' % (target, r.returncode, r.stdout, r.stderr)
    return output


def mc_objects(sources, triple):
    """Assembles each source with llvm-mc next to it; the objects."""
    objs = []
    for src in sources:
        obj = src[:-2] + '.o'
        tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + triple, src, '-o', obj])
        objs.append(obj)
    return objs


def readelf_warnings(path):
    r = tt.run([tt.LLVM_READELF, '-a', '-W', path], errors='replace')
    assert r.returncode == 0, (path, r.stderr)
    return set(r.stderr.splitlines())


def readelf_clean(path, inputs):
    """llvm-readelf -a reads PATH without a warning or an error of its own:
    llvm-readelf 14 cannot evaluate some relocations in debugging data
    (R_386_TLS_LDO_32), and says so for the inputs as well."""
    known = set().union(*(readelf_warnings(i) for i in inputs))
    # The relocations of the FDEs of discarded COMDAT functions become none
    # relocations at the offset of the relocation before them, so that
    # offsets stay ordered; llvm-readelf 14 cannot evaluate R_AARCH64_NONE
    # (ld.lld -r keeps such relocations too) nor read more than two
    # relocations at one offset.
    unreadable = ('failed to compute relocation: R_AARCH64_NONE', 'At most two relocations per offset')
    new = [l for l in readelf_warnings(path) - known if not any(u in l for u in unreadable)]
    assert not new, (path, new)


def tarq_static(target, inputs, output, options=()):
    return tarq(target, ['-static', '-o', output] + list(options) + list(inputs))


def lld_static(inputs, output, options=()):
    return tt.run([tt.LD_LLD, '-static', '-o', output] + list(options) + list(inputs), errors='replace')


def run_program(target, path):
    return tt.run(lp.TARGETS[target].runner + [path], timeout=120, errors='replace')


_direct_runs = {}


def direct_run(target, objects, cxx, d, tag):
    """The run of OBJECTS linked statically by ld.lld (once per set)."""
    key = (target, tuple(objects))
    if key not in _direct_runs:
        _direct_runs[key] = _direct_run(target, objects, cxx, d, tag)
    return _direct_runs[key]


def _direct_run(target, objects, cxx, d, tag):
    path = os.path.join(d, tag + '.direct')
    r = lld_static(lp.static_inputs(objects, cxx, target), path)
    assert r.returncode == 0, '%s: ld.lld direct link failed: %s' % (tag, r.stderr[-2000:])
    want = run_program(target, path)
    assert want.stdout.strip(), '%s: the direct link printed nothing: %s' % (tag, want.stderr[-1000:])
    return want


def runs_like(target, path, want, what):
    got = run_program(target, path)
    assert (got.stdout, got.returncode) == (want.stdout, want.returncode), (
        '%s: %r %d, direct link: %r %d' % (what, got.stdout, got.returncode, want.stdout, want.returncode))


def links_and_runs(target, objects, reference_objects, cxx, d, tag, linkers=('lld', 'tarq')):
    """Links OBJECTS with ld.lld and with tarq, REFERENCE_OBJECTS (the
    originals) with ld.lld; all three programs print the same and end with
    the same status."""
    want = direct_run(target, reference_objects, cxx, d, tag)
    for linker in linkers:
        path = os.path.join(d, '%s.%s' % (tag, linker))
        inputs = lp.static_inputs(objects, cxx, target)
        r = lld_static(inputs, path) if linker == 'lld' else tarq_static(target, inputs, path)
        assert r.returncode == 0, '%s: %s link of the combined object failed: %s' % (tag, linker, r.stderr[-3000:])
        runs_like(target, path, want, '%s (%s)' % (tag, linker))


def symbols(path):
    """[(name, section index text, binding, type)] of PATH's .symtab."""
    out = tt.check([tt.LLVM_READELF, '-sW', path]).stdout
    rows = []
    for line in out.splitlines():
        m = re.match(r'\s*\d+:\s+[0-9a-f]+\s+\d+\s+(\w+)\s+(\w+)\s+\w+\s+(\w+)\s*(\S*)', line)
        if m:
            rows.append((m.group(4), m.group(3), m.group(2), m.group(1)))
    return rows


def groups(path):
    """{signature: [member section names]} of PATH's COMDAT groups."""
    out = tt.check([tt.LLVM_READELF, '-gW', path]).stdout
    table, current = {}, None
    for line in out.splitlines():
        m = re.match(r'COMDAT group section \[\s*\d+\] `[^\']*\' \[([^\]]*)\]', line)
        if m:
            current = table.setdefault(m.group(1), [])
            continue
        m = re.match(r'\s+\[\s*\d+\]\s+(\S+)', line)
        if m and current is not None:
            current.append(m.group(1))
    return table


# A freestanding program whose relocations the two linkers keep: calls
# between objects, data holding addresses, strings, a local function, a
# jump table.
FREE_MAIN = r'''
extern int twice(int);
extern int values[];
extern const char *label;
static int local_add(int a, int b) { return a + b; }
int (*volatile pick)(int) = twice;
const char *msg = "freestanding";
int dispatch(int k) {
  switch (k) {
    case 0: return twice(1);
    case 1: return values[2];
    case 2: return label[0];
    case 3: return msg[1];
    case 4: return local_add(k, 3);
    default: return pick(k);
  }
}
int start_main(void) { int s = 0; for (int i = 0; i < 8; i++) s += dispatch(i); return s; }
'''

FREE_OTHER = r'''
int values[] = {1, 2, 3, 4};
const char *label = "label";
int *value_ptr = &values[1];
int twice(int x) { return 2 * x + *value_ptr; }
'''


def relocations(path):
    """{(section, offset from the section's start, type, symbol)} of the
    kept relocations of PATH's allocated sections."""
    out = tt.check([tt.LLVM_READELF, '-SrW', path]).stdout
    starts = {}
    for m in re.finditer(r'\]\s+(\S+)\s+\S+\s+([0-9a-f]+)\s', out):
        starts[m.group(1)] = int(m.group(2), 16)
    rows = set()
    section = None
    for line in out.splitlines():
        m = re.match(r"Relocation section '\.rela?(\S+)'", line)
        if m:
            section = m.group(1) if m.group(1) in starts else None
            continue
        m = re.match(r'([0-9a-f]{8,16})\s+[0-9a-f]+\s+(R_\w+)\s*(?:[0-9a-f]+\s+(\S+))?', line)
        if m and section is not None and not section.startswith(('.dyn', '.plt', '.debug')):
            rows.add((section, int(m.group(1), 16) - starts[section], m.group(2), m.group(3) or ''))
    return rows


def unwind_table(path):
    """PATH's .ARM.exidx entries as (word 0, word 1), the (offset in the
    table, type, symbol's section index) of its relocations, plain_call's
    value and the index of .text."""
    from elftools.elf.elffile import ELFFile
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        table = elf.get_section_by_name('.ARM.exidx')
        data, address = table.data(), table['sh_addr']
        entries = [struct.unpack_from('<II', data, i) for i in range(0, len(data), 8)]
        symtab = elf.get_section_by_name('.symtab')
        relocs = [(r['r_offset'] - address, r['r_info_type'], symtab.get_symbol(r['r_info_sym'])['st_shndx'])
                  for r in elf.get_section_by_name('.rel.ARM.exidx').iter_relocations()]
        return entries, relocs, symtab.get_symbol_by_name('plain_call')[0]['st_value'], elf.get_section_index('.text')


def start_relocs(relocs):
    """The offsets of the R_ARM_PREL31 relocations of entries' first words:
    one for each entry."""
    return sorted(o for o, t, _ in relocs if t == 42 and o % 8 == 0)


class Relocatable(unittest.TestCase):
    d = None

    @classmethod
    def setUpClass(cls):
        cls.d = tt.lasting_tempdir()
        tt.write_file(cls.d, 'shapes.h', CXX_HEADER)

    def objects(self, target, lang):
        if lang == 'c':
            return [compile_one(self.d, target, 'main.c', C_MAIN, 'c'),
                    compile_one(self.d, target, 'helper.c', C_HELPER, 'c')]
        return [compile_one(self.d, target, 'cxx_main.cc', CXX_MAIN, 'c++'),
                compile_one(self.d, target, 'cxx_other.cc', CXX_OTHER, 'c++')]

    def check_target(self, target):
        objs = self.objects(target, 'c')
        out = combine(target, objs, os.path.join(self.d, '%s-c.r.o' % target))
        readelf_clean(out, objs)
        links_and_runs(target, [out], objs, False, self.d, '%s-c-r' % target)
        # C++: each object combined on its own keeps its COMDAT groups, and
        # the two results link together with one copy of each inline
        # function.
        objs = self.objects(target, 'c++')
        parts = [combine(target, [o], o + '.alone.o') for o in objs]
        for o, p in zip(objs, parts):
            self.assertEqual(groups(p), groups(o), p)
            readelf_clean(p, [o])
        shared = set(groups(objs[0])) & set(groups(objs[1]))
        self.assertTrue({'_Z5twicei', '_ZTV2Sq'} <= shared, shared)
        links_and_runs(target, parts, objs, True, self.d, '%s-cxx-parts' % target)
        # And a -r of those -r outputs, where the groups meet.
        again = combine(target, parts, os.path.join(self.d, '%s-cxx.rr.o' % target))
        readelf_clean(again, objs)
        self.assertEqual(set(groups(again)), set(groups(objs[0])) | set(groups(objs[1])))
        links_and_runs(target, [again], objs, True, self.d, '%s-cxx-rr' % target, linkers=('tarq',))

    def test_aarch64(self):
        self.check_target('aarch64')

    def test_aarch64_kiv_objects(self):
        objs = [via_kiv(self.d, 'main.c', C_MAIN), via_kiv(self.d, 'helper.c', C_HELPER)]
        out = combine('aarch64', objs, os.path.join(self.d, 'kiv.r.o'))
        readelf_clean(out, objs)
        links_and_runs('aarch64', [out], objs, False, self.d, 'kiv-r')

    def test_x86_64(self):
        self.check_target('x86_64')

    def test_i386(self):
        self.check_target('i386')

    def test_armhf(self):
        self.check_target('armhf')

    def test_armhf_unwind_gap(self):
        flags = ('-fno-function-sections',)
        objs = [compile_one(self.d, 'armhf', 'unwind_main.cc', UNWIND_MAIN, 'c++', flags),
                compile_one(self.d, 'armhf', 'plain.s', UNWIND_PLAIN, 'c'),
                compile_one(self.d, 'armhf', 'unwind_other.cc', UNWIND_OTHER, 'c++', flags)]
        out = combine('armhf', objs, os.path.join(self.d, 'armhf-unwind.r.o'))
        readelf_clean(out, objs)
        entries, relocs, plain, text = unwind_table(out)
        # The added entry says "cannot unwind" from the end of main.o's code
        # (plain_call's start), kept as the addend of its relocation.
        added = [i for i, (start, what) in enumerate(entries) if (start, what) == (plain, 1)]
        self.assertEqual(len(added), 1, entries)
        self.assertIn((8 * added[0], 42, text), relocs)  # R_ARM_PREL31 against .text
        self.assertEqual([o for o, _, _ in relocs], sorted(o for o, _, _ in relocs))
        self.assertEqual(start_relocs(relocs), list(range(0, 8 * len(entries), 8)))
        links_and_runs('armhf', [out], objs, True, self.d, 'armhf-unwind-gap')
        want = direct_run('armhf', objs, True, self.d, 'armhf-unwind-gap')
        self.assertEqual((want.stdout.splitlines()[-1], want.returncode), ('terminate', 3), want.stdout)
        # A final link that keeps its relocations drops those of the entries
        # it merges and moves the later ones down with the table.
        kept = os.path.join(self.d, 'armhf-unwind.q')
        r = tarq_static('armhf', lp.static_inputs(objs, True, 'armhf'), kept, ['-q'])
        self.assertEqual(r.returncode, 0, r.stderr)
        runs_like('armhf', kept, want, 'armhf unwind gap -q')
        entries, relocs, _, _ = unwind_table(kept)
        self.assertEqual(start_relocs(relocs), list(range(0, 8 * len(entries), 8)))

class CommonTypes(unittest.TestCase):
    """-z common and -z nocommon choose the type of a common symbol that
    -r keeps; a common allocated by a final link is an STT_OBJECT whatever
    type its input gave it."""

    def test_common_symbol_types(self):
        d = tt.lasting_tempdir()
        src = tt.write_file(d, 'comm.s', '.comm foo,8,8\n.text\n.globl _start\n_start: ret\n')
        obj = os.path.join(d, 'comm.o')
        tt.check([tt.KIV, '-o', obj, src])
        rows = [([], 'OBJECT'), (['-z', 'common'], 'COMMON'), (['-z', 'nocommon'], 'OBJECT')]
        for options, want in rows:
            with self.subTest(options=options):
                out = combine('aarch64', [obj], os.path.join(d, 'comm%s.r.o' % ''.join(options)), options)
                foo = [row for row in symbols(out) if row[0] == 'foo']
                self.assertEqual(foo, [('foo', 'COM', 'GLOBAL', want)])
                # The final link allocates it: a defined object, not a
                # common any more.
                exe = out + '.exe'
                r = tarq('aarch64', ['-static', '-o', exe, out])
                self.assertEqual((r.returncode, r.stderr), (0, ''))
                [(_, ndx, _, typ)] = [row for row in symbols(exe) if row[0] == 'foo']
                self.assertNotEqual(ndx, 'COM')
                self.assertEqual(typ, 'OBJECT')


class InPlaceAddends(unittest.TestCase):
    """-r moves the in-place addends of REL relocations against a section
    symbol by where the section lands: ARM and Thumb MOVW/MOVT fields split
    over the instruction (the program linked from the -r output loads the
    same address as the one linked from the objects), Thumb branches beyond
    4 MB, and an i386 none relocation, which has no field, is kept as it is."""

    def test_i386_none(self):
        d = tt.lasting_tempdir()
        objs = mc_objects([tt.write_file(d, name + '.s', text) for name, text in (
            ('pad', '.section .text.two,"ax",@progbits\n.space 16\n'),
            ('none', '.section .text.two,"ax",@progbits\nnop\n.reloc 0, R_386_NONE, .text.two+0\n'))],
            'i386-linux-gnu')
        combined = combine('i386', objs, os.path.join(d, 'none.r.o'))
        r = tt.run([tt.LLVM_READELF, '-r', combined])
        self.assertRegex(r.stdout, r'00000010 +00000\d00 R_386_NONE')

    def test_movw_movt(self):
        d = tt.lasting_tempdir()
        pad = tt.write_file(d, 'pad.s', '.section .rodata.c,"a"\n.space 0x2345\n')
        for mode in ('arm', 'thumb'):
            src = tt.write_file(d, 'mov-%s.s' % mode, """
    .syntax unified
    .%s
    .text
    .globl get_c
    .type get_c, %%function
get_c:
    movw r0, #:lower16:(.rodata.c+0x10)
    movt r0, #:upper16:(.rodata.c+0x10)
    bx lr
    .section .rodata.c,"a"
    .space 0x10
    .asciz "c"
""" % mode)
            objs = mc_objects([pad, src], 'armv7a-linux-gnueabihf')
            combined = combine('armhf', objs, os.path.join(d, 'mov-%s.r.o' % mode))
            texts = []
            for inputs, name in ((objs, 'direct'), ([combined], 'via-r')):
                exe = os.path.join(d, 'mov-%s-%s' % (mode, name))
                r = tarq('armhf', ['-e', 'get_c', '-o', exe] + inputs)
                self.assertEqual((r.returncode, r.stderr), (0, ''), (mode, name))
                from elftools.elf.elffile import ELFFile
                with open(exe, 'rb') as f:
                    texts.append(ELFFile(f).get_section_by_name('.text').data())
            self.assertEqual(texts[0], texts[1], mode)

    def test_thumb_fields(self):
        # A literal load and ADR against a section symbol, and 16- and 8-bit
        # data: each field has its own shape, some only a halfword or a byte
        # wide. The in-place addends are the instructions' own offsets to
        # the label.
        d = tt.lasting_tempdir()
        pad = tt.write_file(d, 'tpad.s', '.section .text.t,"ax",%progbits\n.space 0x40\n')
        lines = []
        for kind, insn in (('THM_PC12', 'ldr.w r1, 1f'), ('THM_ALU_PREL_11_0', 'adr.w r2, 1f')):
            lines += ['.reloc ., R_ARM_%s, .text.t' % kind, insn]
        src = tt.write_file(d, 'fields.s', """
    .syntax unified
    .thumb
    .text
    .globl get_t
    .thumb_func
get_t:
%s
    bx lr
    .short .text.t + 0x8
    .byte .text.t + 0x4
    .balign 4
    .space 0x10
1:  bx lr
    .section .text.t,"ax",%%progbits
    .space 0x40
""" % '\n'.join('    ' + l for l in lines))
        objs = mc_objects([pad, src], 'thumbv7a-linux-gnueabihf')
        combined = combine('armhf', objs, os.path.join(d, 'fields.r.o'))
        # One layout for both links, at low addresses so that the byte and
        # halfword data fit.
        script = tt.write_file(d, 'fields.t', 'SECTIONS { . = 0x40; .text : { *(.text) *(.text.t) } }\n')
        texts = []
        for inputs, name in ((objs, 'direct'), ([combined], 'via-r')):
            exe = os.path.join(d, 'fields-' + name)
            r = tarq('armhf', ['-e', 'get_t', '-T', script, '-o', exe] + inputs)
            self.assertEqual((r.returncode, r.stderr), (0, ''), name)
            from elftools.elf.elffile import ELFFile
            with open(exe, 'rb') as f:
                texts.append(ELFFile(f).get_section_by_name('.text').data())
        self.assertEqual(texts[0], texts[1])

    def test_thumb_branch_beyond_4mb(self):
        # The Thumb BL's addend, S:I1:I2:imm10:imm11:0 with I1 and I2 kept
        # as J1 and J2, grows past the 23 bits of the old two-instruction
        # form when the section lands 5 MB into its output section.
        d = tt.lasting_tempdir()
        far = tt.write_file(d, 'far.s', '.section .text.far,"ax",%progbits\n.space 0x500000\n')
        call = tt.write_file(d, 'call.s', """
    .syntax unified
    .thumb
    .text
    .globl get_e
    .thumb_func
get_e:
    bl (.text.far + 0x500000)
    bx lr
    .section .text.far,"ax",%progbits
    bx lr
""")
        objs = mc_objects([far, call], 'thumbv7a-linux-gnueabihf')
        combined = combine('armhf', objs, os.path.join(d, 'far.r.o'))
        from elftools.elf.elffile import ELFFile
        with open(combined, 'rb') as f:
            code = ELFFile(f).get_section_by_name('.text').data()
        upper, lower = struct.unpack_from('<HH', code, 0)
        s = (upper >> 10) & 1
        i1, i2 = 1 - (((lower >> 13) & 1) ^ s), 1 - (((lower >> 11) & 1) ^ s)
        offset = (s << 24) | (i1 << 23) | (i2 << 22) | ((upper & 0x3ff) << 12) | ((lower & 0x7ff) << 1)
        offset -= (s << 25)
        # The input's addend (0x500000 - 4) and .text.far's place in the output.
        self.assertEqual(offset, 0x500000 - 4 + 0x500000)
        self.assertEqual((upper >> 11, (lower >> 14) & 3, (lower >> 12) & 1), (0x1e, 3, 1))


class Options(unittest.TestCase):
    """-r with a script, -d, -x and --gc-sections -e (AArch64)."""
    d = None

    @classmethod
    def setUpClass(cls):
        cls.d = tt.lasting_tempdir()
        cls.objs = [compile_one(cls.d, 'aarch64', 'main.c', C_MAIN, 'c'),
                    compile_one(cls.d, 'aarch64', 'helper.c', C_HELPER, 'c')]

    def out(self, name):
        return os.path.join(self.d, name)

    def test_script(self):
        # The script gathers every function and all read-only data into one
        # section each; helper.o's functions around main.o's, so that the
        # kept relocations come in two runs that interleave.
        script = tt.write_file(self.d, 'gather.t', '''
SECTIONS {
  .text : { *(.text.greeting) *(.text.main) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
}
''')
        out = combine('aarch64', self.objs, self.out('script.o'), ['-T', script])
        readelf_clean(out, self.objs)
        names = [n for n, _, _, _ in symbols(out)]
        texts = re.findall(r'\] (\.text\S*)', tt.check([tt.LLVM_READELF, '-SW', out]).stdout)
        self.assertEqual(texts, ['.text'])
        self.assertIn('unused_helper', names)
        relocs = tt.check([tt.LLVM_READELF, '-rW', out]).stdout.split("Relocation section '.rela.text'")[1]
        offsets = [int(o, 16) for o in re.findall(r'^([0-9a-f]{16}) ', relocs.split('\n\n')[0], re.M)]
        self.assertGreater(len(offsets), 10)
        self.assertEqual(offsets, sorted(offsets))
        links_and_runs('aarch64', [out], self.objs, False, self.d, 'script')

    def test_common_allocation(self):
        # Without -d a common stays common; with -d it is defined in .bss.
        plain = combine('aarch64', self.objs, self.out('plain.o'))
        allocated = combine('aarch64', self.objs, self.out('allocated.o'), ['-d'])
        common = [r for r in symbols(plain) if r[0] == 'common_var']
        self.assertEqual([r[1] for r in common], ['COM'])
        defined = [r for r in symbols(allocated) if r[0] == 'common_var']
        self.assertEqual(len(defined), 1)
        sections = tt.check([tt.LLVM_READELF, '-SW', allocated]).stdout
        m = re.search(r'\[\s*(\d+)\] \.bss\s', sections)
        self.assertTrue(m, sections)
        self.assertEqual(defined[0][1], m.group(1))
        links_and_runs('aarch64', [allocated], self.objs, False, self.d, 'allocated')

    def test_local_symbols_stay(self):
        # A plain -r keeps the local symbols (file, mapping and static
        # symbols) as the ld.lld twin does; -s strips them with the
        # debugging data (relocations name section symbols only here), all
        # but the mapping symbols, which the discarding of local symbols
        # keeps (ld.lld drops them too).
        def named_locals(path):
            return sorted((n, t) for n, _, b, t in symbols(path) if b == 'LOCAL' and t != 'SECTION' and n)

        twin = self.out('locals-lld.o')
        tt.check([tt.LD_LLD, '-r', '-o', twin] + self.objs)
        wanted = named_locals(twin)
        self.assertTrue({('names', 'OBJECT'), ('main.c', 'FILE'), ('$x.0', 'NOTYPE')} <= set(wanted), wanted)
        self.assertEqual(named_locals(combine('aarch64', self.objs, self.out('locals.o'))), wanted)
        stripped = combine('aarch64', self.objs, self.out('stripped.o'), ['-s'])
        # (Each input's kept mapping symbols come after a file symbol.)
        left = named_locals(stripped)
        mapping = [r for r in left if re.fullmatch(r'\$[xd](\..*)?', r[0])]
        self.assertTrue(mapping)
        self.assertTrue(set(mapping) <= set(wanted), left)
        self.assertEqual([t for _, t in left if (_, t) not in mapping], ['FILE'] * (len(left) - len(mapping)))
        self.assertNotIn('.debug_info', tt.check([tt.LLVM_READELF, '-SW', stripped]).stdout)

    def test_discard_all_keeps_needed_locals(self):
        # A kept relocation against a local symbol that -x leaves out writes
        # the symbol after all.
        src = tt.write_file(self.d, 'tlslocal.c', 'static __thread volatile int tx = 4; int get(void) { return tx; }\n')
        obj = os.path.join(self.d, 'tlslocal.o')
        tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-O1', '-c', src, '-o', obj])
        out = combine('aarch64', [obj], self.out('discard.o'), ['-x'])
        self.assertIn(('tx', 'LOCAL', 'TLS'), [(n, b, t) for n, _, b, t in symbols(out)])
        relocs = tt.check([tt.LLVM_READELF, '-rW', out]).stdout
        self.assertIn('R_AARCH64_TLSLE_ADD_TPREL_HI12 0000000000000000 tx + 0', re.sub(r' +', ' ', relocs))

    def test_gc_sections(self):
        out = combine('aarch64', self.objs, self.out('gc.o'), ['--gc-sections', '-e', 'main'])
        names = [n for n, _, _, _ in symbols(out)]
        self.assertNotIn('unused_helper', names)
        self.assertIn('helper', names)
        # .eh_frame lost the FDE of the removed function: each FDE left keeps
        # its relocation to its function.
        fdes = tt.check([tt.tool('llvm-dwarfdump-14', 'llvm-dwarfdump'), '--eh-frame', out]).stdout.count(' FDE ')
        relocs = tt.check([tt.LLVM_READELF, '-rW', out]).stdout.split("'.rela.eh_frame'")[1].split('\n\n')[0]
        self.assertEqual(fdes, relocs.count('R_AARCH64_PREL32'))
        self.assertEqual(fdes, 3)
        readelf_clean(out, self.objs)
        links_and_runs('aarch64', [out], self.objs, False, self.d, 'gc')


# A call and a data word against foo, the object's one global symbol, which
# the test then makes local: (triple, emulation, source) per target.
LOCAL_UNDEFINED = {
    'aarch64': ('aarch64-linux-gnu', 'aarch64linux', '.text\nf:\n bl foo\n ret\n.data\n.quad foo\n'),
    'aarch64_be': ('aarch64_be-linux-gnu', 'aarch64linuxb', '.text\nf:\n bl foo\n ret\n.data\n.quad foo\n'),
    'x86_64': ('x86_64-linux-gnu', 'elf_x86_64', '.text\nf:\n call foo\n ret\n.data\n.quad foo\n'),
    'i386': ('i386-linux-gnu', 'elf_i386', '.text\nf:\n call foo\n ret\n.data\n.long foo\n'),
    'arm': ('armv7a-linux-gnueabihf', 'armelf_linux_eabi',
            '.syntax unified\n.arm\n.text\nf:\n bl foo\n bx lr\n.data\n.long foo\n'),
    'thumb': ('armv7a-linux-gnueabihf', 'armelf_linux_eabi',
              '.syntax unified\n.thumb\n.text\n.thumb_func\nf:\n bl foo\n bx lr\n.data\n.long foo\n'),
}


def last_global_made_local(src, dst):
    """Copies object SRC to DST with its last symbol, its only global one,
    made local (the first global index moves past it)."""
    from elftools.elf.elffile import ELFFile
    with open(src, 'rb') as f:
        data = bytearray(f.read())
        f.seek(0)
        elf = ELFFile(f)
        c64, order = elf.elfclass == 64, '<' if elf.little_endian else '>'
        index = [s.name for s in elf.iter_sections()].index('.symtab')
        symtab = elf.get_section(index)
        count = symtab.num_symbols()
        assert symtab['sh_info'] == count - 1, 'not one global symbol'
        data[symtab['sh_offset'] + (count - 1) * symtab['sh_entsize'] + (4 if c64 else 12)] &= 0x0f  # STB_LOCAL
        struct.pack_into(order + 'I', data, elf['e_shoff'] + index * elf['e_shentsize'] + (44 if c64 else 28), count)
    with open(dst, 'wb') as f:
        f.write(data)
    return dst


def relocations_naming(path, name):
    """The relocation lines of PATH that name symbol NAME."""
    text = tt.check([tt.LLVM_READELF, '-rW', path]).stdout
    return [l for l in text.splitlines() if re.search(r'\s%s( [+-] \S+)?$' % re.escape(name), l)]


class LocalUndefined(unittest.TestCase):
    """An input whose relocations name a local undefined symbol: -r writes
    it as it is (ld.lld -r writes the output too, its relocations naming no
    symbol); the link that takes the output, like a final link of the input
    itself, reports the undefined reference (as ld.lld does) and fails."""

    def row(self, d, target):
        triple, emulation, source = LOCAL_UNDEFINED[target]
        src = tt.write_file(d, target + '.s', source)
        obj = os.path.join(d, target + '-global.o')
        tt.check([tt.CLANG, '--target=' + triple, '-c', src, '-o', obj])
        local = last_global_made_local(obj, os.path.join(d, target + '.o'))
        problems = []
        combined = os.path.join(d, target + '-r.o')
        r = tt.run([tt.TARQ, '-m', emulation, '-r', '-o', combined, local], errors='replace')
        if (r.returncode, r.stderr) != (0, ''):
            return ['%s -r: status %d\n%s' % (target, r.returncode, r.stderr[-1500:])]
        syms = [(n, b, ndx) for n, ndx, b, _ in symbols(combined) if n == 'foo']
        if syms != [('foo', 'LOCAL', 'UND')]:
            problems.append('%s -r: foo is %s' % (target, syms))
        want, got = len(relocations_naming(local, 'foo')), len(relocations_naming(combined, 'foo'))
        if (want, got) != (2, 2):
            problems.append('%s -r: %d relocations name foo, %d in the input' % (target, got, want))
        for what, inp in (('input', local), ('-r output', combined)):
            for kind in ('-static', '-shared'):
                out = os.path.join(d, '%s-%s%s' % (target, what[0], kind))
                r = tt.run([tt.TARQ, '-m', emulation, kind, '-o', out, inp], errors='replace')
                if (r.returncode != 1 or "undefined reference to `foo'" not in r.stderr or
                        'final link failed' in r.stderr or os.path.exists(out)):
                    problems.append('%s %s %s: status %d, output %s\n%s' % (
                        target, what, kind, r.returncode, os.path.exists(out), r.stderr[-1500:]))
        if tt.run([tt.LD_LLD, '-shared', '-o', os.path.join(d, target + '-lld'), local]).returncode == 0:
            problems.append('%s: ld.lld links the input' % target)
        return problems

    def test_kept_by_r_and_reported_by_the_link(self):
        with tt.tempdir() as d:
            with ThreadPoolExecutor(max_workers=4) as pool:
                problems = sum(pool.map(lambda t: self.row(d, t), LOCAL_UNDEFINED), [])
        self.assertFalse(problems, '\n\n'.join(problems))


class Failures(unittest.TestCase):
    """A failed relocatable link says why, ends with status 1 and leaves no
    output."""

    @classmethod
    def setUpClass(cls):
        cls.d = tt.lasting_tempdir()
        tt.write_file(cls.d, 'shapes.h', CXX_HEADER)
        cls.obj = compile_one(cls.d, 'aarch64', 'cxx_main.cc', CXX_MAIN, 'c++')
        cls.x86 = compile_one(cls.d, 'x86_64', 'helper.c', C_HELPER, 'c')

    def refused(self, args, message, inputs=None):
        out = os.path.join(self.d, 'refused.o')
        if os.path.exists(out):
            os.unlink(out)
        r = tarq('aarch64', ['-r', '-o', out] + list(args) + list(inputs if inputs is not None else [self.obj]))
        tt.assert_ends_cleanly(self, r, args)
        self.assertEqual(r.returncode, 1, (args, r.stderr))
        self.assertIn(message, r.stderr, args)
        self.assertFalse(os.path.exists(out), args)

    def mutated(self, edit):
        """A copy of the C++ object changed by EDIT(bytes, ELF file)."""
        from elftools.elf.elffile import ELFFile
        with open(self.obj, 'rb') as f:
            data = bytearray(f.read())
            f.seek(0)
            edit(data, ELFFile(f))
        path = os.path.join(self.d, 'mutated.o')
        with open(path, 'wb') as f:
            f.write(data)
        return path

    def test_refusals(self):
        rows = [
            (['--gc-sections'], 'gc-sections requires either an entry or an undefined symbol', None),
            (['-pie'], '-r and -pie may not be used together', None),
            ([], 'relocatable linking with relocations from format elf64-x86-64', [self.obj, self.x86]),
        ]
        for args, message, inputs in rows:
            with self.subTest(args=args):
                self.refused(args, message, inputs)

    def test_hostile_relocations(self):
        def section(elf, name):
            for i, s in enumerate(elf.iter_sections()):
                if s.name == name:
                    return i, s
            raise AssertionError('no section ' + name)

        def bad_symbol(data, elf):
            _, rela = section(elf, '.rela.text.main')
            info = struct.unpack_from('<Q', data, rela['sh_offset'] + 8)[0]
            struct.pack_into('<Q', data, rela['sh_offset'] + 8, (0xffffff << 32) | (info & 0xffffffff))

        def huge_size(data, elf):
            i, _ = section(elf, '.rela.text.main')
            struct.pack_into('<Q', data, elf['e_shoff'] + i * elf['e_shentsize'] + 32, 0x7fffffff0)

        def bad_type(data, elf):
            _, rela = section(elf, '.rela.text.main')
            info = struct.unpack_from('<Q', data, rela['sh_offset'] + 8)[0]
            struct.pack_into('<Q', data, rela['sh_offset'] + 8, (info & ~0xffffffff) | 0xffff)

        def bad_mapping_name(data, elf):
            # The name of a local mapping symbol lies beyond the string table.
            index, symtab = section(elf, '.symtab')
            for i, sym in enumerate(symtab.iter_symbols()):
                if sym.name.startswith('$x'):
                    struct.pack_into('<I', data, symtab['sh_offset'] + i * symtab['sh_entsize'], 0x7fff0000)
                    return
            raise AssertionError('no mapping symbol')

        def second_relocs(data, elf):
            # .rela.eh_frame names .text.main, which has .rela.text.main.
            index, _ = section(elf, '.rela.eh_frame')
            target, _ = section(elf, '.text.main')
            struct.pack_into('<I', data, elf['e_shoff'] + index * elf['e_shentsize'] + 44, target)

        # (edit, message, options); -x leaves the names to the mapping-symbol
        # reader alone.
        rows = [(bad_symbol, 'bad reloc symbol index (0xffffff', []), (huge_size, 'final link failed', []),
                (bad_type, 'unsupported relocation type 0xffff', []),
                (bad_mapping_name, 'invalid string offset 2147418112', []),
                (bad_mapping_name, 'invalid string offset 2147418112', ['-x']),
                (second_relocs, "section `.rela.eh_frame' is a second relocation section for `.text.main'", [])]
        for edit, message, options in rows:
            with self.subTest(edit.__name__, options=options):
                self.refused(options, message, [self.mutated(edit)])

    def test_truncated_inputs(self):
        with open(self.obj, 'rb') as f:
            data = f.read()
        path = os.path.join(self.d, 'prefix.o')
        # (An empty file is an empty linker script.)
        for size in range(1, len(data), max(1, len(data) // 24)):
            with open(path, 'wb') as f:
                f.write(data[:size])
            out = os.path.join(self.d, 'prefix.r.o')
            if os.path.exists(out):
                os.unlink(out)
            r = tarq('aarch64', ['-r', '-o', out, path])
            tt.assert_ends_cleanly(self, r, size)
            self.assertEqual(r.returncode, 1, size)
            self.assertFalse(os.path.exists(out), size)


class ManySections(unittest.TestCase):
    """More than 0xff00 output sections: the symbols' section indices go to
    .symtab_shndx (x86-64 objects: no mapping symbols to slow the link)."""

    def test_extended_section_indices(self):
        d = tt.lasting_tempdir()
        per_object, objs = 32700, []
        for part in range(2):
            lines = []
            for i in range(per_object):
                name = 'd%d_%d' % (part, i)
                lines.append('.section .data.%s,"aw",@progbits' % name)
                # A symbol in every 4096th section and in the last ones.
                if i % 4096 == 0 or i >= per_object - 8:
                    lines.append('.globl %s\n%s:' % (name, name))
                lines.append('.byte %d' % (i & 0xff))
            src = tt.write_file(d, 'many%d.s' % part, '\n'.join(lines) + '\n')
            obj = os.path.join(d, 'many%d.o' % part)
            tt.compile_cached([tt.CLANG, '--target=x86_64-linux-gnu', '-c', src, '-o', obj], src, obj)
            objs.append(obj)
        out = combine('x86_64', objs, os.path.join(d, 'many.o'))
        r = tt.run([tt.LLVM_READELF, '-SsW', out], errors='replace')
        self.assertEqual((r.returncode, r.stderr), (0, ''))
        index = {m.group(2): int(m.group(1)) for m in re.finditer(r'\[\s*(\d+)\] (\S+)', r.stdout)}
        self.assertGreater(len(index), 0xff00)
        self.assertIn('.symtab_shndx', index)
        checked = 0
        for m in re.finditer(r'\d+: [0-9a-f]+\s+0 NOTYPE\s+GLOBAL DEFAULT\s+(\d+) (d\d_\d+)', r.stdout):
            self.assertEqual(int(m.group(1)), index['.data.' + m.group(2)], m.group(2))
            checked += 1
        self.assertEqual(checked, 2 * (8 + (per_object + 4095) // 4096))
        # Above 0xff00 too.
        self.assertGreater(index['.data.d1_%d' % (per_object - 1)], 0xff00)


class EmitRelocs(unittest.TestCase):
    """--emit-relocs and -q keep a final link's relocations, as ld.lld
    --emit-relocs does."""

    def compare(self, target, kind, tarq_options, lld_options, code):
        d = tt.lasting_tempdir()
        objs = [compile_one(d, target, 'free_main.c', FREE_MAIN, 'c', code),
                compile_one(d, target, 'free_other.c', FREE_OTHER, 'c', code)]
        ours, twin = os.path.join(d, kind + '.tarq'), os.path.join(d, kind + '.lld')
        r = tarq(target, ['-o', ours] + tarq_options + objs)
        self.assertEqual((r.returncode, r.stderr), (0, ''))
        r = tt.run([tt.LD_LLD, '--emit-relocs', '-o', twin] + lld_options + objs)
        self.assertEqual(r.returncode, 0, r.stderr)
        got, want = relocations(ours), relocations(twin)
        self.assertTrue(want, 'ld.lld kept no relocations')
        # Where the two differ by design, (target, section, type) and why:
        expected = {
            # ld.lld rebuilds the unwind index table and keeps none of its
            # relocations; tarq keeps the table's relocations as it keeps
            # every other section's.
            ('armhf', '.ARM.exidx', 'R_ARM_PREL31'): 'only ours',
        }
        def unexplained(rows):
            return sorted(r for r in rows if (target, r[0], r[2]) not in expected)
        self.assertEqual(unexplained(got - want), [])
        self.assertEqual(unexplained(want - got), [])
        for (t, section, rtype), _ in expected.items():
            if t == target:
                self.assertTrue(any(r[0] == section and r[2] == rtype for r in got), (section, rtype))
        return ours

    def test_static(self):
        for target in TARGETS:
            with self.subTest(target):
                self.compare(target, 'static', ['--emit-relocs', '-e', 'start_main'], ['-e', 'start_main'],
                             ['-ffreestanding', '-fno-function-sections', '-fno-data-sections'])

    def test_shared(self):
        for target in TARGETS:
            with self.subTest(target):
                self.compare(target, 'shared', ['-q', '-shared'], ['-shared'],
                             ['-ffreestanding', '-fPIC', '-fno-function-sections', '-fno-data-sections'])

    def test_programs_run(self):
        # A C program and a C++ one, kept relocations and all, run like their
        # ld.lld twins.
        for target in ('aarch64',):
            d = tt.lasting_tempdir()
            tt.write_file(d, 'shapes.h', CXX_HEADER)
            for lang, sources in (('c', [('main.c', C_MAIN), ('helper.c', C_HELPER)]),
                                  ('c++', [('cxx_main.cc', CXX_MAIN), ('cxx_other.cc', CXX_OTHER)])):
                with self.subTest(target=target, lang=lang):
                    objs = [compile_one(d, target, n, t, lang) for n, t in sources]
                    ours = os.path.join(d, lang + '.q')
                    r = tarq_static(target, lp.static_inputs(objs, lang == 'c++', target), ours, ['-q'])
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertRegex(tt.check([tt.LLVM_READELF, '-SW', ours]).stdout, r'\.rela\.text')
                    runs_like(target, ours, direct_run(target, objs, lang == 'c++', d, lang), lang + ' -q')


if __name__ == '__main__':
    unittest.main()
