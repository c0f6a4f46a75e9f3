"""A corpus of C and C++ programs and the sqlite amalgamation, each built for
AArch64 Linux and linked statically against the C library, libgcc,
libgcc_eh and (for C++) libstdc++ -- or dynamically, through clang's
driver, against the shared C (and C++) library (check_dynamic).

A linker under test is a callable `link(inputs, output)`: INPUTS is the
list of files in link order with "--start-group" and "--end-group" around
the archives, OUTPUT the executable to write; it returns a
CompletedProcess-like object (returncode, stdout, stderr).  Each program is
linked with it and with ld.lld (the twin); both run under qemu-aarch64 and
must print the same output and end with the same status.

    import link_programs as lp
    for prog in lp.PROGRAMS:
        lp.check(d, prog, my_link)              # clang -c objects
        lp.check(d, prog, my_link, via_kiv=True)  # clang -S, then kiv

The sqlite amalgamation is not in the repository: scripts/install-deps.sh
fetches it into ~/.cache/toolchain/sqlite3 (or $SQLITE_AMALGAMATION_DIR).
"""
import os
import struct
import subprocess
import toolchain_test as tt

CLANGXX = tt.tool('clang++-14', 'clang++')
SQLITE_DIR = os.environ.get('SQLITE_AMALGAMATION_DIR',
                            os.path.join(os.path.expanduser('~'), '.cache', 'toolchain', 'sqlite3'))


class Program:
    def __init__(self, name, lang, sources, args=(), flags=(), opt='-O2'):
        self.name = name
        self.opt = opt
        self.lang = lang        # 'c' or 'c++'
        self.sources = sources  # [(file name, text)]; text None: a file outside the repository
        self.args = list(args)
        self.flags = list(flags)


C_STDIO = Program('stdio', 'c', [('stdio.c', r'''
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <errno.h>
#include <math.h>
int main(int argc, char **argv) {
  printf("hello %s %d %5.2f %x %-4s|\n", "world", argc, 3.25, 0xbeef, "ab");
  char buf[32];
  snprintf(buf, sizeof buf, "%ld", 1234567890123L);
  puts(buf);
  errno = 0;
  FILE *f = fopen("/nonexistent/file", "r");
  printf("fopen %s errno %d %s\n", f ? "opened" : "failed", errno, strerror(errno));
  printf("strtol %ld errno %d\n", strtol("99999999999999999999", 0, 10), errno == ERANGE);
  printf("sqrt %.6f\n", sqrt((double)argc + 1));
  return 3;
}
''')])

C_TLS = Program('tls', 'c', [('tls.c', r'''
#include <stdio.h>
__thread int counter = 41;
__thread long table[4] = {1, 2, 3, 4};
__thread char zeroed[100];
static __thread int hidden = 7;
extern __thread int other;
int bump(void);
int main(void) {
  counter++;
  zeroed[99] = 5;
  long sum = 0;
  for (int i = 0; i < 4; i++) sum += table[i];
  printf("counter %d sum %ld zeroed %d %d hidden %d other %d bump %d\n",
         counter, sum, zeroed[0], zeroed[99], hidden, other, bump());
  return 0;
}
'''), ('tls2.c', r'''
__thread int other = 1000;
static __thread int local_counter;
int bump(void) { return ++local_counter + other; }
''')])

C_IFUNC = Program('ifunc', 'c', [('ifunc.c', r'''
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
static int impl_one(void) { return 1; }
static int impl_two(void) { return 2; }
/* Resolvers run before the C library is set up: this one reads only data. */
volatile int prefer_two = 1;
static int (*pick(void))(void) { return prefer_two ? impl_two : impl_one; }
int chosen(void) __attribute__((ifunc("pick")));
int main(void) {
  char src[200], dst[200];
  for (int i = 0; i < 199; i++) src[i] = 'a' + i % 26;
  src[199] = 0;
  memcpy(dst, src, sizeof src);
  memmove(dst + 1, dst, 50);
  printf("%zu %zu %d %s\n", strlen(dst), strlen(src + 13), memcmp(dst, src, 200) != 0, strchr(dst, 'q'));
  printf("chosen %d %p\n", chosen(), (void *)chosen == (void *)0);
  return 0;
}
''')])

