#!/usr/bin/python3
"""The assembler reads the reference disassembler's text of the whole
encoding space exactly as the reference assembler does.

Words spread over every value of bits 31-13 (low bits varied) are given to the
reference disassembler; every line it decodes is assembled by kiv and by the
reference assembler, and the two objects' code must be equal word for word.
Lines the reference assembler refuses (it treats some unpredictable forms as
errors), PC-relative forms printed with a symbolic target, MOVPRFX pairs and
system registers the table does not name are left out.
"""
import os
import random
import re
import subprocess
import sys

from elftools.elf.elffile import ELFFile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt  # noqa: E402

ATTRS = tt.MC_ATTRS + (',+sve2-aes,+sve2-sm4,+sve2-sha3,+sve2-bitperm,+f32mm,+f64mm,+rcpc-immo,+fp16fml,'
                       '+sha3,+sm4,+crc,+lse,+rdm,+fullfp16,+complxnum,+dotprod,+spe,+ssbs,+predres,+sb,+rand')
KIV_ARCH = ('\t.arch armv8.6-a+sve2+sve2-aes+sve2-sm4+sve2-sha3+sve2-bitperm+f32mm+f64mm+i8mm+bf16+memtag'
            '+tme+crypto+sha3+sm4+fp16fml+rng+ssbs+predres+sb+profile+rcpc+lse+pan+lor+rdma+dotprod\n')
DIS_RE = re.compile(r'^\s+[0-9a-f]+:\s+(?:[0-9a-f]{2} ){4}\s*(.*)$')
# Trace, activity-monitor and partitioning registers are not in our table.
LEFT_OUT = re.compile(r'<|movprfx|\b(?:TRC|AM|MPAM)[A-Z0-9]*(?:_EL\d)?\b')


def text_of(path):
    with open(path, 'rb') as f:
        return ELFFile(f).get_section_by_name('.text').data()


def reference_lines(d):
    rng = random.Random(5)
    words = [(top << 13) | rng.getrandbits(13) for top in range(1 << 19)]
    src = os.path.join(d, 'words.s')
    with open(src, 'w') as f:
        f.writelines('.inst 0x%08x\n' % w for w in words)
    obj = os.path.join(d, 'words.o')
    tt.check([tt.LLVM_MC, '-triple=aarch64', '-filetype=obj', '-o', obj, src])
    out = tt.check([tt.LLVM_OBJDUMP, '-d', '--mattr=' + ATTRS, obj]).stdout
    lines = []
    for line in out.splitlines():
        m = DIS_RE.match(line)
        if not m or '<unknown>' in m.group(1):
            continue
        text = m.group(1).split('//')[0].strip()
        if not LEFT_OUT.search(text):
            lines.append(text)
    return lines


def reference_assemble(lines, obj):
    return tt.run([tt.LLVM_MC, '-triple=aarch64', '-mattr=' + ATTRS, '-filetype=obj', '-o', obj],
                  input=''.join('\t%s\n' % t for t in lines))


def main():
    with tt.tempdir() as d:
        lines = reference_lines(d)
        ref = os.path.join(d, 'ref.o')
        r = reference_assemble(lines, ref)
        refused = {int(m.group(1)) - 1 for m in re.finditer(r'^<stdin>:(\d+):\d+: error', r.stderr, re.M)}
        lines = [t for i, t in enumerate(lines) if i not in refused]
        r = reference_assemble(lines, ref)
        assert r.returncode == 0, r.stderr[:2000]
        src = os.path.join(d, 'ours.s')
        with open(src, 'w') as f:
            f.write(KIV_ARCH + ''.join('\t%s\n' % t for t in lines))
        ours = os.path.join(d, 'ours.o')
        k = tt.run([tt.KIV, '-o', ours, src])
        errors = [l for l in k.stderr.splitlines() if 'Error:' in l]
        assert k.returncode == 0 and not errors, '\n'.join(errors[:40])
        a, b = text_of(ours), text_of(ref)
        assert len(a) == len(b) == 4 * len(lines), (len(a), len(b), len(lines))
        differ = [(lines[i], a[4 * i:4 * i + 4].hex(), b[4 * i:4 * i + 4].hex())
                  for i in range(len(lines)) if a[4 * i:4 * i + 4] != b[4 * i:4 * i + 4]]
        assert not differ, '\n'.join('%s: kiv %s, reference %s' % x for x in differ[:40])
        print('%d lines of reference text assemble to the reference words (%d refused by it)'
              % (len(lines), len(refused)))


main()
