"""Shared helpers of the end-to-end tests: where the built programs and the
reference tools are, how to run them, and the AArch64 library folders for
reference links.

Import with:
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
    import toolchain_test as tt
"""
import errno
import functools
import hashlib
import os
import resource
import shutil
import subprocess
import tempfile

SOURCE_DIR = os.environ.get('SOURCE_DIR', os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..')))
BUILD_DIR = os.environ.get('BUILD_DIR', os.path.join(SOURCE_DIR, 'build-test'))
KIV = os.environ.get('KIV', os.path.join(BUILD_DIR, 'kiv'))
TARQ = os.environ.get('TARQ', os.path.join(BUILD_DIR, 'tarq'))

# Reference tools, by preference order.
def tool(*names):
    for n in names:
        p = shutil.which(n)
        if p:
            return p
    raise RuntimeError('reference tool missing: ' + '/'.join(names))

LLVM_MC = tool('llvm-mc-14', 'llvm-mc')
LLVM_OBJDUMP = tool('llvm-objdump-14', 'llvm-objdump')
LLVM_READELF = tool('llvm-readelf-14', 'llvm-readelf')
LLVM_NM = tool('llvm-nm-14', 'llvm-nm')
CLANG = tool('clang-14', 'clang')
LD_LLD = tool('ld.lld-14', 'ld.lld')
QEMU = tool('qemu-aarch64')

MC_ATTRS = '+v8.6a,+sve2,+bf16,+i8mm,+mte,+tme'

AARCH64_LIBC_DIR = '/usr/aarch64-linux-gnu/lib'
AARCH64_GCC_DIR = '/usr/lib/gcc-cross/aarch64-linux-gnu/12'


def run(cmd, **kw):
    """Runs a command and returns the CompletedProcess (text mode).  A 32-bit
    x86 program that the kernel cannot start (one built without 32-bit
    support) runs under the user-mode emulator instead."""
    kw.setdefault('capture_output', True)
    kw.setdefault('text', True)
    try:
        return subprocess.run(cmd, **kw)
    except OSError as e:
        if e.errno != errno.ENOEXEC or isinstance(cmd, str) or not _is_i386_program(cmd[0]):
            raise
        return subprocess.run([tool('qemu-i386')] + list(cmd), **kw)


@functools.lru_cache(maxsize=None)
def _sanitized(program):
    """Whether PROGRAM is built with AddressSanitizer."""
    with open(program, 'rb') as f:
        return b'__asan_init' in f.read()


def run_bounded(cmd, file_limit=64 << 20, memory_limit=2 << 30, **kw):
    """Runs a tool on hostile input with its output files and its memory
    bounded, so that a regression fails rather than fills the disk or the
    memory: by ulimit -v, or in a sanitizer build (which cannot start under
    ulimit -v) by the sanitizer's bounds on one allocation and on the
    resident size."""
    sanitized = _sanitized(cmd[0])

    def bound():
        resource.setrlimit(resource.RLIMIT_FSIZE, (file_limit, file_limit))
        if not sanitized:
            resource.setrlimit(resource.RLIMIT_AS, (memory_limit, memory_limit))
    env = dict(kw.pop('env', os.environ))
    env['ASAN_OPTIONS'] = 'detect_leaks=0:max_allocation_size_mb=%d:hard_rss_limit_mb=%d' % (
        memory_limit >> 20, memory_limit >> 20)
    kw.setdefault('timeout', 300)
    return run(cmd, env=env, preexec_fn=bound, errors='replace', **kw)


def _is_i386_program(path):
    """Whether PATH is a 32-bit little-endian ELF file for x86 (EM_386)."""
    try:
        with open(path, 'rb') as f:
            head = f.read(20)
    except OSError:
        return False
    return len(head) == 20 and head[:6] == b'\x7fELF\x01\x01' and head[18:20] == b'\x03\x00'


def check(cmd, **kw):
    r = run(cmd, **kw)
    if r.returncode != 0:
        raise RuntimeError('command failed: %s\n%s%s' % (' '.join(cmd), r.stdout, r.stderr))
    return r


# Reference-compiler outputs shared by the tests of one build: several tests
# (and several rows of one test) compile the same program with the same
# flags, and a compile costs about a second.  Only clang's outputs live here,
# never kiv's or tarq's, which are what the tests judge.
CACHE_DIR = os.path.join(BUILD_DIR, 'test-cache')


def _cache_key(cmd, src, output, cwd):
    args = list(cmd[1:])
    i = args.index('-o')
    assert args[i + 1] == output
    del args[i:i + 2]
    compiler = shutil.which(cmd[0]) or cmd[0]
    st = os.stat(compiler)
    # Without debug information an object names its source only by its file
    # name; with it, the full path and the working folder are recorded too.
    debug = any(a.startswith('-g') and a != '-gz' for a in args)
    where = (os.path.abspath(os.path.join(cwd or '.', src)), os.path.abspath(cwd or '.')) if debug else os.path.basename(src)
    h = hashlib.sha256(repr((os.path.realpath(compiler), st.st_size, st.st_mtime_ns,
                             [os.path.basename(a) if a == src else a for a in args], where)).encode())
    with open(os.path.join(cwd or '.', src), 'rb') as f:
        h.update(f.read())
    return h.hexdigest()


def compile_cached(cmd, src, output, cwd=None):
    """check(CMD) for a reference compile (clang -c or -S) of the file SRC
    into OUTPUT ("-o OUTPUT" in CMD).  The first test of a build to make an
    output stores it under CACHE_DIR; later identical compiles copy it.  The
    key is the compiler, the arguments (OUTPUT left out), the source bytes and
    the source's name (its full path and the working folder when debug
    information records them); headers are assumed not to change during a
    build's tests."""
    key = _cache_key(cmd, src, output, cwd)
    cached = os.path.join(CACHE_DIR, key[:2], key + os.path.splitext(output)[1])
    output = os.path.join(cwd or '.', output)  # as the compiler sees it
    try:
        shutil.copyfile(cached, output)
        return subprocess.CompletedProcess(cmd, 0, '', '')
    except FileNotFoundError:  # not made yet, or the cache was cleared
        pass
    r = check(cmd, cwd=cwd)
    os.makedirs(os.path.dirname(cached), exist_ok=True)
    # Tests run concurrently: the file appears whole or not at all.
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(cached), prefix='.tmp-')
    try:
        with os.fdopen(fd, 'wb') as out, open(output, 'rb') as f:
            shutil.copyfileobj(f, out)
        os.replace(tmp, cached)
    except BaseException:
        os.unlink(tmp)
        raise
    return r


