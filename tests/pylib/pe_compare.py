"""Comparison of pe_dump's view of a PE image with llvm-readobj's, field for
field: file and optional headers, data directories, sections, imports,
exports, base relocations, unwind records and the resource tree. Shared by
the reading and writing tests."""
import os
import re
import struct
import sys

import toolchain_test as tt
import pe_fixtures as pf

PE_DUMP = os.path.join(tt.BUILD_DIR, 'tests', 'pe_dump')
failures = []
compared = 0


def expect(what, ours, ref):
    global compared
    compared += 1
    if ours != ref:
        failures.append('%s:\n  ours:      %r\n  reference: %r' % (what, ours, ref))


def checksum(data):
    """The image checksum: 16-bit little-endian words summed with the carry
    folded in, the CheckSum field counted as zero, plus the file length."""
    field = struct.unpack_from('<H', data, 60)[0] + 88
    data = data[:field] + b'\0\0\0\0' + data[field + 4:]
    total = 0
    for i in range(0, len(data) - 1, 2):
        total += data[i] | data[i + 1] << 8
        total = (total & 0xffff) + (total >> 16)
    if len(data) % 2:
        total += data[-1]
        total = (total & 0xffff) + (total >> 16)
    return total + len(data), field


# ---------------------------------------------------------------------------
# llvm-readobj's nested "Key: value" / "Name {" / "}" text as a tree.

class Node:
    def __init__(self, name):
        self.name, self.fields, self.children = name, [], []

    def get(self, key):
        for k, v in self.fields:
            if k == key:
                return v
        return None

    def kids(self, name):
        return [c for c in self.children if c.name == name]


def parse_readobj(text):
    root = Node('root')
    stack = [root]
    for raw in text.splitlines():
        line = raw.strip()
        if not line:
            continue
        if line in ('}', ']', ')'):
            if len(stack) > 1:
                stack.pop()
            continue
        if line.endswith('{') or line.endswith('[') or line.endswith('(') or re.search(r' \[ \(0x[0-9A-Fa-f]+\)$', line):
            node = Node(line if line.endswith(')') else line[:-1].strip())
            stack[-1].children.append(node)
            stack.append(node)
            continue
        if ': ' in line or line.endswith(':'):
            k, _, v = line.partition(':')
            stack[-1].fields.append((k.strip(), v.strip()))
        else:
            stack[-1].fields.append((line, ''))
    return root


def flags_of(node):
    """The value of a node's "Characteristics [ (0x...)" or "Flags [" child."""
    for c in node.children:
        if c.name.startswith('Characteristics') or c.name.startswith('Flags'):
            return int(re.search(r'0x[0-9A-Fa-f]+', c.name).group(0), 16)
    return None


def num(text):
    """The number in a readobj value: '0x1F', '12', 'NAME (0x2)' -> int."""
    if text is None:
        return None
    m = re.search(r'\((0x[0-9A-Fa-f]+)\)\s*$', text)
    if m:
        return int(m.group(1), 16)
    m = re.match(r'(0x[0-9A-Fa-f]+|-?\d+)', text)
    return int(m.group(1), 0) if m else None


# ---------------------------------------------------------------------------
# pe_dump's text.

def parse_dump(text):
    out = {'sections': [], 'private': []}
    private = False
    for line in text.splitlines():
        if line == 'private':
            private = True
            continue
        if line == 'end':
            private = False
            continue
        if private:
            out['private'].append(line)
            continue
        words = line.split()
        if not words:
            continue
        kv = dict(w.split('=', 1) for w in words if '=' in w)
        if words[0] in ('file', 'opt'):
            out[words[0]] = kv
        elif words[0] == 'dir':
            out.setdefault('dirs', []).append((int(words[2], 16), int(words[3], 16)))
        elif words[0] == 'section':
            kv['Number'], kv['Name'] = int(words[1]), words[2]
            out['sections'].append(kv)
    return out


