"""A small writer and reader of CTF data and CTF archives, written for the
tests independently of the library (it shares no code with it).

Writer: CtfType records and variables become one container of version 1 to
4, in either byte order, compressed or not, optionally a child container.
Reader: a container of version 2 to 4 (either byte order, compressed or not)
or an archive of such containers, back into the same records.
"""

import struct
import zlib

CTF_MAGIC = 0xDFF2
ARCHIVE_MAGIC = 0x8B47F2A4D7623EEB

(UNKNOWN, INTEGER, FLOAT, POINTER, ARRAY, FUNCTION, STRUCT, UNION, ENUM, FORWARD,
 TYPEDEF, VOLATILE, CONST, RESTRICT, SLICE) = range(15)
REF_KINDS = (POINTER, TYPEDEF, VOLATILE, CONST, RESTRICT)
KIND_NAMES = ["unknown", "integer", "float", "pointer", "array", "function", "struct", "union", "enum",
              "forward", "typedef", "volatile", "const", "restrict", "slice"]


class CtfType:
    """One type. `size` is the size in bytes for sized kinds; `ref` the
    referenced type (pointer, typedef, qualifiers, slice), the return type
    (function) or the declared kind (forward)."""

    def __init__(self, kind, name="", root=True, size=0, ref=0, encoding=(0, 0, 0), array=(0, 0, 0),
                 args=(), members=(), enumerators=(), slice_bits=(0, 0)):
        self.kind = kind
        self.name = name
        self.root = root
        self.size = size
        self.ref = ref
        self.encoding = tuple(encoding)      # format, bit offset, bit count
        self.array = tuple(array)            # contents, index, count
        self.args = list(args)               # argument type IDs (0 last for variadic)
        self.members = list(members)         # (name, type, bit offset)
        self.enumerators = list(enumerators)  # (name, value)
        self.slice_bits = tuple(slice_bits)  # bit offset, bit count

    def __repr__(self):
        return "CtfType(%s %r)" % (KIND_NAMES[self.kind] if self.kind < 15 else self.kind, self.name)


class StringTable:
    def __init__(self):
        self.data = bytearray(b"\0")
        self.offsets = {"": 0}

    def add(self, s):
        if s not in self.offsets:
            self.offsets[s] = len(self.data)
            self.data += s.encode() + b"\0"
        return self.offsets[s]


def _vlen_size(kind, size, vlen, version):
    if kind in (INTEGER, FLOAT):
        return 4
    if kind == ARRAY:
        return 8 if version == 1 else 12
    if kind == FUNCTION:
        return (2 * vlen + 2) & ~3 if version == 1 else (4 * vlen + 4) & ~7
    if kind in (STRUCT, UNION):
        if version == 1:
            return vlen * (8 if size < 0x2000 else 16)
        return vlen * (12 if size < 0x20000000 else 16)
    if kind == ENUM:
        return 8 * vlen
    if kind == SLICE:
        return 8
    return 0


def encode_types(types, strtab, version=4, e="<"):
    """The type section for `types` (IDs 1, 2, ... in list order)."""
    out = bytearray()
    for t in types:
        if t.kind == FUNCTION:
            vlen = len(t.args)
        elif t.kind in (STRUCT, UNION):
            vlen = len(t.members)
        elif t.kind == ENUM:
            vlen = len(t.enumerators)
        else:
            vlen = 0
        name = strtab.add(t.name) if t.name else 0
        sized = t.kind not in REF_KINDS + (FUNCTION, FORWARD)
        word = t.size if sized else t.ref
        if t.kind == SLICE:
            word = t.size
        if version == 1:
            info = (t.kind << 11) | ((1 if t.root else 0) << 10) | vlen
            if sized and word >= 0xFFFF:
                out += struct.pack(e + "IHHII", name, info, 0xFFFF, word >> 32, word & 0xFFFFFFFF)
            else:
                out += struct.pack(e + "IHH", name, info, word)
        else:
            info = (t.kind << 26) | ((1 if t.root else 0) << 25) | vlen
            if sized and word >= 0xFFFFFFFF:
                out += struct.pack(e + "IIIII", name, info, 0xFFFFFFFF, word >> 32, word & 0xFFFFFFFF)
            else:
                out += struct.pack(e + "III", name, info, word)
        start = len(out)
        if t.kind in (INTEGER, FLOAT):
            f, o, b = t.encoding
            out += struct.pack(e + "I", (f << 24) | (o << 16) | b)
        elif t.kind == ARRAY:
            out += struct.pack(e + ("HHI" if version == 1 else "III"), *t.array)
        elif t.kind == FUNCTION:
            fmt = "H" if version == 1 else "I"
            for a in t.args:
                out += struct.pack(e + fmt, a)
        elif t.kind in (STRUCT, UNION):
            for (mname, mtype, moff) in t.members:
                n = strtab.add(mname) if mname else 0
                if version == 1:
                    if t.size < 0x2000:
                        out += struct.pack(e + "IHH", n, mtype, moff)
                    else:
                        out += struct.pack(e + "IHHII", n, mtype, 0, moff >> 32, moff & 0xFFFFFFFF)
                elif t.size < 0x20000000:
                    out += struct.pack(e + "III", n, moff, mtype)
                else:
                    out += struct.pack(e + "IIII", n, moff >> 32, mtype, moff & 0xFFFFFFFF)
        elif t.kind == ENUM:
            for (ename, value) in t.enumerators:
                out += struct.pack(e + "Ii", strtab.add(ename), value)
        elif t.kind == SLICE:
            out += struct.pack(e + "IHH", t.ref, t.slice_bits[0], t.slice_bits[1])
        want = _vlen_size(t.kind, t.size, vlen, version)
        out += b"\0" * (want - (len(out) - start))
    return bytes(out)


