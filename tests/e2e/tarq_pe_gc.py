"""Section garbage collection of a PE link ("--gc-sections" with
"--oformat pei-x86-64"). The input is an lld-link image that keeps its
symbol table: its sections carry no relocations, so only the rules decide
what stays: the section of the entry symbol, ".ctors", ".pdata" and
".rsrc" by name; ".rdata", ".data" and ".xyz" go, and the symbols defined
in them become hidden undefined symbols. The same link without collection
keeps everything. llvm-readobj reads every output without a warning, and
edited copies of the input end the link cleanly.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import pe_fixtures as pf
import pe_compare as pc

SOURCE = r"""
int used_data = 3;
__attribute__((section(".xyz"))) int unused_data = 4;
__attribute__((section(".ctors"))) int ctor_word = 5;
__attribute__((noinline)) int helper(volatile int *p);
int start(void) { volatile int buf[40]; buf[3] = used_data; return helper(buf) + 1; }
__attribute__((noinline)) int helper(volatile int *p) { return p[3] * 3; }
"""

SCRIPT = """SECTIONS {
  . = 0x401000;
  .text : { *(.text) }
  . = ALIGN(0x1000);
  .rdata : { *(.rdata) }
  . = ALIGN(0x1000);
  .data : { *(.data) *(.xyz) *(.ctors) }
  . = ALIGN(0x1000);
  .pdata : { *(.pdata) }
  . = ALIGN(0x1000);
  .rsrc : { *(.rsrc) }
}
"""

# Input section -> kept by the collection.
KEPT = {'.text': True, '.rdata': False, '.data': False, '.xyz': False, '.ctors': True, '.pdata': True,
        '.rsrc': True}


def build_image(d):
    src = tt.write_file(d, 'img.c', SOURCE)
    obj = os.path.join(d, 'img.obj')
    tt.check([tt.CLANG, '--target=x86_64-pc-windows-msvc', '-c', '-O1', src, '-o', obj])
    rc = tt.write_file(d, 'r.rc', '1 RCDATA { "hello" }\n')
    res = os.path.join(d, 'r.res')
    robj = os.path.join(d, 'r.obj')
    tt.check([pf.LLVM_RC, '-fo', res, rc])
    tt.check([pf.LLVM_CVTRES, '/machine:x64', '/out:' + robj, res])
    exe = os.path.join(d, 'img.exe')
    tt.check([pf.LLD_LINK, '/entry:start', '/subsystem:console', '/nodefaultlib', '/debug:symtab', obj, robj,
              '/out:' + exe])
    return exe


def input_sections(path):
    tree = pc.parse_readobj(tt.check([pf.LLVM_READOBJ, '--sections', path]).stdout)
    return [s.get('Name').split(' ')[0] for s in tree.kids('Sections')[0].kids('Section')]


def symbols(path):
    """name -> (section name, storage class) from llvm-readobj."""
    tree = pc.parse_readobj(tt.check([pf.LLVM_READOBJ, '--symbols', path]).stdout)
    out = {}
    for s in tree.kids('Symbols')[0].kids('Symbol'):
        out[s.get('Name')] = (s.get('Section').split(' ')[0], s.get('StorageClass').split(' ')[0])
    return out


def link(d, name, image, script, gc):
    out = os.path.join(d, name + '.exe')
    cmd = [tt.TARQ, '-m', 'elf_x86_64', '--no-warn-mismatch', '--oformat', 'pei-x86-64', '-e', 'start', '-T',
           script, '-b', 'pei-x86-64', image, '-o', out]
    if gc:
        cmd[1:1] = ['--gc-sections', '--print-gc-sections']
    return tt.run(cmd), out


def hostile_inputs(d, image, script):
    """Edited copies of the input image (symbol records, section numbers,
    aux counts, cut short) end in a clean link or a clean error."""
    with open(image, 'rb') as f:
        data = f.read()
    pe = struct.unpack_from('<I', data, 60)[0]
    symptr, nsyms = struct.unpack_from('<II', data, pe + 12)
    edits = []
    for k in range(min(nsyms, 12)):
        at = symptr + 18 * k
        edits += [('symbol %d section number' % k, at + 12, b'\x7f\x00'),
                  ('symbol %d aux count' % k, at + 17, b'\xff'),
                  ('symbol %d class' % k, at + 16, b'\x69'),
                  ('symbol %d string offset' % k, at, b'\0\0\0\0\xff\xff\xff\x7f')]
    edits.append(('symbol count', pe + 16, b'\xff\xff\xff\x0f'))
    cuts = [symptr + 9, symptr + 18 * nsyms + 2, len(data) - 1]
    cases = [(what, data[:at] + patch + data[at + len(patch):]) for what, at, patch in edits]
    cases += [('cut at %#x' % n, data[:n]) for n in cuts]
    for what, bytes_ in cases:
        path = os.path.join(d, 'hostile.exe')
        with open(path, 'wb') as f:
            f.write(bytes_)
        r = tt.run([tt.TARQ, '-m', 'elf_x86_64', '--no-warn-mismatch', '--oformat', 'pei-x86-64', '-e', 'start',
                    '--gc-sections', '-T', script, '-b', 'pei-x86-64', path, '-o', os.path.join(d, 'h.exe')],
                   timeout=60)
        clean = r.returncode in (0, 1) and 'Sanitizer' not in r.stderr and 'runtime error' not in r.stderr
        pc.expect('hostile input, %s: status %d' % (what, r.returncode), clean, True)


def main():
    with tt.tempdir() as d:
        image = build_image(d)
        script = tt.write_file(d, 'gc.ld', SCRIPT)
        pc.expect('input sections', sorted(input_sections(image)), sorted(KEPT))
        for gc in (False, True):
            what = 'gc' if gc else 'no gc'
            r, out = link(d, what.replace(' ', '-'), image, script, gc)
            pc.expect('%s: link status' % what, r.returncode, 0)
            if r.returncode != 0:
                print(r.stderr)
                continue
            removed = {line.split("'")[1] for line in r.stderr.splitlines() if 'removing unused section' in line}
            ref = tt.run([pf.LLVM_READOBJ, '--file-headers', '--sections', '--symbols', out])
            pc.expect('%s: llvm-readobj status and warnings' % what, (ref.returncode, ref.stderr), (0, ''))
            for sec, kept in sorted(KEPT.items()):
                pc.expect('%s: %s removal reported' % (what, sec), sec in removed, gc and not kept)
            syms = symbols(out)
            # A symbol of a removed section is written undefined and hidden
            # (class 106, which llvm-readobj shows by number).
            for name, home in [('start', '.text'), ('helper', '.text'), ('ctor_word', '.ctors'),
                               ('used_data', '.data'), ('unused_data', '.xyz')]:
                gone = gc and not KEPT[home]
                got = syms.get(name, ('missing', ''))
                pc.expect('%s: symbol %s' % (what, name),
                          (got[0] == 'IMAGE_SYM_UNDEFINED', got[1] if gone else ''),
                          (gone, '0x6A' if gone else ''))
        hostile_inputs(d, image, script)
    pc.finish()


main()
