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


PRLIMIT = shutil.which('prlimit')


def run_bounded(cmd, file_limit=64 << 20, memory_limit=2 << 30, **kw):
    """Runs a tool on hostile input with its output files and its memory
    bounded, so that a regression fails rather than fills the disk or the
    memory: by ulimit -v, or in a sanitizer build (which cannot start under
    ulimit -v) by the sanitizer's bounds on one allocation and on the
    resident size."""
    sanitized = _sanitized(cmd[0])
    env = dict(kw.pop('env', os.environ))
    env['ASAN_OPTIONS'] = 'detect_leaks=0:max_allocation_size_mb=%d:hard_rss_limit_mb=%d' % (
        memory_limit >> 20, memory_limit >> 20)
    kw.setdefault('timeout', 300)
    limits = ['--fsize=%d' % file_limit] + ([] if sanitized else ['--as=%d' % memory_limit])
    if PRLIMIT:
        # The limits are set by a program the tool replaces: a function run
        # between fork and exec would make every start a full copy of this
        # process (tens of milliseconds in a test with threads), where
        # without one the start is a cheap vfork.
        r = run([PRLIMIT] + limits + ['--'] + list(cmd), env=env, errors='replace', **kw)
        r.args = cmd
        return r

    def bound():
        resource.setrlimit(resource.RLIMIT_FSIZE, (file_limit, file_limit))
        if not sanitized:
            resource.setrlimit(resource.RLIMIT_AS, (memory_limit, memory_limit))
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
    output_arg = output
    key = _cache_key(cmd, src, output, cwd)
    cached = os.path.join(CACHE_DIR, key[:2], key + os.path.splitext(output)[1])
    output = os.path.join(cwd or '.', output)  # as the compiler sees it
    try:
        shutil.copyfile(cached, output)
        return subprocess.CompletedProcess(cmd, 0, '', '')
    except FileNotFoundError:  # not made yet, or the cache was cleared
        pass
    r = check(cmd, cwd=cwd)
    if _cache_key(cmd, src, output_arg, cwd) != key:
        return r  # the source changed under the compile: keep no copy of it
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


# The linker command clang's driver runs for a link, by the driver's
# arguments with the paths that vary from link to link left out.  A start of
# the driver costs as much as the link itself: the tests ask it once per
# shape of link and then start the linker alone.
_driver_links = {}


def driver_job(cmd, paths, cwd=None, env=None):
    """The command clang's driver runs for CMD, a link (object, archive and
    library inputs only), as (argument list, the driver's warnings), asked
    once (`-###`) per driver command with PATHS -- the files and folders
    that vary from link to link (output, inputs, library folders, files and
    folders in -Wl options) -- taken out, and given back with this link's
    PATHS put in; None for a link the driver runs as more than one command
    or whose command keeps no trace of a path."""
    paths = list(dict.fromkeys(paths))
    order = sorted(range(len(paths)), key=lambda i: -len(paths[i]))
    holes = ['\0%d\0' % i for i in range(len(paths))]

    def hollow(arg):
        for i in order:
            arg = arg.replace(paths[i], holes[i])
        return arg
    assert all(paths), 'an empty path in %r' % (paths,)
    key = (tuple(hollow(a) for a in cmd), tuple(os.path.splitext(p)[1] for p in paths), cwd,
           None if env is None else tuple(sorted(env.items())))
    template = _driver_links.get(key)
    if template is None:
        import shlex
        q = run([cmd[0], '-###'] + list(cmd[1:]), cwd=cwd, env=env, errors='replace')
        jobs = [l for l in q.stderr.splitlines() if l.startswith(' "')]
        notes = [l for l in q.stderr.splitlines() if l.startswith('clang') and ': warning:' in l]
        template = False
        if q.returncode == 0 and len(jobs) == 1:
            job = shlex.split(jobs[0])
            hollowed = [hollow(a) for a in job]
            # Each path where the arguments put it, and nowhere else.
            if [_fill(a, holes, paths) for a in hollowed] == job and all(
                    0 < sum(a.count(h) for a in hollowed) == sum(a.count(h) for a in key[0]) for h in holes):
                template = (hollowed, [hollow(n) for n in notes])
        _driver_links[key] = template
    if template is False:
        return None
    return [_fill(a, holes, paths) for a in template[0]], [_fill(n, holes, paths) for n in template[1]]


def run_driver_link(cmd, paths, **kw):
    """run(CMD) for CMD a link by clang's driver, without the driver's start:
    the command of driver_job(CMD, PATHS) runs, and its result is the
    linker's, as the driver's would be; the driver's own warnings lead its
    errors.  A link driver_job cannot take goes through the driver."""
    found = driver_job(cmd, paths, kw.get('cwd'), kw.get('env'))
    if found is None:
        return run(cmd, **kw)
    job, notes = found
    r = run(job, **kw)
    if notes and isinstance(r.stderr, str):
        r.stderr = ''.join(n + '\n' for n in notes) + r.stderr
    return r