def mc_encode(line, attrs=MC_ATTRS):
    """The reference encoding of one instruction as a list of bytes, or None."""
    r = run([LLVM_MC, '-triple=aarch64', '-mattr=' + attrs, '-show-encoding'], input=line + '\n')
    if r.returncode != 0:
        return None
    for l in r.stdout.splitlines():
        if 'encoding: [' in l:
            inside = l.split('encoding: [', 1)[1].split(']', 1)[0]
            return [int(b, 16) for b in inside.split(',')]
    return None


def static_link_ref(objects, output):
    """Links AArch64 objects into a static C program with the reference linker."""
    crt = lambda n: os.path.join(AARCH64_LIBC_DIR, n)
    gcc = lambda n: os.path.join(AARCH64_GCC_DIR, n)
    cmd = [LD_LLD, '-static', '-o', output, crt('crt1.o'), crt('crti.o'), gcc('crtbeginT.o')]
    cmd += list(objects)
    cmd += ['-L', AARCH64_LIBC_DIR, '-L', AARCH64_GCC_DIR,
            '--start-group', '-lc', '-lgcc', '-lgcc_eh', '--end-group', gcc('crtend.o'), crt('crtn.o')]
    return check(cmd)


def qemu_run(program, **kw):
    return run([QEMU, program], **kw)


def tempdir():
    return tempfile.TemporaryDirectory(prefix='toolchain-test-')


_lasting = []


def lasting_tempdir():
    """The path of a temporary folder that lives until the tests end."""
    _lasting.append(tempdir())
    return _lasting[-1].name


def write_file(d, name, text):
    """Writes text to d/name and returns the path."""
    path = os.path.join(d, name)
    with open(path, 'w') as f:
        f.write(text)
    return path


def kiv_assemble(source, d, name='k', args=()):
    """Assembles source text with kiv into d/name.o; returns (result, object path)."""
    src = write_file(d, name + '.s', source)
    obj = os.path.join(d, name + '.o')
    r = run([KIV] + list(args) + ['-o', obj, src])
    return r, obj


def compile_asm_and_reference(d, lang, source, flags):
    """Compiles source ('c' or 'cc') for AArch64 with clang twice: to
    assembly text for kiv and to the integrated assembler's object.  Returns
    (assembly text, reference object path)."""
    src = write_file(d, 't.' + lang, source)
    compiler = tool('clang++-14', 'clang++') if lang == 'cc' else CLANG
    base = [compiler, '--target=aarch64-linux-gnu', '-fno-addrsig'] + list(flags)
    asm = os.path.join(d, 't.s')
    ref = os.path.join(d, 'ref.o')
    compile_cached(base + ['-S', src, '-o', asm], src, asm)
    compile_cached(base + ['-c', src, '-o', ref], src, ref)
    with open(asm) as f:
        return f.read(), ref


def assert_ends_cleanly(case, r, msg=None):
    """A tool run on hostile input ended with status 0 or 1 and without a
    sanitizer report or an internal error."""
    case.assertIn(r.returncode, (0, 1), msg)
    for mark in ('Sanitizer', 'runtime error', 'Internal error'):
        case.assertNotIn(mark, r.stderr, msg)


def assert_kiv_refuses(case, rows):
    """Each (name, source, message) row: kiv fails on source and says
    "Error: message"."""
    for name, source, message in rows:
        with case.subTest(name):
            with tempdir() as d:
                r, _ = kiv_assemble(source, d)
                case.assertNotEqual(r.returncode, 0)
                case.assertIn('Error: ' + message, r.stderr)


def disassembled_words(path):
    """{address: 32-bit little-endian word} of every instruction that
    llvm-objdump -d shows in PATH."""
    import re
    out = check([LLVM_OBJDUMP, '-d', path]).stdout
    table = {}
    for m in re.finditer(r'^\s*([0-9a-f]+):\s+((?:[0-9a-f]{2} ){4})', out, re.M):
        table[int(m.group(1), 16)] = int.from_bytes(bytes.fromhex(m.group(2).replace(' ', '')), 'little')
    return table


def symbol_list(path):
    """[(name, address)] of every symbol of PATH, locals included, by address."""
    out = check([LLVM_NM, '-n', path]).stdout
    return [(p[2], int(p[0], 16)) for p in (l.split() for l in out.splitlines()) if len(p) == 3]


def symbol_address(path, name):
    """The address of the one symbol NAME of PATH."""
    found = [a for n, a in symbol_list(path) if n == name]
    assert len(found) == 1, '%s: %d symbols named %s' % (path, len(found), name)
    return found[0]