C_MISC = Program('misc', 'c', [('misc.c', r'''
#include <stdio.h>
#include <stdlib.h>
#include <setjmp.h>
#include <string.h>
static jmp_buf env;
static void bye(void) { puts("atexit ran"); }
static void bye2(void) { puts("atexit ran first"); }
static int cmp(const void *a, const void *b) { return *(const int *)a - *(const int *)b; }
static void jump(int n) { if (n > 3) longjmp(env, n); jump(n + 1); }
__attribute__((constructor(200))) static void early(void) { puts("constructor 200"); }
__attribute__((constructor(101))) static void earliest(void) { puts("constructor 101"); }
__attribute__((constructor)) static void plain(void) { puts("constructor"); }
__attribute__((destructor)) static void done(void) { puts("destructor"); }
struct node { struct node *next; int v; };
int main(void) {
  atexit(bye);
  atexit(bye2);
  int v[] = {5, 3, 9, 1, 7, 2};
  qsort(v, 6, sizeof v[0], cmp);
  for (int i = 0; i < 6; i++) printf("%d ", v[i]);
  putchar('\n');
  int r = setjmp(env);
  if (r == 0) jump(0);
  printf("longjmp %d\n", r);
  struct node *head = 0;
  for (int i = 0; i < 1000; i++) {
    struct node *n = malloc(sizeof *n + (size_t)(i % 7) * 100);
    n->v = i; n->next = head; head = n;
  }
  long sum = 0;
  while (head) { struct node *n = head; head = n->next; sum += n->v; free(n); }
  char *big = calloc(1, 1 << 20);
  big = realloc(big, 2 << 20);
  printf("sum %ld big %d\n", sum, big[(2 << 20) - 1]);
  free(big);
  return 7;
}
''')])

CXX_BASIC = Program('cxx', 'c++', [('cxx.cc', r'''
#include <iostream>
#include <sstream>
#include <string>
#include <vector>
#include <map>
#include <algorithm>
#include <stdexcept>
#include <memory>
struct Logger {
  std::string name;
  explicit Logger(const char *n) : name(n) { std::cout << "construct " << name << "\n"; }
  ~Logger() { std::cout << "destroy " << name << "\n"; }
};
static Logger global_logger("global");
struct Base { virtual ~Base() = default; virtual int value() const = 0; };
struct Derived : Base { int v; explicit Derived(int x) : v(x) {} int value() const override { return v * 2; } };
struct MyError : std::runtime_error { int code; MyError(const char *m, int c) : std::runtime_error(m), code(c) {} };
static int depth(int n) {
  Logger l(n == 2 ? "frame" : "skip");
  if (n == 0) throw MyError("deep", 17);
  return depth(n - 1) + 1;
}
static void rethrow() {
  try { throw std::out_of_range("range"); }
  catch (std::exception &) { throw; }
}
int main() {
  std::vector<std::string> words = {"pear", "apple", "fig", "banana"};
  std::sort(words.begin(), words.end());
  std::ostringstream os;
  for (auto &w : words) os << w << ',';
  std::cout << os.str() << " size " << words.size() << std::endl;
  std::map<std::string, int> m;
  for (auto &w : words) m[w] = int(w.size());
  for (auto &[k, v] : m) std::cout << k << '=' << v << ' ';
  std::cout << '\n';
  std::unique_ptr<Base> b(new Derived(21));
  std::cout << "virtual " << b->value() << '\n';
  try { depth(3); } catch (const MyError &e) { std::cout << "caught " << e.what() << ' ' << e.code << '\n'; }
  try { rethrow(); } catch (const std::out_of_range &e) { std::cout << "rethrown " << e.what() << '\n'; }
  try { std::vector<int> v; v.at(3); } catch (const std::exception &e) { std::cout << "at threw\n"; }
  try { throw 42; } catch (int x) { std::cout << "int " << x << '\n'; }
  std::string s;
  for (int i = 0; i < 100; i++) s += std::to_string(i);
  std::cout << s.size() << ' ' << s.substr(10, 20) << std::endl;
  return 0;
}
''')])

# An absolute symbol (linked with ABSOLUTE_DEFSYM) has its value wherever
# the program is loaded: neither its GOT word nor a pointer to it in data
# gets a dynamic relocation that would add the load address.
C_ABSOLUTE = Program('absolute', 'c', [('absolute.c', r'''
#include <stdio.h>
extern char fixed_value[];
char *fixed_ptr = fixed_value;
int main(void) {
  printf("fixed %#lx %#lx\n", (unsigned long)fixed_ptr, (unsigned long)fixed_value);
  return 0;
}
''')])
ABSOLUTE_DEFSYM = '-Wl,--defsym=fixed_value=0x1234'