def wl_paths(options):
    """The absolute paths that driver OPTIONS pass on to the linker as they
    are (-L folders, and in -Wl options), for driver_job."""
    found = []
    for before, o in zip([None] + list(options), options):
        if before == '-L' and o.startswith('/'):
            found.append(o)
        elif o.startswith('-L/'):
            found.append(o[2:])
        elif o.startswith('-Wl,'):
            found += [p for p in o.split(',')[1:] if p.startswith('/')]
            found += [p.split('=', 1)[1] for p in o.split(',')[1:] if '=/' in p]
    return found


def _fill(arg, holes, paths):
    for hole, path in zip(holes, paths):
        arg = arg.replace(hole, path)
    return arg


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
    """[(name, address)] of every symbol of PATH, locals included, by address
    and then name, read in-process as llvm-nm -n lists them: no undefined,
    section or file symbol, no ARM or AArch64 mapping symbol, an ARM
    function's address without its Thumb bit."""
    import re
    from elftools.elf.elffile import ELFFile
    found = []
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        mapping = elf['e_machine'] in ('EM_ARM', 'EM_AARCH64')
        for sec in elf.iter_sections():
            if sec['sh_type'] != 'SHT_SYMTAB':
                continue
            for sym in sec.iter_symbols():
                kind = sym['st_info']['type']
                if (not sym.name or kind in ('STT_FILE', 'STT_SECTION') or sym['st_shndx'] == 'SHN_UNDEF' or
                        (mapping and re.match(r'\$[adtx](\.|$)', sym.name))):
                    continue
                address = sym['st_value']
                if elf['e_machine'] == 'EM_ARM' and kind == 'STT_FUNC':
                    address &= ~1
                found.append((sym.name, address))
    return sorted(found, key=lambda s: (s[1], s[0]))


def symbol_address(path, name):
    """The address of the one symbol NAME of PATH."""
    found = [a for n, a in symbol_list(path) if n == name]
    assert len(found) == 1, '%s: %d symbols named %s' % (path, len(found), name)
    return found[0]


def _version_names(elf):
    """{version index: (name, defined here)} of ELF's version sections."""
    names = {}
    for sec in elf.iter_sections():
        if sec['sh_type'] == 'SHT_GNU_verdef':
            for verdef, aux in sec.iter_versions():
                names[verdef['vd_ndx']] = (next(aux).name, True)
        elif sec['sh_type'] == 'SHT_GNU_verneed':
            for _, aux in sec.iter_versions():
                for a in aux:
                    names[a['vna_other']] = (a.name, False)
    return names


def relocation_records(path):
    """[(section, offset, type name, symbol, addend)] of every relocation
    section of PATH in order, read in-process.  The symbol is named as
    llvm-readelf names it: a section symbol by its section, a dynamic one
    with its version (name@@VERSION for a version the file defines and does
    not hide, name@VERSION otherwise); '' for none.  The addend is None in a
    REL section."""
    from elftools.elf.elffile import ELFFile
    from elf_reloc_names import reloc_type_name
    records = []
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        versions = versym = None
        for sec in elf.iter_sections():
            if sec['sh_type'] not in ('SHT_REL', 'SHT_RELA'):
                continue
            symtab = elf.get_section(sec['sh_link']) if sec['sh_link'] else None
            dynamic = symtab is not None and symtab['sh_type'] == 'SHT_DYNSYM'
            if dynamic and versions is None:
                versions = _version_names(elf)
                versym = next((s for s in elf.iter_sections() if s['sh_type'] == 'SHT_GNU_versym'), None)
            for rel in sec.iter_relocations():
                index, name = rel['r_info_sym'], ''
                if index and symtab is not None:
                    sym = symtab.get_symbol(index)
                    name = sym.name
                    if sym['st_info']['type'] == 'STT_SECTION' and not name and isinstance(sym['st_shndx'], int):
                        name = elf.get_section(sym['st_shndx']).name
                    if dynamic and versym is not None:
                        ndx = versym.get_symbol(index)['ndx']
                        ndx = ndx if isinstance(ndx, int) else 0
                        version, defined = versions.get(ndx & 0x7fff, ('', False))
                        if version and (ndx & 0x7fff) > 1:
                            name += ('@@' if defined and not ndx & 0x8000 else '@') + version
                records.append((sec.name, rel['r_offset'], reloc_type_name(rel['r_info_type'], elf), name,
                                rel.entry.get('r_addend')))
    return records


def relocation_text(path):
    """relocation_records(PATH) as lines of text, "SECTION OFFSET TYPE
    SYMBOL + ADDEND", for searching and for messages."""
    return ''.join('%s %#x %s %s%s\n' % (sec, offset, rtype, symbol, '' if addend is None else ' + %#x' % addend)
                   for sec, offset, rtype, symbol, addend in relocation_records(path))
