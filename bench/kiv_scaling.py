#!/usr/bin/python3
"""Scaling probes for kiv: each probe generates a source of size n, 2n and 4n,
assembles it and prints wall time and peak resident memory.  Time or memory
that grows clearly faster than the input (ratio per doubling well above 2)
marks a probe to look at.  The output goes to /dev/null-like scratch files;
kiv's exit status is printed but not judged (several probes are made of
errors on purpose).

Usage: bench/kiv_scaling.py [--kiv PATH] [--scale F] [--only NAME[,NAME...]]
"""
import argparse
import os
import resource
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def lines(fmt, n):
    return ''.join(fmt(i) for i in range(n))


# Each probe: name -> (base n, function n -> (source text, extra files dict)).
def p_symbols(n):
    return lines(lambda i: 'sym_%d:\n\tadd x0, x0, #1\n\t.globl sym_%d\n' % (i, i), n)


def p_local_labels(n):
    return lines(lambda i: '1:\n\tb 1b\n\tb 1f\n2:\n\tcbz x0, 2b\n', n)


def p_sections(n):
    return lines(lambda i: '\t.section .text.f%d,"ax",@progbits\n\tret\n' % i, n)


def p_subsections(n):
    return lines(lambda i: '\t.text %d\n\tnop\n' % (i % 8192), n)


def p_pushsection(n):
    return lines(lambda i: '\t.pushsection .data.p%d\n\t.word %d\n\t.popsection\n\tnop\n' % (i, i), n)


def p_section_switch(n):
    names = ['.text', '.data', '.rodata', '.bss']
    return lines(lambda i: '\t.section %s\n\t.byte %d\n' % (names[i % 3], i & 0x7f), n)


def p_undefined_fixups(n):
    return lines(lambda i: '\tb undef_%d\n\tadrp x0, undef_%d\n' % (i, i), n)


def p_errors_operands(n):
    return lines(lambda i: '\tadd x0, x1, #%d\n\tmov w0, foo\n\tldr x0, [x1, #3]\n\tbogus x%d\n' % (1 << 20, i), n)


def p_warnings(n):
    return lines(lambda i: '\t.byte 300\n\t.warning "w%d"\n' % i, n)


def p_expr_sym_errors(n):
    return lines(lambda i: '\tb 0x10 <$x.0+0x10>\n', n)


def p_long_lines(n):
    # One line with n operands.
    return '\t.byte ' + ','.join(str(i & 0x7f) for i in range(n * 8)) + '\n'


def p_long_line_comment(n):
    return '\tnop // ' + 'x' * (n * 64) + '\n'


def p_if_many(n):
    return lines(lambda i: '\t.if %d\n\tnop\n\t.else\n\tnop\n\t.endif\n' % (i & 1), n)


def p_if_deep(n):
    return '\t.if 1\n' * n + '\tnop\n' + '\t.endif\n' * n


def p_rept(n):
    return '\t.rept %d\n\tnop\n\t.endr\n' % (n * 16)


def p_irp(n):
    return '\t.irp r,' + ','.join(str(i) for i in range(n)) + '\n\t.word \\r\n\t.endr\n'


def p_macro_defs(n):
    return lines(lambda i: '\t.macro m%d a\n\tadd x0, x0, #\\a\n\t.endm\n\tm%d %d\n' % (i, i, i & 0xff), n)


def p_macro_calls(n):
    return '\t.macro m a,b\n\tadd \\a, \\a, #\\b\n\t.endm\n' + lines(lambda i: '\tm x%d, %d\n' % (i % 30, i & 0xff), n)


def p_uleb_diff(n):
    return lines(lambda i: 'u%d:\n\t.uleb128 u%d-u%d\n\t.sleb128 u%d-u%d\n\t.skip %d\n' % (i, i + 1, i, i, i + 1, i & 0xff), n) + 'u%d:\n' % n


def p_org_align(n):
    return lines(lambda i: '\t.byte 1\n\t.align 3\n\t.org .+%d\n\t.balign 16\n' % (i & 7), n)


def p_fill(n):
    return '\t.fill %d, 4, 0x01020304\n\t.space %d\n\t.skip %d, 0xaa\n' % (n * 256, n * 1024, n * 1024)