def imports_of(lines):
    dlls, cur = [], None
    for line in lines:
        m = re.match(r'\tDLL Name: (.*)$', line)
        if m:
            cur = (m.group(1), [])
            dlls.append(cur)
            continue
        m = re.match(r'\t[0-9a-f]{8}  +(\d+)  (.*)$', line)
        if m and cur is not None:
            # An import by ordinal prints its ordinal and "<none>".
            name = '' if m.group(2) == '<none>' else m.group(2)
            cur[1].append((name, int(m.group(1))))
    return dlls


def exports_of(lines):
    rvas, names, base = {}, {}, None
    for line in lines:
        m = re.match(r'Ordinal Base \t+(\d+)', line)
        if m:
            base = int(m.group(1))
        m = re.match(r'\t\[ *(\d+)\] \+base\[ *(\d+)\] ([0-9a-f]+) Export RVA', line)
        if m:
            rvas[int(m.group(2))] = int(m.group(3), 16)
        m = re.match(r'\t\[ *(\d+)\] \+base\[ *(\d+)\] (\S+)$', line)
        if m:
            names[int(m.group(2))] = m.group(3)
    return sorted((o, names.get(o, ''), r) for o, r in rvas.items())


def relocs_of(lines):
    out = []
    for line in lines:
        m = re.match(r'\treloc +\d+ offset +[0-9a-f]+ \[ *([0-9a-f]+)\] (\S+)', line)
        if m:
            out.append((m.group(2), int(m.group(1), 16)))
    return out


REG = {'rax': 0, 'rcx': 1, 'rdx': 2, 'rbx': 3, 'rsp': 4, 'rbp': 5, 'rsi': 6, 'rdi': 7}


def unwind_of(lines, image_base):
    """[(start, end, unwind, (version, flags, prolog, frame reg, frame off,
    count), [codes], handler)] from the function-table dump."""
    funcs, cur = [], None
    for line in lines:
        m = re.match(r' ([0-9a-f]{16}) \(rva: [0-9a-f]+\): ([0-9a-f]{16}) - ([0-9a-f]{16})$', line)
        if m:
            cur = {'start': int(m.group(2), 16), 'end': int(m.group(3), 16), 'unwind': int(m.group(1), 16),
                   'codes': [], 'handler': None}
            funcs.append(cur)
            continue
        if cur is None:
            continue
        m = re.match(r'\tVersion: (\d+), Flags: (.*)$', line)
        if m:
            flags = {'none': 0, 'UNW_FLAG_EHANDLER': 1, 'UNW_FLAG_UHANDLER': 2,
                     'UNW_FLAG_EHANDLER | UNW_FLAG_UHANDLER': 3, 'UNW_FLAG_CHAININFO': 4}[m.group(2)]
            cur['version'], cur['flags'] = int(m.group(1)), flags
        m = re.match(r'\tNbr codes: (\d+), Prologue size: 0x([0-9a-f]+), Frame offset: 0x([0-9a-f]+), Frame reg: (\S+)',
                     line)
        if m:
            cur['count'], cur['prolog'] = int(m.group(1)), int(m.group(2), 16)
            cur['frame'] = None if m.group(4) == 'none' else (m.group(4), int(m.group(3), 16))
        m = re.match(r'\t  pc\+0x([0-9a-f]+): (.*)$', line)
        if m:
            off, text = int(m.group(1), 16), m.group(2).replace(' [Unexpected!]', '')
            cur['codes'].append((off, code_of(text)))
        m = re.match(r'\tHandler: ([0-9a-f]+)\.', line)
        if m:
            cur['handler'] = int(m.group(1), 16)
    return funcs


def code_of(text):
    m = re.match(r'push (\w+)$', text)
    if m:
        return ('PUSH_NONVOL', m.group(1).upper())
    m = re.match(r'alloc (large|small) area: rsp = rsp - 0x([0-9a-f]+)$', text)
    if m:
        return ('ALLOC_' + m.group(1).upper(), int(m.group(2), 16))
    m = re.match(r'FPReg: (\w+) = rsp \+ 0x([0-9a-f]+)', text)
    if m:
        return ('SET_FPREG', m.group(1).upper(), int(m.group(2), 16))
    m = re.match(r'save (xmm\d+) at rsp \+ 0x([0-9a-f]+)$', text)
    if m:
        return ('SAVE_XMM128', m.group(1).upper(), int(m.group(2), 16))
    m = re.match(r'save (\w+) at rsp \+ 0x([0-9a-f]+)$', text)
    if m:
        return ('SAVE_NONVOL', m.group(1).upper(), int(m.group(2), 16))
    return ('?', text)


