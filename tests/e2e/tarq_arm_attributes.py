"""EABI attributes of an ARM link: the inputs' attributes, as llvm-readelf
reads them, are merged by the rules below (the larger value, the smaller
value, the floating-point architecture by version and register count, the
CPU architecture by its combination table) and the output's attributes, as
llvm-readelf reads them, must carry the merged values; inputs whose
attributes cannot be combined stop the link with the reason.  A second
input whose Tag_compatibility names another toolchain is refused, and an
unknown optional tag that only the first input has is dropped from the
output with a warning."""
import os
import re
import sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

SRC = 'int %s(int x) { return x * 3 + 1; }\n'
LARGER = ['ARM_ISA_use', 'THUMB_ISA_use', 'Advanced_SIMD_arch', 'ABI_FP_number_model', 'CPU_unaligned_access',
          'FP_HP_extension']
SMALLER = ['ABI_PCS_RO_data', 'ABI_align_preserved']
FP_FORMS = {0: (0, 0), 1: (1, 16), 2: (2, 16), 3: (3, 32), 4: (3, 16), 5: (4, 32), 6: (4, 16), 7: (8, 32), 8: (8, 16)}
# CPU architectures up to ARMv7: the newer wins, except that ARMv6KZ with
# ARMv6T2 or ARMv6K needs ARMv7 and ARMv6K respectively.
SPECIAL_ARCH = {(7, 8): 10, (7, 9): 7}


def attributes(path):
    out = tt.check([tt.LLVM_READELF, '-A', path]).stdout
    tags = {}
    for m in re.finditer(r'Attribute \{\s*Tag: (\d+)\s*(?:Value: (\S+)\s*)?TagName: (\w+)\s*(?:Value: (\S+))?', out):
        value = m.group(2) if m.group(2) is not None else m.group(4)
        tags[m.group(3)] = int(value) if value is not None and value.isdigit() else value
    return tags


def merge(inputs):
    out = dict(inputs[0])
    for a in inputs[1:]:
        for t in LARGER:
            out[t] = max(out.get(t, 0), a.get(t, 0))
        for t in SMALLER:
            out[t] = min(out.get(t, 0), a.get(t, 0))
        o, i = out.get('CPU_arch', 0), a.get('CPU_arch', 0)
        out['CPU_arch'] = SPECIAL_ARCH.get((min(o, i), max(o, i)), max(o, i))
        ov, orr = FP_FORMS[out.get('FP_arch', 0)]
        iv, ir = FP_FORMS[a.get('FP_arch', 0)]
        if out.get('FP_arch', 0) == 0 or a.get('FP_arch', 0) == 0:
            out['FP_arch'] = out.get('FP_arch', 0) or a.get('FP_arch', 0)
        else:
            out['FP_arch'] = [k for k, v in FP_FORMS.items() if v == (max(ov, iv), max(orr, ir))][0]
    return out


def compile_one(d, name, flags):
    src = tt.write_file(d, name + '.c', SRC % name)
    obj = os.path.join(d, name + '.o')
    tt.check([tt.CLANG, '-O1', '-c', src, '-o', obj] + flags)
    return obj


def link(objs, out):
    return tt.run([tt.TARQ, '-m', 'armelf_linux_eabi', '-e', 'v7_d16', '-o', out] + objs)


failures = []
with tt.tempdir() as d:
    hf = '--target=armv7a-linux-gnueabihf'
    objs = {
        'v7_d16': compile_one(d, 'v7_d16', [hf, '-mfpu=vfpv3-d16']),
        'v7_neon4': compile_one(d, 'v7_neon4', [hf, '-mfpu=neon-vfpv4', '-mthumb']),
        'v6_vfp2': compile_one(d, 'v6_vfp2', ['--target=armv6-linux-gnueabihf', '-mfpu=vfpv2', '-marm']),
        'v6kz': compile_one(d, 'v6kz', ['--target=armv6kz-linux-gnueabihf', '-mfpu=vfpv2']),
        'v6t2': compile_one(d, 'v6t2', ['--target=armv6t2-linux-gnueabihf', '-mfpu=vfpv2']),
        'v7_soft': compile_one(d, 'v7_soft', ['--target=armv7a-linux-gnueabi', '-mfloat-abi=soft']),
        'v8m_base': compile_one(d, 'v8m_base', ['--target=armv8m.base-none-eabi', '-mthumb']),
    }
    for names in (['v7_d16', 'v7_neon4'], ['v7_d16', 'v6_vfp2'], ['v7_d16', 'v6_vfp2', 'v7_neon4'],
                  ['v7_d16', 'v6kz', 'v6t2']):
        out = os.path.join(d, '-'.join(names))
        r = link([objs[n] for n in names], out)
        if r.returncode != 0:
            failures.append('%s: link failed: %s' % (names, r.stderr[-1000:]))
            continue
        want, got = merge([attributes(objs[n]) for n in names]), attributes(out)
        for tag in ['CPU_arch', 'FP_arch'] + LARGER + SMALLER:
            if want.get(tag, 0) != got.get(tag, 0):
                failures.append('%s: %s is %s, merged %s' % (names, tag, got.get(tag), want.get(tag)))
        if got.get('CPU_arch', 0) == 0:
            failures.append('%s: the output has no CPU_arch' % names)

    for names, message in ((['v7_d16', 'v7_soft'], 'uses VFP register arguments'),
                           (['v7_d16', 'v8m_base'], 'conflicting CPU architectures 10/16')):
        r = link([objs[n] for n in names], os.path.join(d, 'bad'))
        if r.returncode != 1 or message not in r.stderr:
            failures.append('%s: status %d, expected "%s": %s' % (names, r.returncode, message, r.stderr[-800:]))

    def assemble(name, attrs):
        text = '    .eabi_attribute 6, 10\n%s    .text\n    .globl %s\n%s:\n    bx lr\n' % (attrs, name, name)
        obj = os.path.join(d, name + '.o')
        tt.check([tt.CLANG, hf, '-c', '-o', obj, tt.write_file(d, name + '.s', text)])
        return obj

    plain = assemble('plain', '')
    vendor = assemble('vendor', '    .eabi_attribute 32, 1, "vendorx"\n')
    r = tt.run([tt.TARQ, '-m', 'armelf_linux_eabi', '-e', 'plain', '-o', os.path.join(d, 'vendor.out'), plain, vendor])
    if r.returncode != 1 or ("vendor.o: object has vendor-specific contents that must be processed by the 'vendorx' "
                             "toolchain") not in r.stderr:
        failures.append('Tag_compatibility 1, "vendorx": status %d, %r' % (r.returncode, r.stderr[-600:]))
    unknown = assemble('unknown', '    .eabi_attribute 100, 7\n')
    out = os.path.join(d, 'unknown.out')
    r = tt.run([tt.TARQ, '-m', 'armelf_linux_eabi', '-e', 'plain', '-o', out, unknown, plain])
    if r.returncode != 0 or 'unknown EABI object attribute 100' not in r.stderr:
        failures.append('unknown tag 100: status %d, %r' % (r.returncode, r.stderr[-600:]))
    elif re.search(r'Tag: 100\b', tt.check([tt.LLVM_READELF, '-A', out]).stdout):
        failures.append('unknown tag 100: kept in the output')

if failures:
    print('\n'.join(failures))
    sys.exit(1)
print('arm attributes ok')