def p_fill_many(n):
    return lines(lambda i: '\t.fill 3, 2, %d\n\t.space 5\n' % i, n)


def p_incbin(n, d):
    path = os.path.join(d, 'blob%d.bin' % n)
    with open(path, 'wb') as f:
        f.write(os.urandom(n * 1024))
    return '\t.incbin "%s"\n' % path


def p_pool(n):
    return lines(lambda i: '\tldr x0, =sym_%d\n\tldr w1, =%d\n%s' % (i, i, '\t.ltorg\n' if i % 1000 == 999 else ''), n)


def p_pool_no_ltorg(n):
    return lines(lambda i: '\tldr x0, =sym_%d\n\tldr x1, =0x%x\n' % (i, i * 0x10001), n)


def p_loc(n):
    head = '\t.file 1 "a.c"\n'
    return head + lines(lambda i: '\t.file %d "f%d.c"\n\t.loc %d %d %d\n\tnop\n' % (i % 500 + 2, i % 500, i % 500 + 2, i + 1, i & 31), n)


def p_cfi(n):
    return lines(lambda i: 'f%d:\n\t.cfi_startproc\n\tstp x29, x30, [sp, #-16]!\n\t.cfi_def_cfa_offset 16\n'
                 '\t.cfi_offset 29, -16\n\t.cfi_offset 30, -8\n\t.cfi_remember_state\n\tnop\n\t.cfi_restore_state\n'
                 '\tldp x29, x30, [sp], #16\n\t.cfi_def_cfa_offset 0\n\tret\n\t.cfi_endproc\n' % i, n)


def p_cfi_long_proc(n):
    return '\t.cfi_startproc\n' + lines(lambda i: '\tnop\n\t.cfi_adjust_cfa_offset 16\n', n) + '\t.cfi_endproc\n'


def p_equ_chain(n):
    return 'e0 = 1\n' + lines(lambda i: 'e%d = e%d + 1\n' % (i + 1, i), n) + '\t.word e%d\n' % n


def p_set_redefine(n):
    return lines(lambda i: '\t.set v, %d\n\t.word v\n' % i, n)


def p_long_names(n):
    return lines(lambda i: '%s_%d:\n\tb %s_%d\n' % ('n' * 4000, i, 'n' * 4000, i), n)


def p_one_long_name(n):
    name = 's' * (n * 256)
    return '%s:\n\tb %s\n\t.globl %s\n' % (name, name, name)


def p_movprfx(n):
    return '\t.arch armv8.2-a+sve\n' + lines(lambda i: '\tmovprfx z0, z1\n\tadd z0.s, z0.s, #1\n\tmovprfx z2.s, p0/m, z3.s\n\tadd z2.s, p0/m, z2.s, z4.s\n', n)


def p_strings(n):
    return lines(lambda i: '\t.asciz "string number %d with \\t escapes"\n\t.string8 "x"\n' % i, n)


def p_comm(n):
    return lines(lambda i: '\t.comm c%d, 8, 8\n\t.local l%d\n\t.comm l%d, 16\n' % (i, i, i), n)


def p_weak_type(n):
    return lines(lambda i: '\t.weak w%d\n\t.type w%d, %%function\n\t.size w%d, 4\n\t.hidden w%d\nw%d:\n\tret\n' % (i, i, i, i, i), n)


def p_forward_refs(n):
    return lines(lambda i: '\tb.eq fwd_%d\n\t.word fwd_%d - .\n' % (i, i), n) + lines(lambda i: 'fwd_%d:\n\tnop\n' % i, n)


def p_groups(n):
    return lines(lambda i: '\t.section .text.g%d,"axG",@progbits,grp%d,comdat\n\tret\n' % (i, i), n)


def p_set_symdiff(n):
    return lines(lambda i: 'a%d:\n\tnop\n\t.set d%d, a%d - a0\n\t.word d%d\n' % (i, i, i, i), n)