def write_container(types, variables=(), version=4, endian="<", compress=False, parent_name=None,
                    cu_name=None, objects=b"", functions=b"", labels=b"", flags=0):
    """One CTF container. `variables` are (name, type) pairs; they are
    written sorted by name. `objects`, `functions` and `labels` are raw
    section bytes in the chosen byte order."""
    e = endian
    strtab = StringTable()
    parent = strtab.add(parent_name) if parent_name else 0
    cu = strtab.add(cu_name) if (cu_name and version == 4) else 0
    tsec = encode_types(types, strtab, version, e)
    vsec = bytearray()
    for (vname, vtype) in sorted(variables, key=lambda v: v[0].encode()):
        vsec += struct.pack(e + "II", strtab.add(vname), vtype)
    lbloff = 0
    objtoff = lbloff + len(labels)
    funcoff = objtoff + len(objects)
    idxoff = funcoff + len(functions)
    varoff = idxoff
    typeoff = varoff + len(vsec)
    stroff = typeoff + len(tsec)
    body = bytes(labels) + bytes(objects) + bytes(functions) + bytes(vsec) + tsec + bytes(strtab.data)
    if compress:
        flags |= 1
        body_out = zlib.compress(body)
    else:
        body_out = body
    pre = struct.pack(e + "HBB", CTF_MAGIC, version, flags)
    if version == 4:
        hdr = pre + struct.pack(e + "12I", 0, parent, cu, lbloff, objtoff, funcoff, idxoff, idxoff, varoff,
                                typeoff, stroff, len(strtab.data))
    else:
        hdr = pre + struct.pack(e + "9I", 0, parent, lbloff, objtoff, funcoff, varoff, typeoff, stroff,
                                len(strtab.data))
    return hdr + body_out


class Container:
    def __init__(self):
        self.version = 0
        self.flags = 0
        self.parent_name = ""
        self.cu_name = ""
        self.types = []
        self.variables = []
        self.strings = b""
        self.header = {}


HEADER_FIELDS = ["parent_label", "parent_name", "cu_name", "lbloff", "objtoff", "funcoff", "objtidxoff",
                 "funcidxoff", "varoff", "typeoff", "stroff", "strlen"]


