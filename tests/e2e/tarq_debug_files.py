"""Source positions from debugging information that lives outside the
object: tarq names the source line of an undefined reference in an object
whose DWARF data was moved to a separate debug file (found through the
object's .gnu_debuglink, or through its build id under .build-id/), and the
function names that an object takes from an alternate debug file (its
.gnu_debugaltlink): a DW_FORM_GNU_strp_alt name and a DW_FORM_GNU_ref_alt
abstract origin.  The files are made with clang and llvm-objcopy; the
alternate file's DWARF is written by hand, as no reference tool writes it.
"""
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

ENV = dict(os.environ, ASAN_OPTIONS='detect_leaks=0')
LLVM_OBJCOPY = tt.tool('llvm-objcopy-14', 'llvm-objcopy')
failures = []

C_SOURCE = '''extern int missing(int);
int caller(int x) {
  return missing(x) + 1;
}
'''

# The alternate file: a partial unit with one subprogram DIE (offset 13)
# and the strings that the object names by offset.
ALT_SOURCE = '''  .section .debug_abbrev,"",@progbits
  .uleb128 1
  .uleb128 0x3c        // DW_TAG_partial_unit
  .byte 1
  .uleb128 0x13        // DW_AT_language
  .uleb128 0x0b        // DW_FORM_data1
  .byte 0, 0
  .uleb128 2
  .uleb128 0x2e        // DW_TAG_subprogram
  .byte 0
  .uleb128 0x03        // DW_AT_name
  .uleb128 0x0e        // DW_FORM_strp
  .byte 0, 0
  .byte 0

  .section .debug_info,"",@progbits
  .word .Lend - .Lstart
.Lstart:
  .hword 4
  .word 0
  .byte 8
  .uleb128 1
  .byte 0x0c           // DW_LANG_C99
  .uleb128 2           // offset 13
  .word .Lcaller - .Lstr
  .byte 0
.Lend:

  .section .debug_str,"MS",@progbits,1
.Lstr:
  .asciz "alt_unit.c"  // offset 0
.Lcaller:
  .asciz "caller_from_alt"  // offset 11
  .asciz "second_from_alt"  // offset 27
'''

# The object: f1 takes its name from the alternate file's DIE, f2 from the
# alternate file's strings; the line table is its own.
MAIN_SOURCE = '''  .text
  .file 1 "main.c"
  .globl f1
  .type f1, %function
f1:
  .loc 1 5 0
  nop
  .loc 1 6 0
  bl missing_one
  ret
.Lf1_end:
  .size f1, .-f1
  .globl f2
  .type f2, %function
f2:
  .loc 1 9 0
  nop
  .loc 1 10 0
  bl missing_two
  ret
.Lf2_end:
  .size f2, .-f2

  .section .debug_abbrev,"",@progbits
  .uleb128 1
  .uleb128 0x11        // DW_TAG_compile_unit
  .byte 1
  .uleb128 0x03        // DW_AT_name
  .uleb128 0x1f21      // DW_FORM_GNU_strp_alt
  .uleb128 0x10        // DW_AT_stmt_list
  .uleb128 0x17        // DW_FORM_sec_offset
  .uleb128 0x11        // DW_AT_low_pc
  .uleb128 0x01        // DW_FORM_addr
  .uleb128 0x12        // DW_AT_high_pc
  .uleb128 0x06        // DW_FORM_data4
  .uleb128 0x13        // DW_AT_language
  .uleb128 0x0b        // DW_FORM_data1
  .byte 0, 0
  .uleb128 2
  .uleb128 0x2e        // DW_TAG_subprogram
  .byte 0
  .uleb128 0x31        // DW_AT_abstract_origin
  .uleb128 0x1f20      // DW_FORM_GNU_ref_alt
  .uleb128 0x11
  .uleb128 0x01
  .uleb128 0x12
  .uleb128 0x06
  .byte 0, 0
  .uleb128 3
  .uleb128 0x2e        // DW_TAG_subprogram
  .byte 0
  .uleb128 0x03        // DW_AT_name
  .uleb128 0x1f21      // DW_FORM_GNU_strp_alt
  .uleb128 0x11
  .uleb128 0x01
  .uleb128 0x12
  .uleb128 0x06
  .byte 0, 0
  .byte 0

  .section .debug_info,"",@progbits
  .word .Lend - .Lstart
.Lstart:
  .hword 4
  .word 0              // abbreviations at offset 0
  .byte 8
  .uleb128 1
  .word 0              // "alt_unit.c" in the alternate file
  .word 0              // line program at offset 0
  .xword f1
  .word .Lf2_end - f1
  .byte 0x0c           // DW_LANG_C99
  .uleb128 2
  .word 13             // the subprogram DIE of the alternate file
  .xword f1
  .word .Lf1_end - f1
  .uleb128 3
  .word 27             // "second_from_alt" in the alternate file
  .xword f2
  .word .Lf2_end - f2
  .byte 0
.Lend:

  .section .gnu_debugaltlink,"",@progbits
  .asciz "alt.debug"
  .byte 0x5a, 0x17, 0x00, 0x42
'''

BUILD_ID = bytes(range(0x10, 0x24))  # 20 bytes


def fail(what):
    failures.append(what)
    print('FAIL:', what)