def ref_code(text):
    m = re.match(r'0x([0-9A-F]+): (\w+)(.*)$', text)
    off, op, rest = int(m.group(1), 16), m.group(2), m.group(3)
    args = dict(a.strip().split('=') for a in rest.split(',') if '=' in a)
    if op == 'PUSH_NONVOL':
        return off, (op, args['reg'])
    if op.startswith('ALLOC'):
        return off, (op, int(args['size'], 0))
    if op == 'SET_FPREG':
        return off, (op, args['reg'], int(args['offset'], 0))
    if op in ('SAVE_XMM128', 'SAVE_NONVOL'):
        return off, (op, args['reg'], int(args['offset'], 0))
    return off, ('?', text)


def resources_of(lines):
    """{(type, name, lang): (rva, size, codepage)} from the resource dump."""
    out, path = {}, []
    for line in lines:
        m = re.match(r'[0-9a-f]{3} ( *) Entry: (?:ID: (0x[0-9a-f]+|0)|name: \[val: [0-9a-f]+ len \d+\]: (.*)), Value',
                     line)
        if m:
            # Entries are indented by 1, 3 and 5 for the three levels.
            depth = len(m.group(1)) // 2
            key = int(m.group(2), 16) if m.group(2) is not None else m.group(3)
            del path[depth:]
            path.append(key)
            continue
        m = re.match(r'[0-9a-f]{3} +  Leaf: Addr: (0x[0-9a-f]+|0), Size: (0x[0-9a-f]+|0), Codepage: (\d+)', line)
        if m:
            out[tuple(path)] = (int(m.group(1), 16), int(m.group(2), 16), int(m.group(3)))
    return out


def ref_resources(node, path, out):
    for c in node.children:
        m = re.match(r'(?:Type|Name|Language): (.*)$', c.name)
        if m:
            label = m.group(1)
            idm = re.search(r'\(ID (\d+)\)', label)
            key = int(idm.group(1)) if idm else label.strip()
            ref_resources(c, path + [key], out)
        elif c.name == 'Data':
            out[tuple(path)] = (num(c.get('DataRVA')), num(c.get('DataSize')), num(c.get('Codepage')))


# ---------------------------------------------------------------------------