def read_container(data):
    """Parses a version 2 to 4 container; raises ValueError on bad data."""
    if len(data) < 4:
        raise ValueError("short")
    magic = struct.unpack_from("<H", data)[0]
    e = "<" if magic == CTF_MAGIC else ">" if magic == 0xF2DF else None
    if e is None:
        raise ValueError("bad magic")
    c = Container()
    _, c.version, c.flags = struct.unpack_from(e + "HBB", data)
    if c.version == 4:
        vals = struct.unpack_from(e + "12I", data, 4)
        hdrlen = 52
    elif c.version in (2, 3):
        v = struct.unpack_from(e + "9I", data, 4)
        vals = (v[0], v[1], 0, v[2], v[3], v[4], v[5], v[5], v[5], v[6], v[7], v[8])
        hdrlen = 40
    else:
        raise ValueError("version %d" % c.version)
    h = dict(zip(HEADER_FIELDS, vals))
    c.header = h
    size = h["stroff"] + h["strlen"]
    body = data[hdrlen:]
    if c.flags & 1:
        body = zlib.decompress(body)
    if len(body) < size:
        raise ValueError("short body")
    strs = body[h["stroff"]:size]
    c.strings = strs

    def string(ref):
        if ref & 0x80000000:
            return "<ext:%d>" % (ref & 0x7FFFFFFF)
        end = strs.index(b"\0", ref)
        return strs[ref:end].decode()

    c.parent_name = string(h["parent_name"]) if h["parent_name"] else ""
    c.cu_name = string(h["cu_name"]) if h["cu_name"] else ""
    for off in range(h["varoff"], h["typeoff"], 8):
        n, t = struct.unpack_from(e + "II", body, off)
        c.variables.append((string(n), t))
    off = h["typeoff"]
    while off < h["stroff"]:
        name, info, word = struct.unpack_from(e + "III", body, off)
        kind, root, vlen = info >> 26, (info >> 25) & 1, info & 0xFFFFFF
        off += 12
        size = word
        if word == 0xFFFFFFFF:
            hi, lo = struct.unpack_from(e + "II", body, off)
            size = (hi << 32) | lo
            off += 8
        t = CtfType(kind, string(name), bool(root))
        if kind in REF_KINDS or kind in (FUNCTION, FORWARD):
            t.ref = word
        else:
            t.size = size
        if kind in (INTEGER, FLOAT):
            w = struct.unpack_from(e + "I", body, off)[0]
            t.encoding = (w >> 24, (w >> 16) & 0xFF, w & 0xFFFF)
        elif kind == ARRAY:
            t.array = struct.unpack_from(e + "III", body, off)
        elif kind == FUNCTION:
            t.args = list(struct.unpack_from(e + "%dI" % vlen, body, off))
        elif kind in (STRUCT, UNION):
            for i in range(vlen):
                if size < 0x20000000:
                    n, o, ty = struct.unpack_from(e + "III", body, off + 12 * i)
                else:
                    n, hi, ty, lo = struct.unpack_from(e + "IIII", body, off + 16 * i)
                    o = (hi << 32) | lo
                t.members.append((string(n), ty, o))
        elif kind == ENUM:
            for i in range(vlen):
                n, v = struct.unpack_from(e + "Ii", body, off + 8 * i)
                t.enumerators.append((string(n), v))
        elif kind == SLICE:
            t.ref, bo, bc = struct.unpack_from(e + "IHH", body, off)
            t.slice_bits = (bo, bc)
        elif kind > SLICE:
            raise ValueError("kind %d" % kind)
        off += _vlen_size(kind, size, vlen, 4)
        c.types.append(t)
    return c


def write_archive(members, model=2):
    """An archive of (name, container bytes) members, written in list order;
    the index is sorted by name."""
    n = len(members)
    data_area = 40 + 16 * n
    records = bytearray()
    entries = []
    names = bytearray()
    for (name, blob) in members:
        entries.append((name, len(names), len(records)))
        names += name.encode() + b"\0"
        records += struct.pack("<Q", len(blob) + 8) + blob
        records += b"\0" * (-len(records) % 8)
    entries.sort(key=lambda x: x[0].encode())
    hdr = struct.pack("<5Q", ARCHIVE_MAGIC, model, n, data_area + len(records), data_area)
    for (_, noff, roff) in entries:
        hdr += struct.pack("<QQ", noff, roff)
    return hdr + bytes(records) + bytes(names)


def is_archive(data):
    return len(data) > 8 and struct.unpack_from("<Q", data)[0] == ARCHIVE_MAGIC


def read_archive(data):
    """(model, [(name, container bytes)] in index order, [names in table order])."""
    magic, model, n, names_off, ctfs = struct.unpack_from("<5Q", data)
    if magic != ARCHIVE_MAGIC:
        raise ValueError("not an archive")
    out = []
    for i in range(n):
        noff, roff = struct.unpack_from("<QQ", data, 40 + 16 * i)
        end = data.index(b"\0", names_off + noff)
        name = data[names_off + noff:end].decode()
        length = struct.unpack_from("<Q", data, ctfs + roff)[0]
        out.append((name, data[ctfs + roff + 8:ctfs + roff + length]))
    table = [s.decode() for s in data[names_off:].split(b"\0")[:n]]
    return model, out, table


def parse_dump(text):
    """{member: {'types': {id: {...}}, 'vars': {name: id}}} from ctf_dump output."""
    members, cur, typ = {}, None, None
    for line in text.splitlines():
        w = line.split()
        if line.startswith('member '):
            cur = members.setdefault(line[7:], {'types': {}, 'vars': {}})
        elif line.startswith('type '):
            fields = dict(x.split('=', 1) for x in line.split(' name=')[0].split()[2:])
            typ = {'kind': int(fields['kind']), 'root': int(fields['root']), 'size': int(fields['size']),
                   'name': line.split(' name=', 1)[1], 'members': [], 'enums': []}
            cur['types'][int(w[1])] = typ
        elif line.startswith('var '):
            cur['vars'][w[1]] = int(w[2])
        elif w and w[0] == 'member':
            typ['members'].append((w[1], int(w[2]), int(w[3])))
        elif w and w[0] == 'enum':
            typ['enums'].append((w[1], int(w[2])))
        elif w and w[0] in ('ref', 'array', 'func', 'encoding'):
            typ[w[0]] = [int(x) for x in w[1:]]
    return members