def tarq(cwd, *args):
    return subprocess.run([tt.TARQ, '-o', os.path.join(cwd, 'out')] + list(args), capture_output=True, text=True,
                          errors='replace', env=ENV, timeout=300, cwd=cwd)


def expect(row, r, pattern):
    if r.returncode != 1:
        fail('%s: tarq status %d' % (row, r.returncode))
    if not re.search(pattern, r.stderr, re.M):
        fail('%s: %r not found in\n%s' % (row, pattern, r.stderr))
    if 'Sanitizer' in r.stderr or 'runtime error' in r.stderr:
        fail('%s: sanitizer report\n%s' % (row, r.stderr))


def llvm_objcopy(*args):
    tt.check([LLVM_OBJCOPY] + list(args))


def build_id_note():
    return (len(b'GNU\0').to_bytes(4, 'little') + len(BUILD_ID).to_bytes(4, 'little') + (3).to_bytes(4, 'little') +
            b'GNU\0' + BUILD_ID)


def separate_files(d):
    src = tt.write_file(d, 'u.c', C_SOURCE)
    full = os.path.join(d, 'u.o')
    tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-g', '-O1', '-c', src, '-o', full])
    position = r"^(?:\S*/)?tarq: %s: in function `caller':\n%s:3: undefined reference to `missing'$"

    # By .gnu_debuglink: the debug file next to the object, found by name
    # and CRC; then in the object's .debug directory.
    llvm_objcopy('--only-keep-debug', full, os.path.join(d, 'u.debug'))
    linked = os.path.join(d, 'u2.o')
    llvm_objcopy('--strip-debug', '--add-gnu-debuglink=' + os.path.join(d, 'u.debug'), full, linked)
    expect('.gnu_debuglink next to the object', tarq(d, linked),
           position % (re.escape(linked), re.escape(src)))
    os.makedirs(os.path.join(d, '.debug'))
    shutil.move(os.path.join(d, 'u.debug'), os.path.join(d, '.debug', 'u.debug'))
    expect('.gnu_debuglink in .debug/', tarq(d, linked), position % (re.escape(linked), re.escape(src)))

    # A debug file whose CRC does not match is not taken: no position.
    with open(os.path.join(d, '.debug', 'u.debug'), 'ab') as f:
        f.write(b'\0')
    r = tarq(d, linked)
    expect('.gnu_debuglink with a wrong CRC', r,
           r"^(?:\S*/)?tarq: %s: in function `caller':\n\(\.text\+0x[0-9a-f]+\): undefined reference to `missing'$" %
           re.escape(linked))

    # By build id: .build-id/10/1112...23.debug, searched from the current
    # directory; the object has no debug link at all.
    note = os.path.join(d, 'note.bin')
    with open(note, 'wb') as f:
        f.write(build_id_note())
    with_id = os.path.join(d, 'u3full.o')
    llvm_objcopy('--add-section', '.note.gnu.build-id=' + note, full, with_id)
    id_dir = os.path.join(d, 'ids', '.build-id', '%02x' % BUILD_ID[0])
    os.makedirs(id_dir)
    llvm_objcopy('--only-keep-debug', with_id, os.path.join(id_dir, BUILD_ID[1:].hex() + '.debug'))
    stripped = os.path.join(d, 'u3.o')
    llvm_objcopy('--strip-debug', with_id, stripped)
    expect('build id', tarq(os.path.join(d, 'ids'), stripped), position % (re.escape(stripped), re.escape(src)))
    # A file under that name with another build id is not taken.
    other = os.path.join(d, 'other')
    os.makedirs(os.path.join(other, '.build-id', '%02x' % BUILD_ID[0]))
    llvm_objcopy('--only-keep-debug', full,
            os.path.join(other, '.build-id', '%02x' % BUILD_ID[0], BUILD_ID[1:].hex() + '.debug'))
    r = tarq(other, stripped)
    expect('build id of another file', r, r"in function `caller':\n\(\.text\+0x[0-9a-f]+\): undefined reference "
           r"to `missing'$")


def alternate_file(d):
    alt = os.path.join(d, 'alt.debug')
    tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-c', tt.write_file(d, 'alt.s', ALT_SOURCE), '-o', alt])
    obj = os.path.join(d, 'main.o')
    tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-c', tt.write_file(d, 'main.s', MAIN_SOURCE),
              '-o', obj], cwd=d)
    src = re.escape(os.path.join(d, 'main.c'))
    r = tarq(d, obj)
    expect('DW_FORM_GNU_ref_alt', r, r"^(?:\S*/)?tarq: %s: in function `caller_from_alt':\n%s:6: undefined reference to "
           r"`missing_one'$" % (re.escape(obj), src))
    expect('DW_FORM_GNU_strp_alt', r, r"^(?:\S*/)?tarq: %s: in function `second_from_alt':\n%s:10: undefined reference to "
           r"`missing_two'$" % (re.escape(obj), src))

    # Without the alternate file the names come from the symbol table and
    # the reference into the missing file is reported.
    os.rename(alt, alt + '.away')
    r = tarq(d, obj)
    expect('no alternate file', r, r"DWARF error: unable to read alt ref 13")
    expect('no alternate file', r, r"in function `f2':")
    os.rename(alt + '.away', alt)


def main():
    with tt.tempdir() as d:
        separate_files(d)
        alternate_file(d)
    if failures:
        print('%d failure(s)' % len(failures))
        sys.exit(1)
    print('ok')


main()