SQLITE_MAIN = r'''
#include <stdio.h>
#include "sqlite3.h"
static int row(void *tag, int n, char **vals, char **names) {
  printf("%s:", (const char *)tag);
  for (int i = 0; i < n; i++) printf(" %s=%s", names[i], vals[i] ? vals[i] : "NULL");
  putchar('\n');
  return 0;
}
static int exec(sqlite3 *db, const char *sql) {
  char *err = 0;
  if (sqlite3_exec(db, sql, row, "row", &err) != SQLITE_OK) {
    printf("error: %s\n", err);
    sqlite3_free(err);
    return 1;
  }
  return 0;
}
int main(void) {
  sqlite3 *db;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) return 2;
  printf("sqlite %s\n", sqlite3_libversion());
  int bad = exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, score REAL);");
  bad |= exec(db, "INSERT INTO t(name, score) VALUES ('ada', 3.5), ('bob', 1.25), ('cyd', NULL);");
  sqlite3_stmt *st;
  sqlite3_prepare_v2(db, "INSERT INTO t(name, score) VALUES (?, ?)", -1, &st, 0);
  for (int i = 0; i < 50; i++) {
    char name[16];
    snprintf(name, sizeof name, "n%02d", i);
    sqlite3_bind_text(st, 1, name, -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(st, 2, i * 0.5);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  bad |= exec(db, "SELECT id, name, score FROM t WHERE id <= 4 ORDER BY id;");
  bad |= exec(db, "SELECT count(*) AS n, printf('%.2f', sum(score)) AS total, max(name) AS top FROM t;");
  bad |= exec(db, "SELECT upper(name) AS u, length(name) AS l FROM t WHERE score > 20 ORDER BY score DESC LIMIT 3;");
  exec(db, "SELECT * FROM missing;");
  sqlite3_close(db);
  return bad;
}
'''

SQLITE = Program('sqlite', 'c', [('sqlite3.c', None), ('sqlite_main.c', SQLITE_MAIN)],
                 flags=['-DSQLITE_THREADSAFE=0', '-DSQLITE_OMIT_LOAD_EXTENSION'],
                 opt='-O0')  # the optimiser takes minutes over the amalgamation

PROGRAMS = [C_STDIO, C_TLS, C_IFUNC, C_MISC, CXX_BASIC, SQLITE]


class Target:
    """Where a target's programs come from and run: the compiler's target, the
    C library and compiler-runtime folders, and how a program is started."""
    def __init__(self, triple, libc_dir, gcc_dir, runner, cflags=()):
        self.triple = triple
        self.cflags = list(cflags)
        self.libc_dir = libc_dir
        self.gcc_dir = gcc_dir
        self.runner = runner    # command prefix, [] for the host


TARGETS = {
    'aarch64': Target('aarch64-linux-gnu', tt.AARCH64_LIBC_DIR, tt.AARCH64_GCC_DIR, [tt.QEMU]),
    'x86_64': Target('x86_64-linux-gnu', '/usr/lib/x86_64-linux-gnu', '/usr/lib/gcc/x86_64-linux-gnu/12', []),
    # The i386 C library shares the x86-64 one's multiarch headers.
    'i386': Target('i386-linux-gnu', '/usr/lib32', '/usr/lib/gcc/x86_64-linux-gnu/12/32', [],
                   ['-isystem', '/usr/include/x86_64-linux-gnu']),
    'armhf': Target('armv7a-linux-gnueabihf', '/usr/arm-linux-gnueabihf/lib',
                    '/usr/lib/gcc-cross/arm-linux-gnueabihf/12', ['qemu-arm', '-L', '/usr/arm-linux-gnueabihf']),
}


def sqlite_dir():
    """The folder of sqlite3.c and sqlite3.h, or an error saying how to get it."""
    if not os.path.isfile(os.path.join(SQLITE_DIR, 'sqlite3.c')):
        raise RuntimeError('the sqlite amalgamation is missing: no sqlite3.c in %s '
                           '(scripts/install-deps.sh fetches it)' % SQLITE_DIR)
    return SQLITE_DIR


class _RelocationTable:
    """An allocated SHT_REL or SHT_RELA section of a linked file."""

    def __init__(self, name, addr, size, entsize, nones, types):
        self.name, self.addr, self.size, self.entsize, self.nones = name, addr, size, entsize, nones
        self.types = types  # each record's type, in order