PROBES = [
    ('symbols', 20000, p_symbols),
    ('local_labels', 20000, p_local_labels),
    ('sections', 5000, p_sections),
    ('subsections', 20000, p_subsections),
    ('pushsection', 5000, p_pushsection),
    ('section_switch', 40000, p_section_switch),
    ('undefined_fixups', 20000, p_undefined_fixups),
    ('errors_operands', 10000, p_errors_operands),
    ('warnings', 20000, p_warnings),
    ('expr_sym_errors', 20000, p_expr_sym_errors),
    ('long_line', 20000, p_long_lines),
    ('long_comment', 20000, p_long_line_comment),
    ('if_many', 20000, p_if_many),
    ('if_deep', 5000, p_if_deep),
    ('rept', 20000, p_rept),
    ('irp', 20000, p_irp),
    ('macro_defs', 10000, p_macro_defs),
    ('macro_calls', 20000, p_macro_calls),
    ('uleb_diff', 5000, p_uleb_diff),
    ('org_align', 10000, p_org_align),
    ('fill_big', 4000, p_fill),
    ('fill_many', 20000, p_fill_many),
    ('incbin', 16384, None),
    ('pool_ltorg', 20000, p_pool),
    ('pool_no_ltorg', 10000, p_pool_no_ltorg),
    ('loc_file', 20000, p_loc),
    ('cfi', 5000, p_cfi),
    ('cfi_long_proc', 20000, p_cfi_long_proc),
    ('equ_chain', 5000, p_equ_chain),
    ('set_redefine', 20000, p_set_redefine),
    ('long_names', 1000, p_long_names),
    ('one_long_name', 4000, p_one_long_name),
    ('movprfx', 10000, p_movprfx),
    ('strings', 20000, p_strings),
    ('comm', 10000, p_comm),
    ('weak_type', 10000, p_weak_type),
    ('forward_refs', 20000, p_forward_refs),
    ('groups', 5000, p_groups),
    ('set_symdiff', 10000, p_set_symdiff),
]


def run(kiv, src, out, timeout):
    cmd = [sys.executable, '-c',
           'import resource,subprocess,sys,time\n'
           't=time.monotonic()\n'
           'try:\n'
           '  r=subprocess.run(sys.argv[2:],stdout=subprocess.DEVNULL,stderr=subprocess.DEVNULL,timeout=float(sys.argv[1])).returncode\n'
           'except subprocess.TimeoutExpired:\n'
           '  r="timeout"\n'
           'print(time.monotonic()-t, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, r)\n',
           str(timeout), kiv, '-o', out, src]
    fields = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout.split()
    return float(fields[0]), int(fields[1]), fields[2]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--kiv', default=os.path.join(ROOT, 'build', 'kiv'))
    ap.add_argument('--scale', type=float, default=1.0)
    ap.add_argument('--only', default='')
    ap.add_argument('--timeout', type=float, default=120.0)
    args = ap.parse_args()
    only = set(filter(None, args.only.split(',')))
    print('%-18s %9s %9s %9s %9s %9s %9s %7s %7s' %
          ('probe', 'n', 't(n)', 't(2n)', 't(4n)', 'rss(n)', 'rss(4n)', 't4/t1', 'status'))
    with tempfile.TemporaryDirectory(prefix='kiv-scaling-') as d:
        out = os.path.join(d, 'out.o')
        for name, base, gen in PROBES:
            if only and name not in only:
                continue
            n = max(1, int(base * args.scale))
            times, rss, status = [], [], []
            for k in (1, 2, 4):
                src = os.path.join(d, '%s.s' % name)
                text = p_incbin(n * k, d) if gen is None else gen(n * k)
                with open(src, 'w') as f:
                    f.write(text)
                t, m, r = run(args.kiv, src, out, args.timeout)
                times.append(t)
                rss.append(m)
                status.append(r)
            ratio = times[2] / max(times[0], 1e-3)
            print('%-18s %9d %9.3f %9.3f %9.3f %8dK %8dK %7.1f %7s%s' %
                  (name, n, times[0], times[1], times[2], rss[0], rss[2], ratio, '/'.join(status),
                   '  <-- superlinear?' if ratio > 6 and times[2] > 0.3 else ''), flush=True)


if __name__ == '__main__':
    main()
