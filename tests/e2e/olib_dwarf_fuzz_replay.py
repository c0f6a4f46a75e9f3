"""Inputs kept from fuzzing the DWARF line reader (tests/fixtures/dwarf_fuzz:
the seeds and every finding, fixed since) are replayed through the fuzz
target's entry point in the sanitized build; each must run to its end
without a sanitizer report.  Each runs on a stack of 1 MiB: the sections an
input can hold are small, so a reader whose recursion grows with its input
overflows there (as it would on a larger file with the usual stack).  For
the same reason each runs within 128 MiB of memory: a reader whose memory
grows faster than its input passes that on a small one.
"""
import os
import resource
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

REPLAY = os.path.join(tt.BUILD_DIR, 'tests', 'dwarf_fuzz_replay')
INPUTS = os.path.join(tt.SOURCE_DIR, 'tests', 'fixtures', 'dwarf_fuzz')
ENV = dict(os.environ, ASAN_OPTIONS='detect_leaks=0:hard_rss_limit_mb=128')
STACK_HARD = resource.getrlimit(resource.RLIMIT_STACK)[1]

files = sorted(os.path.join(INPUTS, f) for f in os.listdir(INPUTS)) if os.path.isdir(INPUTS) else []
if not files:
    print('FAIL: no inputs in ' + INPUTS)
    sys.exit(1)
failed = 0
for path in files:
    r = subprocess.run([REPLAY, path], capture_output=True, text=True, errors='replace', env=ENV, timeout=300,
                       preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_STACK, (1 << 20, STACK_HARD)))
    if r.returncode != 0 or 'Sanitizer' in r.stderr or 'runtime error' in r.stderr:
        failed += 1
        print('FAIL: %s: status %d\n%s' % (os.path.basename(path), r.returncode, r.stderr[-3000:]))
if failed:
    sys.exit(1)
print('ok: %d inputs replayed' % len(files))