def compare(path):
    name = os.path.basename(path)
    r = tt.run([PE_DUMP, path])
    if r.returncode != 0 or 'runtime error' in r.stderr or 'Sanitizer' in r.stderr:
        failures.append('%s: pe_dump failed (%d)\n%s' % (name, r.returncode, r.stderr[-2000:]))
        return
    ours = parse_dump(r.stdout)
    ref = parse_readobj(tt.check([pf.LLVM_READOBJ, '--file-headers', '--sections', '--coff-imports',
                                  '--coff-exports', '--coff-basereloc', '--unwind', '--coff-resources',
                                  path]).stdout)
    fh = ref.kids('ImageFileHeader')[0]
    for key in ('Machine', 'SectionCount', 'TimeDateStamp', 'PointerToSymbolTable', 'SymbolCount',
                'Characteristics'):
        refval = flags_of(fh) if key == 'Characteristics' else num(fh.get(key))
        expect('%s file header %s' % (name, key), int(ours['file'][key], 0), refval)
    oh = ref.kids('ImageOptionalHeader')[0]
    for key, value in ours['opt'].items():
        refval = flags_of(oh) if key == 'DllCharacteristics' else num(oh.get(key))
        expect('%s optional header %s' % (name, key), int(value, 0), refval)
    dd = oh.kids('DataDirectory')[0].fields
    refdirs = [(num(dd[i][1]), num(dd[i + 1][1])) for i in range(0, 32, 2)]
    expect('%s data directories' % name, ours['dirs'], refdirs)
    refsecs = ref.kids('Sections')[0].kids('Section')
    expect('%s section count' % name, len(ours['sections']), len(refsecs))
    for s, rs in zip(ours['sections'], refsecs):
        what = '%s section %s' % (name, s['Name'])
        expect(what + ' number', s['Number'], num(rs.get('Number')))
        expect(what + ' name', s['Name'], rs.get('Name').split(' ')[0])
        expect(what + ' virtual size', int(s['VirtualSize'], 0), num(rs.get('VirtualSize')))
        expect(what + ' address', int(s['VirtualAddress'], 0), num(rs.get('VirtualAddress')))
        # The library's section size is the raw size cut to the virtual size:
        # the file-alignment padding is not part of the section.
        expect(what + ' size', int(s['Size'], 0), min(num(rs.get('RawDataSize')), num(rs.get('VirtualSize'))))
        expect(what + ' file offset', int(s['PointerToRawData'], 0), num(rs.get('PointerToRawData')))
        expect(what + ' characteristics', int(s['Characteristics'], 0), flags_of(rs))
    # Imports.
    symbol = lambda text: (lambda m: (m.group(1), int(m.group(2))))(re.match(r'(.*?)\s*\((\d+)\)$', text))
    refimps = [(i.get('Name'), [symbol(f[1]) for f in i.fields if f[0] == 'Symbol']) for i in ref.kids('Import')]
    expect('%s imports' % name, imports_of(ours['private']), refimps)
    # Exports: llvm-readobj lists every address-table slot; empty ones (RVA
    # 0) are not exports.
    refexps = sorted((num(e.get('Ordinal')), e.get('Name') or '', num(e.get('RVA')))
                     for e in ref.kids('Export') if num(e.get('RVA')) != 0)
    expect('%s exports' % name, exports_of(ours['private']), refexps)
    # Base relocations.
    refrel = [(e.get('Type'), num(e.get('Address'))) for e in ref.kids('BaseReloc')[0].kids('Entry')] \
        if ref.kids('BaseReloc') else []
    expect('%s base relocations' % name, relocs_of(ours['private']), refrel)
    # Unwind data.
    image_base = int(ours['opt']['ImageBase'], 0)
    funcs = unwind_of(ours['private'], image_base)
    refuw = ref.kids('UnwindInformation')
    reffuncs = refuw[0].kids('RuntimeFunction') if refuw else []
    expect('%s unwind function count' % name, len(funcs), len(reffuncs))
    for f, rf in zip(funcs, reffuncs):
        what = '%s unwind %x' % (name, f['start'])
        expect(what + ' start/end/unwind', (f['start'], f['end'], f['unwind']),
               (num(rf.get('StartAddress')), num(rf.get('EndAddress')), num(rf.get('UnwindInfoAddress'))))
        ui = rf.kids('UnwindInfo')[0]
        flags = flags_of(ui)
        fr = ui.get('FrameRegister')
        ref_frame = None if fr == '-' else (fr.split(' ')[0].lower(), num(ui.get('FrameOffset')))
        expect(what + ' header', (f.get('version'), f.get('flags'), f.get('prolog'), f.get('count'), f.get('frame')),
               (num(ui.get('Version')), flags, num(ui.get('PrologSize')), num(ui.get('UnwindCodeCount')), ref_frame))
        codes = ui.kids('UnwindCodes')
        refcodes = [ref_code(c[0] + ': ' + c[1]) for c in codes[0].fields] if codes else []
        expect(what + ' codes', f['codes'], refcodes)
        if ui.get('Handler') is not None:
            expect(what + ' handler', f['handler'], num(ui.get('Handler')))
    # Resources.
    refres = {}
    if ref.kids('Resources'):
        ref_resources(ref.kids('Resources')[0], [], refres)
    expect('%s resources' % name, resources_of(ours['private']), refres)



def finish():
    """Reports the mismatches (at most 60 shown) and ends the test."""
    if failures:
        print('\n'.join(failures[:60]))
        print('FAIL: %d mismatches' % len(failures))
        sys.exit(1)
    if compared == 0:
        print('FAIL: nothing compared')
        sys.exit(1)
    print('ok: %d fields compared' % compared)
