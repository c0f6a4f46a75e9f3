"""Lookups through the dynamic hash tables of an ELF file, written from the
published formats of SysV .hash and GNU .gnu.hash (not from any linker),
so that a test can ask either table for every exported name and see the
dynamic loader's answer.

    tables = DynamicTables('libx.so')
    tables.gnu_lookup('foo')   -> .dynsym index or None
    tables.sysv_lookup('foo')  -> .dynsym index or None
"""
import struct

from elftools.elf.elffile import ELFFile


def sysv_hash(name):
    h = 0
    for c in name.encode():
        h = ((h << 4) + c) & 0xffffffff
        g = h & 0xf0000000
        if g:
            h ^= g >> 24
        h &= ~g & 0xffffffff
    return h


def gnu_hash(name):
    h = 5381
    for c in name.encode():
        h = (h * 33 + c) & 0xffffffff
    return h


class DynamicTables:
    def __init__(self, path):
        with open(path, 'rb') as f:
            elf = ELFFile(f)
            self.little = elf.little_endian
            self.wordsize = elf.elfclass // 8
            dynsym = elf.get_section_by_name('.dynsym')
            self.names = [s.name for s in dynsym.iter_symbols()] if dynsym else []
            self.defined = [s['st_shndx'] != 'SHN_UNDEF' for s in dynsym.iter_symbols()] if dynsym else []
            h = elf.get_section_by_name('.hash')
            g = elf.get_section_by_name('.gnu.hash')
            self.hash = h.data() if h is not None else None
            self.gnu = g.data() if g is not None else None

    def _u32(self, data, off):
        return struct.unpack_from('<I' if self.little else '>I', data, off)[0]

    def _word(self, data, off):
        fmt = ('<' if self.little else '>') + ('Q' if self.wordsize == 8 else 'I')
        return struct.unpack_from(fmt, data, off)[0]

    def gnu_header(self):
        """(nbuckets, symndx, maskwords, shift2)."""
        d = self.gnu
        return tuple(self._u32(d, 4 * i) for i in range(4))

    def sysv_header(self):
        """(nbucket, nchain)."""
        return self._u32(self.hash, 0), self._u32(self.hash, 4)

    def gnu_lookup(self, name):
        d = self.gnu
        nbuckets, symndx, maskwords, shift2 = self.gnu_header()
        bits = self.wordsize * 8
        h = gnu_hash(name)
        bloom_off = 16
        word = self._word(d, bloom_off + ((h // bits) % maskwords) * self.wordsize)
        if not (word >> (h % bits)) & 1 or not (word >> ((h >> shift2) % bits)) & 1:
            return None
        buckets_off = bloom_off + maskwords * self.wordsize
        chain_off = buckets_off + 4 * nbuckets
        i = self._u32(d, buckets_off + 4 * (h % nbuckets))
        if i == 0:
            return None
        if i < symndx:
            raise ValueError('bucket points below symndx')
        while True:
            ch = self._u32(d, chain_off + 4 * (i - symndx))
            if (ch | 1) == (h | 1) and self.names[i] == name:
                return i
            if ch & 1:
                return None
            i += 1

    def check_gnu_chains(self):
        """Every hashed symbol sits in the chain of its own bucket, each
        chain ends with the low bit set on its last word, and the chains
        together cover the hashed symbols exactly; returns the problems."""
        d = self.gnu
        nbuckets, symndx, maskwords, _ = self.gnu_header()
        buckets_off = 16 + maskwords * self.wordsize
        chain_off = buckets_off + 4 * nbuckets
        problems, seen = [], 0
        for b in range(nbuckets):
            i = self._u32(d, buckets_off + 4 * b)
            if i == 0:
                continue
            while True:
                if i >= len(self.names):
                    problems.append('bucket %d runs past the symbols' % b)
                    break
                if gnu_hash(self.names[i]) % nbuckets != b:
                    problems.append('%s in the chain of bucket %d' % (self.names[i], b))
                ch = self._u32(d, chain_off + 4 * (i - symndx))
                if (ch | 1) != (gnu_hash(self.names[i]) | 1):
                    problems.append('chain word of %s' % self.names[i])
                seen += 1
                if ch & 1:
                    break
                i += 1
        if seen != len(self.names) - symndx:
            problems.append('%d hashed symbols in chains, %d after symndx' % (seen, len(self.names) - symndx))
        return problems

    def sysv_lookup(self, name):
        d = self.hash
        nbucket, nchain = self.sysv_header()
        i = self._u32(d, 8 + 4 * (sysv_hash(name) % nbucket))
        seen = 0
        while i != 0:
            if self.names[i] == name:
                return i
            i = self._u32(d, 8 + 4 * nbucket + 4 * i)
            seen += 1
            if seen > nchain:
                raise ValueError('hash chain loops')
        return None

    def exported(self):
        """Names of the defined dynamic symbols."""
        return [n for n, d in zip(self.names, self.defined) if d and n]
