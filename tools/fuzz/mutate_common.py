"""What the mutation fuzzers of the assembler (kiv_mutate.py) and the linker
(tarq_mutate.py) share: the environment a sanitizer build runs in, the name
of the fault a sanitizer or internal-error report shows, and the shrinking
loop that drops parts of a reproduction while it still shows its fault."""
import re

# A request for more memory than there is fails as it does without the
# sanitizer: the program reports it and stops.
SANITIZER_OPTIONS = {
    'ASAN_OPTIONS': 'detect_leaks=0:allocator_may_return_null=1',
    'UBSAN_OPTIONS': 'print_stacktrace=1:halt_on_error=1',
}


def sanitizer_env(environ, asan_extra=''):
    env = dict(environ, **SANITIZER_OPTIONS)
    if asan_extra:
        env['ASAN_OPTIONS'] += ':' + asan_extra
    return env


def sanitizer_key(stderr, dirs):
    """'ubsan-FILE:LINE' or 'asan-KIND-FILE_LINE' (the first frame in one of
    the source folders `dirs`) for a sanitizer report, else None."""
    m = re.search(r'^(\S+:\d+):\d+: runtime error: (.*)$', stderr, re.M)
    if m:
        return 'ubsan-%s' % m.group(1).split('/')[-1]
    if re.search(r'ERROR: \w+Sanitizer', stderr):
        kind = re.search(r'SUMMARY: \w+Sanitizer: ([\w-]+)', stderr)
        if kind:
            kind = kind.group(1)
        else:
            kind = re.search(r'ERROR: \w+Sanitizer:? ?([\w-]*)', stderr).group(1) or 'unknown'
        frame = re.compile(r'/(%s)/' % '|'.join(dirs))
        for fm in re.finditer(r'#\d+ 0x[0-9a-f]+ in .+? (/\S+?):(\d+)', stderr):
            where, line = fm.group(1), fm.group(2)
            if frame.search(where) and 'xmalloc' not in where:
                return 'asan-%s-%s_%s' % (kind, where.split('/')[-1], line)
        return 'asan-%s' % kind
    return None


def shrink(parts, still_fails):
    """Drops ever smaller runs of `parts` (a list) while still_fails(rest)
    holds, and returns what is left; never tries an empty list."""
    chunk = max(1, len(parts) // 2)
    while chunk >= 1:
        i = 0
        while i < len(parts):
            trial = parts[:i] + parts[i + chunk:]
            if trial and still_fails(trial):
                parts = trial
            else:
                i += chunk
        chunk //= 2
    return parts