_DYNAMIC_TAGS = {2: 'DT_PLTRELSZ', 7: 'DT_RELA', 8: 'DT_RELASZ', 17: 'DT_REL', 18: 'DT_RELSZ', 23: 'DT_JMPREL',
                 0x6ffffff9: 'DT_RELACOUNT', 0x6ffffffa: 'DT_RELCOUNT'}
# The RELATIVE type by e_machine (x86-64 and x32, i386, ARM) and, for
# AArch64, by class (ILP32 is the 32-bit one).
_RELATIVE_TYPE = {62: 8, 3: 8, 40: 23, (183, True): 1027, (183, False): 183}


def _dynamic_view(path):
    """(the allocated, non-empty relocation sections, the relocation tags of
    the first dynamic section or None) of the ELF file PATH; None for a
    relocatable object.  Read with struct alone: the tests ask this of
    thousands of links, and a full ELF reader spends most of its time
    building its own tables."""
    with open(path, 'rb') as f:
        data = f.read()
    wide = data[4] == 2
    order = '<' if data[5] == 1 else '>'
    if struct.unpack_from(order + 'H', data, 16)[0] == 1:
        return None
    machine, = struct.unpack_from(order + 'H', data, 18)
    relative = _RELATIVE_TYPE.get(machine, _RELATIVE_TYPE.get((machine, wide)))
    if wide:
        shoff, = struct.unpack_from(order + 'Q', data, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from(order + 'HHH', data, 0x3a)
        header = order + 'IIQQQQIIQQ'
    else:
        shoff, = struct.unpack_from(order + 'I', data, 0x20)
        shentsize, shnum, shstrndx = struct.unpack_from(order + 'HHH', data, 0x2e)
        header = order + 'IIIIIIIIII'
    if shoff == 0:
        return [], None
    headers = []
    first = struct.unpack_from(header, data, shoff)
    if shnum == 0:
        shnum = first[5]
    if shstrndx == 0xffff:
        shstrndx = first[6]
    for n in range(shnum):
        headers.append(struct.unpack_from(header, data, shoff + n * shentsize))
    strtab = headers[shstrndx][4]

    def name_of(h):
        at = strtab + h[0]
        return data[at:data.index(b'\0', at)].decode('latin-1')
    tables = []
    tags = None
    for h in headers:
        sh_type, flags, addr, offset, size, entsize = h[1], h[2], h[3], h[4], h[5], h[9]
        if sh_type in (4, 9) and flags & 2 and size:
            types = []
            if entsize and size % entsize == 0:
                # r_info's type: the low 32 bits of a 64-bit word, the low
                # 8 bits of a 32-bit one, the word after r_offset.
                info = order + ('Q' if wide else 'I')
                step = 8 if wide else 4
                mask = 0xffffffff if wide else 0xff
                types = [struct.unpack_from(info, data, at + step)[0] & mask
                         for at in range(offset, offset + size, entsize)]
            tables.append(_RelocationTable(name_of(h), addr, size, entsize, types.count(0), types))
        elif sh_type == 6 and tags is None:
            tags = {}
            entry = order + ('qQ' if wide else 'iI')
            width = 16 if wide else 8
            for at in range(offset, offset + size - width + 1, width):
                tag, value = struct.unpack_from(entry, data, at)
                if tag == 0:
                    break
                if tag in _DYNAMIC_TAGS:
                    tags[_DYNAMIC_TAGS[tag]] = value
    return tables, tags, relative


def dynamic_relocation_faults(path):
    """What is wrong with the dynamic relocation sections of the linked file
    PATH (every allocated .rel* or .rela* section): a NONE record (a slot
    sized and left unused), a size that is not whole records, or a
    DT_REL/DT_RELSZ, DT_RELA/DT_RELASZ or DT_JMPREL/DT_PLTRELSZ range that is
    not whole records of these sections, or a record no range holds.  An
    empty list when all is well."""
    faults = []
    view = _dynamic_view(path)
    if view is None:
        return faults
    tables, tags, relative = view
    for s in tables:
        if s.entsize == 0 or s.size % s.entsize:
            faults.append('%s: %d bytes in records of %d' % (s.name, s.size, s.entsize))
            continue
        if s.nones:
            faults.append('%s: %d NONE records of %d' % (s.name, s.nones, s.size // s.entsize))
    if tags is None:
        return faults
    # The loader reads ranges, not sections: a script may put the PLT's
    # records at the end of the section of the others.  Each range is
    # whole records of sections that follow one another; DT_JMPREL's may be
    # the tail of DT_REL's or DT_RELA's (the loader reads it once); every
    # record of every section lies in a range.
    ranges = {}
    for start, size in (('DT_REL', 'DT_RELSZ'), ('DT_RELA', 'DT_RELASZ'), ('DT_JMPREL', 'DT_PLTRELSZ')):
        if start in tags:
            ranges[start] = (tags[start], tags[start] + tags.get(size, 0))

    def whole_records(low, high):
        # From LOW through sections that follow one another to HIGH.
        while low < high:
            s = next((s for s in tables if s.addr <= low < s.addr + s.size and s.entsize), None)
            if s is None or (low - s.addr) % s.entsize:
                return False
            low = min(high, s.addr + s.size)
            if (low - s.addr) % s.entsize:
                return False
        return True
    for name, (low, high) in ranges.items():
        if not whole_records(low, high):
            faults.append('%s %#x to %#x: not whole records of the relocation sections' % (name, low, high))
    plt = ranges.get('DT_JMPREL')
    for name in ('DT_REL', 'DT_RELA'):
        if name in ranges and plt and ranges[name][0] < plt[1] and plt[0] < ranges[name][1] and \
                not (ranges[name][0] <= plt[0] and plt[1] == ranges[name][1]):
            faults.append('%s %#x to %#x overlaps DT_JMPREL %#x to %#x' % ((name,) + ranges[name] + plt))
    for s in tables:
        low, high = s.addr, s.addr + s.size
        pieces = sorted((max(a, low), min(b, high)) for a, b in ranges.values() if a < high and low < b)
        covered = low
        for a, b in pieces:
            if a > covered:
                break
            covered = max(covered, b)
        if covered < high:
            faults.append('%s: bytes %#x to %#x lie in no dynamic relocation range' % (s.name, covered, high))
    # DT_RELACOUNT (DT_RELCOUNT) tells the loader how many RELATIVE records
    # lead its range, to apply them without a symbol lookup: it must count
    # them all, and no other record.
    for count, start in (('DT_RELACOUNT', 'DT_RELA'), ('DT_RELCOUNT', 'DT_REL')):
        if count not in tags or start not in ranges or relative is None:
            continue
        low, high = ranges[start]
        s = next((s for s in tables if s.addr == low and s.entsize and s.types), None)
        if s is None:
            continue
        types = s.types[:(high - low) // s.entsize]
        leading = next((n for n, t in enumerate(types) if t != relative), len(types))
        if tags[count] != leading:
            faults.append('%s %d, but %d RELATIVE records lead %s' % (count, tags[count], leading, s.name))
    return faults


def with_sound_relocations(r, path):
    """R, the result of a link under test that wrote PATH; made a failed
    one that says why when PATH's dynamic relocations are not sound."""
    faults = dynamic_relocation_faults(path) if r.returncode == 0 else None
    if not faults:
        return r
    return subprocess.CompletedProcess(r.args, 1, r.stdout, r.stderr + 'dynamic relocations of %s: %s\n' % (
        path, '; '.join(faults)))


def sound_link(tag, args, cwd, output='out'):
    """Links ARGS with tarq into OUTPUT in CWD, wanting status 0, nothing on
    standard error and sound dynamic relocation records: (the output's
    path, or None when the link failed; the faults, each naming TAG)."""
    r = tt.run_bounded([tt.TARQ] + args + ['-o', output], cwd=cwd)
    if r.returncode != 0 or r.stderr:
        return None, ['%s: status %d\n%s' % (tag, r.returncode, r.stderr[-1500:])]
    out = os.path.join(cwd, output)
    return out, ['%s: %s' % (tag, fault) for fault in dynamic_relocation_faults(out)]


def assert_dynamic_relocations_sound(path, tag):
    faults = dynamic_relocation_faults(path)
    assert not faults, '%s: %s' % (tag, '; '.join(faults))


def build(d, prog, via_kiv=False, target='aarch64', code=('-fno-pic', '-fno-pie'), tag=''):
    """Compiles PROG's sources into objects in D; returns their paths.
    VIA_KIV: the compiler writes assembly and kiv assembles it.  CODE: the
    code model options (position-dependent by default); TAG keeps the
    objects of different options apart."""
    compiler = CLANGXX if prog.lang == 'c++' else tt.CLANG
    objs = []
    for fname, text in prog.sources:
        if text is None:
            src = os.path.join(sqlite_dir(), fname)
        else:
            src = tt.write_file(d, fname, text)
        stem = os.path.join(d, prog.name + '-' + os.path.splitext(fname)[0] + ('-kiv' if via_kiv else '') + tag)
        if target != 'aarch64':
            stem += '-' + target
        cmd = [compiler, '--target=' + TARGETS[target].triple, prog.opt] + list(code) + prog.flags
        cmd += TARGETS[target].cflags
        if prog.name == 'sqlite':
            cmd += ['-I', sqlite_dir()]
        if via_kiv:
            # The address-significance table is an LLVM extension kiv does not take.
            tt.compile_cached(cmd + ['-fno-addrsig', '-S', src, '-o', stem + '.s'], src, stem + '.s')
            tt.check([tt.KIV, '-o', stem + '.o', stem + '.s'])
        else:
            tt.compile_cached(cmd + ['-c', src, '-o', stem + '.o'], src, stem + '.o')
        objs.append(stem + '.o')
    return objs


def static_inputs(objects, cxx, target='aarch64'):
    """The inputs of a static link of OBJECTS, in order, with group markers."""
    crt = lambda n: os.path.join(TARGETS[target].libc_dir, n)
    gcc = lambda n: os.path.join(TARGETS[target].gcc_dir, n)
    libs = ([gcc('libstdc++.a')] if cxx else []) + [crt('libm.a'), crt('libc.a'), gcc('libgcc.a'), gcc('libgcc_eh.a')]
    return ([crt('crt1.o'), crt('crti.o'), gcc('crtbeginT.o')] + list(objects) +
            ['--start-group'] + libs + ['--end-group', gcc('crtend.o'), crt('crtn.o')])


def lld_link(inputs, output):
    return tt.run([tt.LD_LLD, '-static', '-o', output] + inputs)


def run_program(path, prog, target='aarch64'):
    return tt.run(TARGETS[target].runner + [path] + prog.args, timeout=120)


def outputs(d, prog, via_kiv=False, target='aarch64'):
    """The executables check() leaves in D: (the linker under test's, ld.lld's)."""
    tag = prog.name + ('-kiv' if via_kiv else '') + ('' if target == 'aarch64' else '-' + target)
    return os.path.join(d, tag + '.out'), os.path.join(d, tag + '.lld')


def check(d, prog, link, via_kiv=False, target='aarch64'):
    """Builds PROG for TARGET, links it with LINK and with ld.lld, runs both
    and requires equal output and status.  Returns (our run, the twin's run)."""
    objs = build(d, prog, via_kiv, target)
    inputs = static_inputs(objs, prog.lang == 'c++', target)
    tag = prog.name + ('-kiv' if via_kiv else '') + ('' if target == 'aarch64' else '-' + target)
    ours, twin = outputs(d, prog, via_kiv, target)
    r = lld_link(inputs, twin)
    assert r.returncode == 0, '%s: ld.lld failed: %s' % (tag, r.stderr[-2000:])
    r = link(inputs, ours)
    assert r.returncode == 0, '%s: the link under test failed (%d): %s' % (tag, r.returncode, r.stderr[-3000:])
    assert_dynamic_relocations_sound(ours, tag)
    want = run_program(twin, prog, target)
    got = run_program(ours, prog, target)
    assert want.stdout.strip(), '%s: the ld.lld twin printed nothing: %s' % (tag, want.stderr[-1000:])
    assert (got.stdout, got.returncode) == (want.stdout, want.returncode), (
        '%s: output or status differs from the ld.lld twin\n--- ours (status %d)\n%s%s\n--- ld.lld (status %d)\n%s'
        % (tag, got.returncode, got.stdout[-3000:], got.stderr[-1500:], want.returncode, want.stdout[-3000:]))
    return got, want


def run_dynamic(path, prog, library_path=None, target='aarch64'):
    if target != 'aarch64':
        # Other targets' programs run natively with the host's loaders.
        env = dict(os.environ)
        env.pop('LD_LIBRARY_PATH', None)
        if library_path:
            env['LD_LIBRARY_PATH'] = library_path
        return tt.run([path] + prog.args, timeout=120, errors='replace', env=env)
    cmd = [tt.QEMU, '-L', os.path.dirname(tt.AARCH64_LIBC_DIR)]
    if library_path:
        cmd += ['-E', 'LD_LIBRARY_PATH=' + library_path]
    return tt.run(cmd + [path] + prog.args, timeout=120, errors='replace')


def driver_link(prog, objects, output, linker, options=(), target='aarch64'):
    """Links OBJECTS through clang's driver (the C++ one for C++) with
    LINKER: 'lld' or the path of the linker under test."""
    driver = CLANGXX if prog.lang == 'c++' else tt.CLANG
    use = '-fuse-ld=' + (linker if linker == 'lld' else os.path.abspath(linker))
    r = tt.run_driver_link([driver, '--target=' + TARGETS[target].triple, use, '-o', output] + list(options) +
                           list(objects) + ['-lm'], [output] + list(objects) + tt.wl_paths(options), errors='replace')
    return r if linker == 'lld' else with_sound_relocations(r, output)


def check_dynamic(d, prog, linker, code=('-fPIE',), options=(), tag='', via_kiv=False, target='aarch64'):
    """Builds PROG for TARGET with CODE, links it dynamically through clang's
    driver with LINKER and with ld.lld (the same driver OPTIONS), runs both
    (AArch64: under qemu-aarch64 with the AArch64 C library; x86: natively)
    and requires equal output and status.  Returns (our output's path, the
    twin's path)."""
    objs = build(d, prog, via_kiv, target=target, code=code, tag=tag)
    name = prog.name + tag + ('-kiv' if via_kiv else '') + ('' if target == 'aarch64' else '-' + target)
    ours, twin = os.path.join(d, name + '.dyn'), os.path.join(d, name + '.dyn-lld')
    r = driver_link(prog, objs, twin, 'lld', options, target)
    assert r.returncode == 0, '%s: ld.lld failed: %s' % (name, r.stderr[-2000:])
    r = driver_link(prog, objs, ours, linker, options, target)
    assert r.returncode == 0, '%s: the link under test failed (%d): %s' % (name, r.returncode, r.stderr[-3000:])
    want, got = run_dynamic(twin, prog, target=target), run_dynamic(ours, prog, target=target)
    assert want.stdout.strip(), '%s: the ld.lld twin printed nothing: %s' % (name, want.stderr[-1000:])
    assert (got.stdout, got.returncode) == (want.stdout, want.returncode), (
        '%s: output or status differs from the ld.lld twin\n--- ours (status %d)\n%s%s\n--- ld.lld (status %d)\n%s'
        % (name, got.returncode, got.stdout[-3000:], got.stderr[-1500:], want.returncode, want.stdout[-3000:]))
    return ours, twin


# The output kinds of a per-target table.  '-shared': the code under test
# goes into a library the program loads; '-r': into one relocatable object
# first, which a position-dependent program then takes.
KINDS = ('-static', '-static-pie', '-no-pie', '-pie', '-shared', '-r')


def kind_unavailable(target, kind):
    """Why no program of KIND can be linked for TARGET here, or None."""
    if kind == '-static-pie' and not os.path.exists(os.path.join(TARGETS[target].libc_dir, 'rcrt1.o')):
        return "the target's C library has no rcrt1.o (no static PIE start-up)"
    return None


def driver_command(target, output, objects, how, options=()):
    """The linker command clang's driver runs for a C program of TARGET
    (HOW and OPTIONS its link options), as a list whose first item, the
    linker, the caller replaces: the driver passes every linker the same
    arguments."""
    cmd = [tt.CLANG, '--target=' + TARGETS[target].triple, '-fuse-ld=lld', '-o', output] + list(how) + list(options) + \
        list(objects)
    found = tt.driver_job(cmd, [output] + list(objects) + tt.wl_paths(list(how) + list(options)))
    assert found, 'no one linker command from %s' % ' '.join(cmd)
    return found[0]


def link_kind(d, tag, target, kind, code, main, options=(), linkers=('lld', None)):
    """Links the objects CODE (under test) and MAIN into a C program of KIND
    for TARGET with each of LINKERS ('lld', or None for the linker under
    test) on the command lines of clang's driver, OPTIONS on every link.
    Returns {linker: (the result of its last link, the program's path)}."""
    results = {}
    steps = {linker: [] for linker in linkers}
    for linker in linkers:
        folder = os.path.join(d, '%s-%s%s-%s' % (tag, target, kind, linker or 'tarq'))
        os.makedirs(folder, exist_ok=True)
        prog = os.path.join(folder, 'prog')
        if kind == '-shared':
            lib = os.path.join(folder, 'libcode.so')
            steps[linker] = [(lib, code, ['-shared']), (prog, list(main) + [lib], ['-Wl,-rpath,' + folder])]
        elif kind == '-r':
            one = os.path.join(folder, 'code.o')
            steps[linker] = [(one, code, ['-r']), (prog, list(main) + [one], ['-no-pie'])]
        else:
            steps[linker] = [(prog, list(code) + list(main), [kind])]
        results[linker] = (None, prog)
    for i in range(len(steps[linkers[0]])):
        # One question to the driver per step; the other linker's paths
        # differ by its folder only.
        output, objects, how = steps[linkers[0]][i]
        command = driver_command(target, output, objects, how, options)
        for linker in linkers:
            if results[linker][0] is not None and results[linker][0].returncode != 0:
                continue
            mine = [a.replace(os.path.dirname(results[linkers[0]][1]), os.path.dirname(results[linker][1]))
                    for a in command[1:]]
            r = tt.run([tt.LD_LLD if linker == 'lld' else tt.TARQ] + mine, errors='replace')
            if linker is None:
                r = with_sound_relocations(r, mine[mine.index('-o') + 1])
            results[linker] = (r, results[linker][1])
    return results


def run_kind(target, prog):
    """Runs a program of link_kind: natively or under qemu with the target's C library."""
    runner = [tt.QEMU, '-L', os.path.dirname(tt.AARCH64_LIBC_DIR)] if target == 'aarch64' else TARGETS[target].runner
    return tt.run(runner + [prog], timeout=120, errors='replace')


# The targets of a per-target table: (row name, target, code options).
TABLE_TARGETS = [('aarch64', 'aarch64', []), ('arm', 'armhf', ['-marm']), ('thumb2', 'armhf', ['-mthumb']),
                 ('x86_64', 'x86_64', []), ('i386', 'i386', [])]


# Rows whose ld.lld twin cannot serve: the program's printed value alone is
# the reference there.
TWIN_UNUSABLE = {
    ('i386', '-static-pie'): "ld.lld's i386 static PIEs crash at start-up here (a plain hello world does too)",
}


def kind_table(d, tag, code_source, main_source, want, options=(), kinds=KINDS, targets=TABLE_TARGETS):
    """One row per target and output kind: CODE_SOURCE (C, compiled -fPIC)
    and MAIN_SOURCE (-fPIE) are linked by link_kind with the linker under
    test and with ld.lld, OPTIONS on every link; both programs run and must
    print WANT with status 0.  Rows run in parallel.  Returns the failures;
    the rows that cannot exist are printed with the reason."""
    import concurrent.futures

    def compile_c(name, text, flags, target, arch):
        src = tt.write_file(d, '%s-%s.c' % (tag, name), text)
        obj = os.path.join(d, '%s-%s-%s.o' % (tag, name, arch))
        tt.compile_cached([tt.CLANG, '--target=' + TARGETS[target].triple, '-O1', '-c'] + flags +
                          TARGETS[target].cflags + [src, '-o', obj], src, obj)
        return obj

    objects = {arch: ([compile_c('code', code_source, ['-fPIC'] + flags, target, arch)],
                      [compile_c('main', main_source, ['-fPIE'] + flags, target, arch)])
               for arch, target, flags in targets}

    def row(arch, target, kind):
        code, main = objects[arch]
        runs = {}
        linkers = (None,) if (target, kind) in TWIN_UNUSABLE else ('lld', None)
        for linker, (r, prog) in link_kind(d, '%s-%s' % (tag, arch), target, kind, code, main, options,
                                           linkers).items():
            if r.returncode != 0:
                return '%s %s: the link with %s failed (%d)\n%s' % (arch, kind, linker or 'tarq', r.returncode,
                                                                    r.stderr[-1500:])
            runs[linker] = run_kind(target, prog)
        failures = []
        for linker, r in runs.items():
            if (r.stdout, r.returncode) != (want, 0):
                failures.append('%s %s, %s: prints %r (status %d), want %r\n%s' % (
                    arch, kind, linker or 'tarq', r.stdout, r.returncode, want,
                    r.stderr[-800:]))
        return '\n'.join(failures)

    rows = []
    for arch, target, flags in targets:
        for kind in kinds:
            why = kind_unavailable(target, kind)
            if why:
                print('row %s %s cannot exist: %s' % (arch, kind, why))
            else:
                if (target, kind) in TWIN_UNUSABLE:
                    print('row %s %s has no twin: %s' % (arch, kind, TWIN_UNUSABLE[target, kind]))
                rows.append((arch, target, kind))
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda r: row(*r), rows))
    assert rows, 'no row was compared'
    return [f for f in results if f]
